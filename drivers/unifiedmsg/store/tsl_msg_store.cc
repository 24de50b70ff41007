/*
 * Reads, searches and writes entries of an LDAP directory, keeping passwords in their 17-byte
 * stored form. Changes enter through Apply, which sends adds and modifies to Write; Write checks
 * the entry, builds one modification list and sends it in a single call. Reads and searches that
 * return entries meet in ReadAll, which sorts attributes into the fields of a ReadResult and
 * leaves the password enciphered until PlainPassword is asked. ReadConfig sets the names of
 * multi-valued attributes that both directions consult, so it has to run before them for values to
 * be split and joined as configured. A password given to SetBinaryPassword waits for the next
 * write and is dropped with it.
 */
#include "store/tsl_msg_store.h"

#include <ldap.h>

#include <algorithm>
#include <cstdlib>

#include "client/ldap_dn.h"
#include "client/ldap_modifications.h"
#include "client/ldap_result_code.h"
#include "driver/ldap_messages.h"
#include "protocol/messenger.h"
#include "protocol/string_table.h"
#include "protocol/win_config.h"
#include "store/password_protection.h"

using nim::protocol::CContext;
using nim::protocol::CWinConfigEx;
using nim::protocol::ConvertMessage;
using nim::protocol::DSProtocolResult;
using nim::protocol::DS_ALREADY_EXISTS;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_INDETERMINATE;
using nim::protocol::DS_SUCCESS;
using nim::protocol::_LS;
namespace msg = nim::protocol::msg;

namespace nim::um {

using nim::ldap::LDAPEntry;
using nim::text::IEquals;
namespace CCLDAP = nim::ldap::CCLDAP;
namespace messages = nim::ldap::messages;

namespace {

constexpr const char* kAnyObject = "(objectclass=*)";
// Asks the server for no attributes at all, since an existence test needs only the result code.
const char* const kNoAttributes[] = {LDAP_NO_ATTRS, nullptr};

// Frees a search result on every way out.
struct ResultHolder {
  // Reset nulls the pointer after freeing, so a later Reset or the destructor does not free the
  // result twice.
  LDAPMessage* result = nullptr;
  ~ResultHolder() { Reset(); }
  void Reset() {
    if (result) ldap_msgfree(result);
    result = nullptr;
  }
};

// Values a modify takes as "no values at all" for a multi-valued attribute.
bool ClearsAllValues(const std::string& value) { return value.empty() || value == " " || value == "-1"; }

}  // namespace

TslMsgStore::TslMsgStore() { SetSearchRestriction(kMessagingEntries); }

TslMsgStore::~TslMsgStore() = default;

void TslMsgStore::ReadConfig(CWinConfigEx& config) {
  Load(config);
  poll_text_ = config.GetString("_variables_", "QUILLOSYNC", "1");
  // Both forms are kept: atoi turns "abc" into 0 and "5x" into 5, while poll_text_ still holds the
  // text as configured.
  poll_minutes_ = std::atoi(poll_text_.c_str());
  subscriber_sequence_dn_ = config.GetString("_variables_", "QUILLOSUBDN", "");
  cos_sequence_dn_ = config.GetString("_variables_", "QUILLOCOSDN", "");
  subscriber_root_ = config.GetString("vomaxSub", "Root", "");
  cos_root_ = config.GetString("vomaxCos", "Root", "");
  // Cleared first, so that reading the configuration again replaces the names and does not add to
  // them.
  multi_valued_.clear();
  const std::string list = config.GetString("_variables_", "MULTIVAL", "");
  std::string name;
  // Runs one step past the end and treats that step as a comma, so the last name is stored too.
  // "a, b;c" gives a, b and c; the empty name between the comma and the space is skipped.
  for (size_t i = 0; i <= list.size(); ++i) {
    const char c = i < list.size() ? list[i] : ',';
    if (c == ',' || c == ';' || c == ' ' || c == '\t') {
      if (!name.empty()) multi_valued_.insert(name);
      name.clear();
    } else {
      name.push_back(c);
    }
  }
}

bool TslMsgStore::StrictModify() const { return IEquals(ModType(), "strict"); }

bool TslMsgStore::Connect() {
  if (!LDAPStore::Connect()) return false;
  // Runs on the caller's thread after each successful connect, before Connect returns, so the hook
  // must cope with being called more than once.
  if (connect_hook_) connect_hook_();
  return true;
}

// Judges by the result code and not by a count of entries, so with a wider scope it still tells
// whether dn itself exists. False alone does not mean absent: callers read *result_code to tell
// kNoSuchObject from a server that could not be asked.
bool TslMsgStore::EntryExists(const std::string& dn, int* result_code, int scope) {
  // Fetches the handle on each run, so that the search after a rebind uses the current session and
  // not the lost one.
  auto search = [&]() {
    LDAP* handle = Handle();
    // A session lost with a failed rebind is a server that is down.
    if (!handle) return static_cast<int>(CCLDAP::kServerDown);
    ResultHolder result;
    return CCLDAP::PortableResultCode(ldap_search_ext_s(handle, dn.c_str(), scope, kAnyObject,
                                                        const_cast<char**>(kNoAttributes), 0, nullptr, nullptr,
                                                        nullptr, 0, &result.result));
  };
  if (!connection_) {
    if (result_code) *result_code = CCLDAP::kServerDown;
    return false;
  }
  int rc = search();
  // One retry at most. When the rebind fails, rc keeps the code of the first search, which callers
  // see as a lost connection.
  if (CCLDAP::IsConnectionLost(rc)) {
    ConvertMessage(msg::MSG_TRACE, "LDAP CONNECT FAILURE: Attempting Rebind()");
    if (connection_->Rebind()) {
      ConvertMessage(msg::MSG_TRACE, "LDAP REBIND SUCCESSFUL");
      rc = search();
    } else {
      ConvertMessage(msg::MSG_TRACE, "LDAP REBIND FAILED");
    }
  }
  if (result_code) *result_code = rc;
  return rc == CCLDAP::kSuccess;
}

DSProtocolResult TslMsgStore::Apply(LDAPEntry* entry, int operation, CContext& context) {
  if (!connection_ || !connection_->IsAlive()) {
    SetFailure(context, "DSM", _LS(messages::IDS_DISCONNECTED_OPERATION));
    ConvertMessage(msg::MSG_ERROR, "%s", _LS(messages::IDS_DISCONNECTED_OPERATION).c_str());
    // No Write will run to consume the pending password, so it is dropped here; kept, it would go
    // into a later entry.
    pending_password_.reset();
    return DS_FAILURE;
  }
  switch (operation) {
    case kAdd:
      return AddEntry(entry, context);
    case kModify:
      return StrictModify() ? StrictModifyEntry(entry, context) : ModifyEntry(entry, context);
    case kDelete:
      // Deletes and unknown operations do not pass through Write, so they drop the pending
      // password themselves.
      pending_password_.reset();
      return DeleteObject(entry, context);
    default:
      pending_password_.reset();
      return DS_INDETERMINATE;
  }
}

DSProtocolResult TslMsgStore::AddEntry(LDAPEntry* entry, CContext& context) {
  return Write(entry, WriteKind::kAdd, context);
}

DSProtocolResult TslMsgStore::ModifyEntry(LDAPEntry* entry, CContext& context) {
  return Write(entry, WriteKind::kModify, context);
}

DSProtocolResult TslMsgStore::StrictModifyEntry(LDAPEntry* entry, CContext& context) {
  return Write(entry, WriteKind::kStrictModify, context);
}

// Gives the bytes to write for the password attribute. A pending stored password wins and plain is
// then ignored; otherwise plain is enciphered. On false the failure is already set in context, so
// the caller only has to stop.
bool TslMsgStore::StoredPasswordFor(const std::string& plain, std::string* stored, CContext& context) {
  if (pending_password_) {
    *stored = *pending_password_;
    pending_password_.reset();
    return true;
  }
  // The bind password is the key material here and in PlainPassword, so values written under one
  // bind password do not read back as their text under another.
  switch (EncryptPassword(BindPassword(), plain, stored)) {
    case PasswordResult::kOk:
      return true;
    case PasswordResult::kTooLong: {
      // The value itself never reaches a message: it is a subscriber's secret.
      const std::string text = "The value of attribute password is longer than 16 bytes and cannot be stored";
      SetFailure(context, "DSM", text);
      ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
      return false;
    }
    case PasswordResult::kCryptoFailed:
      break;
  }
  const std::string text = "The value of attribute password could not be enciphered; nothing was written";
  SetFailure(context, "DSM", text);
  ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
  return false;
}

// Shared body of add, modify and strict modify. Strict modify differs in two ways: it sends no
// objectclass, and it writes every attribute except the password as one value. Each early return
// leaves before the add or modify is sent, so the attributes of an entry are written together or
// not at all.
DSProtocolResult TslMsgStore::Write(LDAPEntry* entry, WriteKind kind, CContext& context) {
  // A pending stored password belongs to this one write, whatever its outcome.
  struct ClearPending {
    std::optional<std::string>& pending;
    ~ClearPending() { pending.reset(); }
  } clear_pending{pending_password_};

  const bool add = kind == WriteKind::kAdd;
  const char* operation = add ? "add" : "modify";
  const char* method = add ? "_AddObject" : "_ModifyObject";
  if (!entry) {
    ConvertMessage(msg::MSG_ERROR, "No LDAP Object available!");
    return DS_FAILURE;
  }
  const std::string dn = entry->GetDN();
  std::string naming_attribute;
  std::string naming_value;
  const bool named = CCLDAP::LeadingAttribute(dn, &naming_attribute, &naming_value);

  if (add) {
    int code = 0;
    // An entry already there gets its own answer, DS_ALREADY_EXISTS, so that the caller can tell
    // it from a failed write.
    if (EntryExists(dn, &code, LDAP_SCOPE_BASE)) {
      const std::string text = messages::FormatText(messages::IDS_OBJECT_EXISTS, dn.c_str());
      SetFailure(context, "LDAP", text);
      ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
      return DS_ALREADY_EXISTS;
    }
    // kNoSuchObject is the expected code here. Codes other than a lost connection go on as well,
    // and the add itself then reports what is wrong.
    if (CCLDAP::IsConnectionLost(code)) {
      // The existence test could not reach the server: there is nothing to write to.
      ConvertMessage(msg::MSG_ERROR, "LDAP add failed: _AddObject: %d", code);
      SetFailure(context, "LDAP", std::to_string(code));
      return DS_FAILURE;
    }
    std::string parent;
    if (!named || !CCLDAP::ParentDn(dn, &parent)) {
      const std::string text = "LDAP add failed: _AddObject: no parent in DN " + dn;
      SetFailure(context, "DSM", text);
      ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
      return DS_FAILURE;
    }
    // An LDAP server refuses an add whose parent does not exist, so the parent has to be in place
    // before the entry is sent.
    if (!EnsureBase(parent)) {
      ConvertMessage(msg::MSG_ERROR, "unable to create base: %s", parent.c_str());
      SetFailure(context, "LDAP", "unable to create base: " + parent);
      return DS_FAILURE;
    }
  } else {
    if (!named) {
      const std::string text = "LDAP modify failed: _ModifyObject: invalid DN " + dn;
      SetFailure(context, "DSM", text);
      ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
      return DS_FAILURE;
    }
    if (dn.compare(0, 3, "ou=") == 0) {
      // Organisational units are the directory's containers, never rewritten from a change.
      ConvertMessage(msg::MSG_WARNING, "Modify of %s skipped: entries named by ou are not modified", dn.c_str());
      // Success, so that the skipped change does not count as a failed one.
      return DS_SUCCESS;
    }
  }

  const nim::ldap::LDAPObjectDef* definition = entry->GetObjectDef();
  if (!definition) {
    ConvertMessage(msg::MSG_ERROR, "No LDAP Object Def available!");
    return DS_FAILURE;
  }
  // The class chain is needed only where objectclass is written below, which strict modify does
  // not do.
  if (kind != WriteKind::kStrictModify && definition->ClassChain().empty()) {
    ConvertMessage(msg::MSG_ERROR, "No Class chain info available!");
    return DS_FAILURE;
  }
  LDAPEntry::ValueMap values = entry->GetModifications(false);
  // Both are taken out because they are handled separately: objectclass comes from the definition,
  // and the naming value from the DN on an add. A modify leaves the naming attribute alone, since
  // a server refuses to remove the value that names the entry. An entry with nothing else left
  // counts as having no data.
  values.erase("objectclass");
  values.erase(naming_attribute);
  if (values.empty()) {
    if (add) {
      const std::string text = _LS(messages::IDS_NO_ATTRIBUTES);
      SetFailure(context, "LDAP", text);
      ConvertMessage(msg::MSG_ERROR, "%s [_AddObject()]", text.c_str());
    } else {
      ConvertMessage(msg::MSG_ERROR, "No attribute data available!");
    }
    return DS_FAILURE;
  }

  CCLDAP::ModificationList mods;
  // Replace sets the whole value set of each attribute sent; attributes that are not in the list
  // keep their values.
  const int op = add ? LDAP_MOD_ADD : LDAP_MOD_REPLACE;
  for (const auto& [name, value] : values) {
    // Tested before the multi-valued case, so a password containing commas is never split, even if
    // its name is configured as multi-valued.
    if (IEquals(name, kPasswordAttribute)) {
      std::string stored;
      if (!StoredPasswordFor(value, &stored, context)) return DS_FAILURE;
      mods.Add(op, name, {stored});
    } else if (kind == WriteKind::kStrictModify || !IsMultiValued(name)) {
      // Sent whole, so under strict modify "a,b" stays one value even for a multi-valued name. An
      // empty value becomes a single space, because the server refuses empty ones.
      mods.Add(op, name, {value.empty() ? std::string(" ") : value});
    } else if (!add && ClearsAllValues(value)) {
      // A replace without values removes them all, and unlike a delete does
      // not fail when there are none.
      mods.Add(LDAP_MOD_REPLACE, name, {});
    } else {
      std::vector<std::string> parts = SplitValues(value);
      // An empty value on an add, or text made only of commas, splits into nothing; one space
      // stands in for it.
      if (parts.empty()) parts.push_back(" ");
      mods.Add(op, name, parts);
    }
  }
  // The server refuses an entry whose naming value is not among its values.
  if (add) mods.Add(LDAP_MOD_ADD, naming_attribute, {naming_value});
  if (kind != WriteKind::kStrictModify) mods.Add(op, "objectclass", definition->ClassChain());

  LDAP* handle = Handle();
  // A missing handle is reported as a server that is down. The write is sent once, without the
  // rebind and retry that the existence test makes.
  const int rc = !handle ? static_cast<int>(CCLDAP::kServerDown)
                 : CCLDAP::PortableResultCode(
                       add ? ldap_add_ext_s(handle, dn.c_str(), mods.get(), nullptr, nullptr)
                           : ldap_modify_ext_s(handle, dn.c_str(), mods.get(), nullptr, nullptr));
  if (rc != CCLDAP::kSuccess) {
    ConvertMessage(msg::MSG_ERROR, "LDAP %s failed: %s: %d", operation, method, rc);
    SetFailure(context, "LDAP", std::to_string(rc));
    return DS_FAILURE;
  }
  return DS_SUCCESS;
}

// Makes dn free for a new entry. 0 means nothing is there any more, with *snapshot empty if
// nothing was there before; -1 means the failure is set in context. Putting the snapshot back
// after a failed add is left to the caller.
int TslMsgStore::ReplaceIfExists(const std::string& dn, CContext& context, std::vector<StoredEntry>* snapshot) {
  snapshot->clear();
  int code = 0;
  if (!EntryExists(dn, &code, LDAP_SCOPE_BASE)) {
    // Only this code proves absence. After any other one the entry may still exist, so the
    // replacement stops.
    if (code == CCLDAP::kNoSuchObject) return 0;
    SetFailure(context, "LDAP", "Could not tell whether " + dn + " exists: " + CCLDAP::ResultCodeText(code));
    return -1;
  }
  // Read first, so that a failed write after the delete can put it back.
  if (!ReadSubtree(dn, snapshot)) {
    SetFailure(context, "LDAP", "Could not read " + dn + " before replacing it");
    return -1;
  }
  // The snapshot stays filled when this fails, so the caller still holds what was read before the
  // delete began.
  if (!DeleteSubtree(dn)) {
    SetFailure(context, "LDAP", "Could not delete " + dn + " and its subordinates");
    return -1;
  }
  return 0;
}

bool TslMsgStore::DeleteSubtree(const std::string& dn) { return RemoveSubtree(dn); }

bool TslMsgStore::ReadEntry(const std::string& dn, ReadResult* out, int* result_code) {
  return ReadFirst(dn, LDAP_SCOPE_BASE, kAnyObject, out, result_code);
}

// Looks only at the direct children of base, not at base itself or at deeper levels.
bool TslMsgStore::SearchFirst(const std::string& base, const std::string& filter, ReadResult* out,
                              int* result_code) {
  return ReadFirst(base, LDAP_SCOPE_ONELEVEL, filter, out, result_code);
}

bool TslMsgStore::ReadFirst(const std::string& base, int scope, const std::string& filter, ReadResult* out,
                            int* result_code) {
  *out = ReadResult();
  std::vector<ReadResult> all;
  // A search that succeeds but matches nothing also gives false; *result_code is then kSuccess,
  // which sets it apart from a failed search.
  if (!ReadAll(base, scope, filter, &all, result_code, 1) || all.empty()) return false;
  *out = std::move(all.front());
  return true;
}

bool TslMsgStore::SearchAll(const std::string& base, const std::string& filter, std::vector<ReadResult>* out,
                            int* result_code) {
  return ReadAll(base, LDAP_SCOPE_ONELEVEL, filter, out, result_code, 0);
}

// Fills *out with the entries found, at most limit of them, or all when limit is 0; on a failed
// search *out is left empty. In each result names and values run in parallel, while classes, id,
// timestamps and password have fields of their own and do not appear among them.
bool TslMsgStore::ReadAll(const std::string& base, int scope, const std::string& filter,
                          std::vector<ReadResult>* out, int* result_code, size_t limit) {
  out->clear();
  ResultHolder result;
  const int rc = CallWithRebind(
      [&](LDAP* handle) {
        // The search can be run again after a rebind, so a result left by an earlier run is freed
        // before its pointer is overwritten.
        result.Reset();
        // Every user attribute, the entry's lasting id, and when it was
        // made and last changed.
        char all[] = "*";
        // These three are operational attributes, which "*" does not bring, so each has to be
        // asked for by name.
        char uuid[] = "entryUUID";
        char created[] = "createTimestamp";
        char modified[] = "modifyTimestamp";
        char* attributes[] = {all, uuid, created, modified, nullptr};
        return ldap_search_ext_s(handle, base.c_str(), scope, filter.c_str(), attributes, 0, nullptr, nullptr,
                                 nullptr, 0, &result.result);
      },
      {CCLDAP::kServerDown, CCLDAP::kConnectError});
  if (result_code) *result_code = rc;
  if (rc != CCLDAP::kSuccess) return false;
  // Fetched only after the search, because a rebind during it may have changed the session.
  LDAP* handle = Handle();
  for (LDAPMessage* entry = ldap_first_entry(handle, result.result); entry != nullptr;
       entry = ldap_next_entry(handle, entry)) {
    // Cuts only what is kept: the search itself is sent with a size limit of 0, so the server is
    // not told of the limit.
    if (limit != 0 && out->size() >= limit) break;
    ReadResult& read = out->emplace_back();
    if (char* entry_dn = ldap_get_dn(handle, entry)) {
      read.dn = entry_dn;
      ldap_memfree(entry_dn);
    }
    BerElement* ber = nullptr;
    for (char* attr = ldap_first_attribute(handle, entry, &ber); attr;
         attr = ldap_next_attribute(handle, entry, ber)) {
      berval** vals = ldap_get_values_len(handle, entry, attr);
      std::vector<std::string> texts;
      // Built from pointer and length, so zero bytes survive. The stored password ends in one and
      // would fail its 17-byte check if it were read as a C string.
      for (size_t i = 0; vals && vals[i]; ++i) texts.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
      ldap_value_free_len(vals);
      if (IEquals(attr, "objectclass")) {
        read.classes.insert(read.classes.end(), texts.begin(), texts.end());
      } else if (IEquals(attr, "entryUUID")) {
        read.id = texts.empty() ? std::string() : texts.front();
      } else if (IEquals(attr, "createTimestamp")) {
        read.created = texts.empty() ? std::string() : texts.front();
      } else if (IEquals(attr, "modifyTimestamp")) {
        read.modified = texts.empty() ? std::string() : texts.front();
      } else if (IEquals(attr, kPasswordAttribute)) {
        // Kept as raw bytes; PlainPassword deciphers them on request.
        read.password_bytes = texts.empty() ? std::string() : texts.front();
      } else if (IsMultiValued(attr)) {
        // Joined with commas, the form SplitValues takes apart on a write: values a and b become
        // "a,b".
        std::string joined;
        for (const auto& t : texts) joined += (joined.empty() ? "" : ",") + t;
        read.names.emplace_back(attr);
        read.values.push_back(joined);
      } else {
        read.names.emplace_back(attr);
        // Only the first value is kept for an attribute not configured as multi-valued.
        read.values.push_back(texts.empty() ? std::string() : texts.front());
      }
      ldap_memfree(attr);
    }
    // The 0 frees the iterator but not its buffer, which belongs to the search result.
    if (ber) ber_free(ber, 0);
  }
  return true;
}

// Takes the bytes ReadAll puts in password_bytes. The warning gives their length and never the
// bytes themselves.
std::optional<std::string> TslMsgStore::PlainPassword(const std::string& dn, const std::string& stored) const {
  std::optional<std::string> plain = DecryptPassword(BindPassword(), stored);
  if (!plain) {
    ConvertMessage(msg::MSG_WARNING, "The password of %s is not in its stored form (%zu bytes): not decrypted",
                   dn.c_str(), stored.size());
  }
  return plain;
}

// Accepts only the form DecryptPassword can read; a refused value leaves an earlier pending one in
// place. The bytes are used only if the next entry written carries the password attribute.
bool TslMsgStore::SetBinaryPassword(const std::string& stored) {
  if (stored.size() != kStoredPasswordSize || stored.back() != '\0') return false;
  pending_password_ = stored;
  return true;
}

bool TslMsgStore::IsMultiValued(const std::string& name) const { return multi_valued_.count(name) > 0; }

// Splits at commas, dropping empty and repeated pieces and keeping the order of first appearance.
// Spaces are not trimmed.
std::vector<std::string> TslMsgStore::SplitValues(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With "a,,b,a" start takes the values 0, 2, 3 and 5, giving a, an empty piece, b and a repeated
  // a, so the result is a and b. It then becomes 7, past the size of 6, and the loop ends.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    // The server refuses empty and repeated values.
    if (!piece.empty() && std::find(out.begin(), out.end(), piece) == out.end()) out.push_back(piece);
    start = end + 1;
  }
  return out;
}

}  // namespace nim::um
