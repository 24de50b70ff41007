/*
 * Carries out adds, modifies and deletes on an LDAP directory, and also reads, tests, snapshots
 * and restores entries there. Execute sends an entry to _AddObject, _ModifyObject or DeleteObject;
 * the first two check it and meet in WriteEntry, which turns attribute values into a
 * ModificationList. Calls that should survive a lost connection go through CallWithRebind, which
 * yields portable result codes and repeats the call at most once. Failure details travel back in
 * the CContext next to the returned status. The settings must be in place before the first
 * Connect, because the Connection object is built from them once and then kept.
 */
#include "client/ldap_store.h"

#include <ldap.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <set>

#include "client/ldap_dn.h"
#include "client/ldap_modifications.h"
#include "client/ldap_result_code.h"
#include "driver/ldap_messages.h"
#include "driver/protocol_holder.h"
#include "protocol/messenger.h"
#include "protocol/string_table.h"
#include "protocol/win_config.h"
#include "text/ascii_case.h"

using nim::protocol::_LS;
using nim::protocol::CContext;
using nim::protocol::ConvertMessage;
using nim::protocol::CWinConfigEx;
using nim::protocol::DS_ALREADY_EXISTS;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_IGNORED;
using nim::protocol::DS_INDETERMINATE;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DSProtocolResult;
namespace msg = nim::protocol::msg;

namespace nim::ldap {

using namespace nim::ldap::messages;
using CCLDAP::PortableResultCode;
using nim::text::IEquals;

namespace {

// Matches every entry, so a base-scope search with it is an existence test: success when the entry
// is there, no such object (32) when it is not.
constexpr const char* kAnyObject = "(objectclass=*)";
constexpr int kProtocolVersion = 3;

// Set while Exists retries after a lost server, so that the retry does not
// retry again; process-wide, as every store of the driver shares the server.
std::atomic<bool> g_exists_retrying{false};


bool IsOneOf(int code, std::initializer_list<int> codes) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

// Frees a search result on every way out.
struct ResultHolder {
  // The library may hand out a result even when the search fails, so it is owned here from the
  // start and not only after a success.
  LDAPMessage* result = nullptr;
  ~ResultHolder() { Reset(); }
  // Call this before a search is repeated into the same holder: the library overwrites the
  // pointer, and the first attempt's result would leak.
  void Reset() {
    if (result) ldap_msgfree(result);
    result = nullptr;
  }
};

// Asks the server for entries without their attributes, for searches that need only the result
// code or the DNs. The library's parameter is not const, hence the const_cast where it is passed.
const char* const kNoAttributes[] = {LDAP_NO_ATTRS, nullptr};

// Codes after which a call is retried on a fresh connection. Connect error
// joins server down everywhere: both mean the connection is gone.
constexpr std::initializer_list<int> kWriteRetryCodes = {CCLDAP::kInsufficientAccess, CCLDAP::kServerDown,
                                                         CCLDAP::kConnectError};

}  // namespace

LDAPStore::LDAPStore() { RegisterDriverTexts(); }

// Opens a second connection to the template's server, possibly as another user. Null keeps the
// template's value, separately for name and password; an empty string is not null and replaces it.
// The constructor connects at once but cannot return the outcome, which Connect only logs.
LDAPStore::LDAPStore(const LDAPStore& templ, const char* bind_dn, const char* password)
    : server_(templ.server_),
      user_(bind_dn ? bind_dn : templ.user_),
      password_(password ? password : templ.password_),
      base_(templ.base_),
      port_(templ.port_),
      use_ssl_(templ.use_ssl_),
      certificate_(templ.certificate_),
      timeout_ms_(templ.timeout_ms_),
      reachability_(templ.reachability_) {
  RegisterDriverTexts();
  Connect();
}

LDAPStore::~LDAPStore() = default;

// Fills the settings without touching a connection that already exists. Connect reads server,
// port, SSL and certificate only when it builds the Connection, but user and password at each
// call.
void LDAPStore::Load(CWinConfigEx& config) {
  ReloadModType(config);
  server_ = config.GetString("Connection", "Server", "");
  port_ = config.GetInt("Connection", "Port", 0);
  user_ = config.GetString("Connection", "User", "");
  password_ = config.GetString("Connection", "Password", "");
  base_ = config.GetString("Connection", "Base", "");
  use_ssl_ = config.GetBoolean("Connection", "Use_SSL", 0) != 0;
  certificate_ = config.GetString("Connection", "SSL_Certificate", "");
  const std::string reachability = config.GetString("Connection", "Reachability", "icmp");
  // An unknown value is reported and replaced by the default mode, so a typing error in the
  // configuration does not stop the driver from loading.
  if (!nim::net::ParseReachabilityMode(reachability, &reachability_.mode)) {
    ConvertMessage(msg::MSG_WARNING, "Unknown value '%s' of [Connection] Reachability: using icmp",
                   reachability.c_str());
    reachability_.mode = nim::net::ReachabilityMode::kIcmpThenTcp;
  }
}

// Kept apart from Load so that the modification type can be read again without replacing the
// connection settings. _ModifyObject looks at it on each change, so a new value counts from the
// next modify on.
void LDAPStore::ReloadModType(CWinConfigEx& config) { mod_type_ = config.GetString("_Root_", "modtype", "normal"); }

// The options are stored as well as passed on: a connection that does not exist yet gets them from
// Connect when it is built.
void LDAPStore::SetReachability(const nim::net::ReachabilityOptions& options) {
  reachability_ = options;
  if (connection_) connection_->SetReachability(options);
}

// The Connection object stays in place even when connecting fails, so a set connection_ does not
// mean there is a usable session. Execute and Exists therefore ask IsAlive as well, and the other
// calls check the handle.
bool LDAPStore::Connect() {
  if (!connection_) {
    connection_ = std::make_unique<CCLDAP::Connection>(server_, use_ssl_, certificate_, timeout_ms_, port_);
    connection_->SetReachability(reachability_);
  }
  if (connection_->Connect(user_, password_, kProtocolVersion)) {
    ConvertMessage(msg::MSG_INFO, "*** Connect to LDAP Succeeded: ***");
    return true;
  }
  ConvertMessage(msg::MSG_ERROR, "*** Connect to LDAP Failed: ***");
  return false;
}

LDAP* LDAPStore::Handle() const { return connection_ ? connection_->GetHandle() : nullptr; }

// Runs the call, and when its portable code is one of codes, rebinds and runs it once more. For
// example, -1 from the library becomes 81; if 81 is listed and the rebind works, the second run's
// code is returned, even if it is 81 again. If the rebind fails, the first code is returned. The
// call may run twice, so it must reset any output it fills.
int LDAPStore::CallWithRebind(const std::function<int(LDAP*)>& call, std::initializer_list<int> codes) {
  auto run = [&]() {
    // The handle is fetched inside each run, because a rebind may have replaced the one the first
    // run used. Having none counts as server down, which lets a listed 81 bring the connection
    // back.
    LDAP* handle = Handle();
    return handle ? PortableResultCode(call(handle)) : static_cast<int>(CCLDAP::kServerDown);
  };
  const int first = run();
  if (!IsOneOf(first, codes)) return first;
  ConvertMessage(msg::MSG_TRACE, "LDAP CONNECT FAILURE: Attempting Rebind()");
  if (!connection_ || !connection_->Rebind()) {
    ConvertMessage(msg::MSG_TRACE, "LDAP REBIND FAILED");
    return first;
  }
  ConvertMessage(msg::MSG_TRACE, "LDAP REBIND SUCCESSFUL");
  return run();
}

void LDAPStore::SetFailure(CContext& context, const char* origin, const std::string& text) {
  context.Set("DSMErrType", origin);
  context.Set("_message", text.c_str());
}

// Logs the method and the number for the maintainer and leaves a readable text in the context. It
// returns DS_FAILURE in every case, so that callers can return its result directly;
// TestModifyAccess uses it only for the report.
DSProtocolResult LDAPStore::WriteFailed(CContext& context, const char* operation, const char* method, int code,
                                        const std::string& dn) {
  ConvertMessage(msg::MSG_ERROR, "LDAP %s failed: %s: %d (%s)", operation, method, code, dn.c_str());
  // The directory's refusal names the entry, so that whoever reads the
  // change's outcome knows what was refused.
  SetFailure(context, "LDAP",
             std::string("LDAP ") + operation + " of " + dn + " failed: " + CCLDAP::ResultCodeText(code));
  return DS_FAILURE;
}

// A connection already known to be dead is refused here, without an attempt to reconnect; the
// rebind in CallWithRebind covers one that is lost during the operation. An unknown operation
// gives DS_INDETERMINATE and touches neither the directory nor the context.
DSProtocolResult LDAPStore::Execute(LDAPEntry* entry, int operation, CContext& context) {
  if (!connection_ || !connection_->IsAlive()) {
    SetFailure(context, "DSM", _LS(IDS_DISCONNECTED_OPERATION));
    return DS_FAILURE;
  }
  switch (operation) {
    case kAdd:
      return _AddObject(entry, context);
    case kModify:
      return _ModifyObject(entry, context);
    case kDelete:
      return DeleteObject(entry, context);
    default:
      return DS_INDETERMINATE;
  }
}

namespace {

// The attribute a schema violation names ("... requires attribute 'sn'"),
// when the server's text names one.
std::string RequiredAttributeOf(const std::string& diagnostic) {
  // The opening quote is part of the marker, so the name starts right behind it: "requires
  // attribute 'sn'" yields sn. Without a closing quote the result is empty, as if no attribute had
  // been named.
  const std::string marker = "requires attribute '";
  const size_t at = nim::text::IFind(diagnostic, marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  const size_t end = diagnostic.find('\'', start);
  return end == std::string::npos ? "" : diagnostic.substr(start, end - start);
}

}  // namespace

// Writes all values in one request and returns a portable code. For example, an add with cn=x and
// an empty sn first leaves sn out; if the server answers 65 and names sn, the second attempt sends
// sn as one blank. A null class_chain leaves the object classes out of the request.
int LDAPStore::WriteEntry(bool add, const std::string& dn, const LDAPEntry::ValueMap& values,
                          const std::vector<std::string>* class_chain) {
  // Attributes whose empty value is written as one blank, because the
  // schema requires them to hold a value.
  std::set<std::string, nim::text::ILess> blanked;
  // The list is built anew for each attempt because blanked has grown since the last one. It lives
  // outside the inner call, so both runs of CallWithRebind send the same array.
  auto attempt = [&]() {
    CCLDAP::ModificationList mods;
    const int op = add ? LDAP_MOD_ADD : LDAP_MOD_REPLACE;
    for (const auto& [name, value] : values) {
      if (!value.empty()) {
        mods.Add(op, name, {value});
      } else if (blanked.count(name)) {
        mods.Add(op, name, {" "});
      } else if (!add) {
        // A replace without values removes the attribute and, unlike a
        // delete, does not fail when it is already absent. An add leaves it out.
        mods.Add(LDAP_MOD_REPLACE, name, {});
      }
    }
    // For a modify the operation is a replace, so the chain becomes the entry's whole set of
    // object classes and not an addition to it.
    if (class_chain) mods.Add(op, "objectclass", *class_chain);
    return CallWithRebind(
        [&](LDAP* handle) {
          return add ? ldap_add_ext_s(handle, dn.c_str(), mods.get(), nullptr, nullptr)
                     : ldap_modify_ext_s(handle, dn.c_str(), mods.get(), nullptr, nullptr);
        },
        kWriteRetryCodes);
  };
  // Only attributes the change itself leaves empty may be blanked; one that has a value is never
  // altered here.
  std::vector<std::string> emptied;
  for (const auto& [name, value] : values) {
    if (value.empty()) emptied.push_back(name);
  }
  int rc = attempt();
  // Each retry blanks the attribute the server names, or, when it names
  // none of ours, every emptied one; so there are at most as many retries
  // as emptied attributes.
  while (rc == CCLDAP::kObjectClassViolation && blanked.size() < emptied.size()) {
    std::string diagnostic;
    // The diagnostic text belongs to the handle's last operation, so it has to be read before the
    // next attempt is sent.
    CCLDAP::LastResultCode(Handle(), &diagnostic);
    const std::string required = RequiredAttributeOf(diagnostic);
    const bool named = !required.empty() && std::any_of(emptied.begin(), emptied.end(), [&](const std::string& e) {
      return IEquals(e, required);
    });
    // An attribute that was blanked already and is named again shows that blanking it alone did
    // not help, so every emptied attribute is then blanked together.
    if (named && !blanked.count(required)) {
      blanked.insert(required);
    } else {
      blanked.insert(emptied.begin(), emptied.end());
    }
    rc = attempt();
  }
  return rc;
}

// The checks run from the entry's existence through its parent and its class definition to its
// values, and the entry itself is written only when all of them pass. EnsureBase may already have
// created missing parents when one of the later checks fails.
DSProtocolResult LDAPStore::_AddObject(LDAPEntry* entry, CContext& context) {
  if (!entry) {
    ConvertMessage(msg::MSG_ERROR, "No LDAP Object available!");
    return DS_FAILURE;
  }
  const std::string dn = entry->GetDN();
  int code = 0;
  // Testing first gives an existing entry its own status instead of a general write failure. When
  // the test fails for a reason other than a lost connection, the add goes ahead and the server's
  // answer to it decides.
  if (EntryExists(dn, &code, LDAP_SCOPE_BASE)) {
    const std::string text = nim::ldap::messages::FormatText(IDS_OBJECT_EXISTS, dn.c_str());
    SetFailure(context, "LDAP", text);
    ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
    return DS_ALREADY_EXISTS;
  }
  if (CCLDAP::IsConnectionLost(code)) {
    // The rebind of the existence test failed: there is nothing to write to.
    return WriteFailed(context, "add", "_AddObject", code, dn);
  }
  std::string parent;
  if (!CCLDAP::ParentDn(dn, &parent)) {
    ConvertMessage(msg::MSG_ERROR, "LDAP add failed: _AddObject: no parent in DN %s", dn.c_str());
    return DS_FAILURE;
  }
  if (!EnsureBase(parent)) {
    ConvertMessage(msg::MSG_ERROR, "unable to create base: %s", parent.c_str());
    return DS_FAILURE;
  }
  const LDAPObjectDef* definition = entry->GetObjectDef();
  if (!definition) {
    ConvertMessage(msg::MSG_ERROR, "No LDAP Object Def available!");
    return DS_FAILURE;
  }
  if (definition->ClassChain().empty()) {
    ConvertMessage(msg::MSG_ERROR, "No Class chain info available!");
    return DS_FAILURE;
  }
  LDAPEntry::ValueMap values = entry->GetModifications(true);
  // WriteEntry adds the object classes from the definition's chain; left in, the attribute would
  // appear twice in one request. Removing it first also means that object classes alone do not
  // count as attribute data in the check below.
  values.erase("objectclass");
  if (values.empty()) {
    const std::string text = _LS(IDS_NO_ATTRIBUTES);
    SetFailure(context, "LDAP", text);
    ConvertMessage(msg::MSG_ERROR, "%s [_AddObject()]", text.c_str());
    return DS_FAILURE;
  }
  const int rc = WriteEntry(true, dn, values, &definition->ClassChain());
  return rc == CCLDAP::kSuccess ? DS_SUCCESS : WriteFailed(context, "add", "_AddObject", rc, dn);
}

// With the modification type "strict", the entry's object classes stay as they are and no class
// chain is needed. Any other type, the default "normal" included, replaces them with the
// definition's chain, which must then not be empty.
DSProtocolResult LDAPStore::_ModifyObject(LDAPEntry* entry, CContext& context) {
  const bool strict = IEquals(mod_type_, "strict");
  if (!entry) {
    ConvertMessage(msg::MSG_ERROR, "No LDAP Object available!");
    return DS_FAILURE;
  }
  const std::string dn = entry->GetDN();
  std::string naming_attribute;
  std::string naming_value;
  // The leading attribute decides what follows: cn=x,ou=y is modified without touching cn, while
  // ou=y,o=z is skipped below and reported as a success.
  if (!CCLDAP::LeadingAttribute(dn, &naming_attribute, &naming_value)) {
    ConvertMessage(msg::MSG_ERROR, "LDAP modify failed: _ModifyObject: invalid DN %s", dn.c_str());
    return DS_FAILURE;
  }
  if (IEquals(naming_attribute, "ou")) {
    // Organisational units are containers the driver creates itself; their
    // entries are never rewritten from a change.
    ConvertMessage(msg::MSG_WARNING, "Modify of %s skipped: entries named by ou are not modified", dn.c_str());
    return DS_SUCCESS;
  }
  const LDAPObjectDef* definition = entry->GetObjectDef();
  if (!definition) {
    ConvertMessage(msg::MSG_ERROR, "No LDAP Object Def available!");
    return DS_FAILURE;
  }
  if (!strict && definition->ClassChain().empty()) {
    ConvertMessage(msg::MSG_ERROR, "No Class chain info available!");
    return DS_FAILURE;
  }
  LDAPEntry::ValueMap values = entry->GetModifications(false);
  // The naming attribute changes only by a rename; object classes only as
  // the modification type says.
  values.erase(naming_attribute);
  values.erase("objectclass");
  // A change that named nothing but the naming attribute or the object classes ends here as a
  // failure, and no request is sent.
  if (values.empty()) {
    ConvertMessage(msg::MSG_ERROR, "No attribute data available!");
    return DS_FAILURE;
  }
  const int rc = WriteEntry(false, dn, values, strict ? nullptr : &definition->ClassChain());
  return rc == CCLDAP::kSuccess ? DS_SUCCESS : WriteFailed(context, "modify", "_ModifyObject", rc, dn);
}

DSProtocolResult LDAPStore::DeleteObject(LDAPEntry* entry, CContext& context) {
  // In LDAP the empty DN names the root of the server and not an ordinary entry, so it is refused
  // before a recursive delete could start from there.
  if (!entry || entry->GetDN().empty()) {
    const std::string text = _LS(IDS_DELETE_EMPTY_DN);
    SetFailure(context, "DSM", text);
    ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
    return DS_FAILURE;
  }
  if (DeleteByDN(entry->GetDN()) != 0) {
    SetFailure(context, "LDAP", "LDAP delete failed: " + entry->GetDN());
    return DS_FAILURE;
  }
  return DS_SUCCESS;
}

// Returns 0 or -1, not a result code. An existing entry is removed with everything below it; a
// missing one (32) gives 0, so repeating a delete succeeds; a lost server (81) gives -1, because
// nothing is then known about the entry.
int LDAPStore::DeleteByDN(const std::string& dn) {
  int code = 0;
  if (EntryExists(dn, &code, LDAP_SCOPE_BASE)) return RemoveSubtree(dn) ? 0 : -1;
  // Only an entry the server says is missing counts as deleted.
  return code == CCLDAP::kNoSuchObject ? 0 : -1;
}

// Works from the bottom up, since LDAP deletes only entries without children. If the children
// cannot be listed, nothing at or below this DN is deleted. After a failed child the entry's own
// delete is still tried, but the result stays false.
bool LDAPStore::RemoveSubtree(const std::string& dn) {
  std::vector<std::string> child_dns;
  if (!ChildDns(dn, &child_dns, true)) return false;
  // A child that cannot be removed does not stop its siblings, but the
  // removal as a whole has then failed.
  bool ok = true;
  // The recursive call stands left of the && on purpose: with ok first, one failure would
  // short-circuit and leave the remaining siblings untouched.
  for (const auto& child : child_dns) ok = RemoveSubtree(child) && ok;
  ConvertMessage(msg::MSG_TRACE, "zapping node: %s", dn.c_str());
  // Not allowed on non-leaf (66) is listed here in addition to the write codes, so a refusal
  // because of remaining children also gets one repeat after a rebind.
  const int deleted = CallWithRebind(
      [&](LDAP* h) { return ldap_delete_ext_s(h, dn.c_str(), nullptr, nullptr); },
      {CCLDAP::kInsufficientAccess, CCLDAP::kNotAllowedOnNonLeaf, CCLDAP::kServerDown, CCLDAP::kConnectError});
  if (deleted != CCLDAP::kSuccess) {
    ConvertMessage(msg::MSG_ERROR, "Delete failed: %s", CCLDAP::ResultCodeText(deleted).c_str());
    return false;
  }
  return ok;
}

// Appends the DNs of the direct children only; the callers do the recursion. The DNs are copied,
// so the search result is freed before a caller descends and does not pile up with the depth of
// the tree. The search uses the current handle and does not rebind. With report false, failures
// are not logged.
bool LDAPStore::ChildDns(const std::string& dn, std::vector<std::string>* children, bool report) {
  LDAP* handle = Handle();
  if (!handle) return false;
  ResultHolder result;
  const int rc = PortableResultCode(ldap_search_ext_s(handle, dn.c_str(), LDAP_SCOPE_ONELEVEL, kAnyObject,
                                                      const_cast<char**>(kNoAttributes), 0, nullptr, nullptr,
                                                      nullptr, 0, &result.result));
  if (rc != CCLDAP::kSuccess) {
    if (report) ConvertMessage(msg::MSG_ERROR, "search error: %s", CCLDAP::ResultCodeText(rc).c_str());
    return false;
  }
  // -1 is the library's sign of an error. An entry without children counts 0 and returns true with
  // nothing appended.
  if (ldap_count_entries(handle, result.result) == -1) {
    if (report) ConvertMessage(msg::MSG_ERROR, "count error: %s", CCLDAP::Error(handle, "").Message().c_str());
    return false;
  }
  for (LDAPMessage* e = ldap_first_entry(handle, result.result); e; e = ldap_next_entry(handle, e)) {
    if (char* child = ldap_get_dn(handle, e)) {
      children->emplace_back(child);
      ldap_memfree(child);
    }
  }
  return true;
}

// Tries the delete first and looks for children only when the server answers 66, so a leaf costs a
// single request. Unlike RemoveSubtree it stops at the first child that fails, logs nothing and
// does not rebind. A missing entry gives false here, whereas DeleteByDN counts it as deleted.
bool LDAPStore::DeleteTree(const std::string& dn) {
  LDAP* handle = Handle();
  if (!handle) return false;
  int rc = PortableResultCode(ldap_delete_ext_s(handle, dn.c_str(), nullptr, nullptr));
  if (rc == CCLDAP::kSuccess) return true;
  if (rc != CCLDAP::kNotAllowedOnNonLeaf) return false;
  std::vector<std::string> child_dns;
  if (!ChildDns(dn, &child_dns, false)) return false;
  for (const auto& child : child_dns) {
    if (!DeleteTree(child)) return false;
  }
  // With the children gone the entry is a leaf, and the delete refused above can now go through.
  return PortableResultCode(ldap_delete_ext_s(handle, dn.c_str(), nullptr, nullptr)) == CCLDAP::kSuccess;
}

// False means only that the search did not succeed. Callers that act on absence must look at
// result_code: 32 says the entry is missing, while 81 or 91 says nothing about it.
bool LDAPStore::EntryExists(const std::string& dn, int* result_code, int scope) {
  // Without a handle (a rebind failed earlier) the call counts as a lost
  // server, so the rebind rule tries to reconnect.
  const int rc = CallWithRebind(
      [&](LDAP* handle) {
        // Only the code matters, so each run has its own holder and frees its result at once.
        ResultHolder result;
        return ldap_search_ext_s(handle, dn.c_str(), scope, kAnyObject, const_cast<char**>(kNoAttributes), 0,
                                 nullptr, nullptr, nullptr, 0, &result.result);
      },
      {CCLDAP::kOperationsError, CCLDAP::kInsufficientAccess, CCLDAP::kServerDown, CCLDAP::kConnectError});
  if (result_code) *result_code = rc;
  return rc == CCLDAP::kSuccess;
}

// Searches with the caller's Search and puts the first entry into out. On server down it
// reconnects and calls itself once; that inner call fills result_code, so its result is returned
// directly. If reconnecting fails, or the repeated search loses the server again, the protocol
// holder is told that the device is closed.
bool LDAPStore::Exists(CCLDAP::Message& out, CCLDAP::Search& search, const std::string& base, CContext& context,
                       int* result_code, int scope, int attribute_mode) {
  if (!connection_ || !connection_->IsAlive()) {
    SetFailure(context, "DSM", _LS(IDS_DISCONNECTED_OPERATION));
    return false;
  }
  search.SetAttributeMode(attribute_mode);
  search.SetRestriction(search_restriction_);
  search.SetBase(base);
  search.SetScope(scope);
  int code = 0;
  bool found = false;
  // A thrown error and a search that ends without an entry both end up in code, so a server lost
  // either way reaches the retry below.
  try {
    search.Execute();
    if (search.NextEntry(out)) {
      found = true;
    } else {
      code = out.GetError().Code();
    }
  } catch (const CCLDAP::Error& error) {
    const std::string text =
        error.Context() + "Exception occurred during search operation or parsing of results:" + error.Message();
    SetFailure(context, "DSM", text);
    ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
    code = error.Code();
  }
  if (code == CCLDAP::kServerDown) {
    bool expected = false;
    // The exchange succeeds only while the flag is false. The nested call finds it set and takes
    // the else branch, which limits the recursion to one level.
    if (g_exists_retrying.compare_exchange_strong(expected, true)) {
      // Cleared however the retry ends, so the next lost server is retried too.
      struct ClearFlag {
        // The destructor runs after the nested Exists has returned, because the return value is
        // computed before the locals are destroyed. The flag therefore stays set for the whole
        // retry.
        ~ClearFlag() { g_exists_retrying = false; }
      } clear;
      const char* text = "LDAP_SERVER_DOWN retrying to connect and redo Exists():";
      SetFailure(context, "DSM", text);
      ConvertMessage(msg::MSG_WARNING, "%s", text);
      if (Connect()) {
        return Exists(out, search, base, context, result_code, scope, attribute_mode);
      }
      SetFailure(context, "DSM", "Connect Failed in Exists():");
      ConvertMessage(msg::MSG_ERROR, "Connect Failed in Exists():");
      GetProtocolHolder().NotifyDeviceClosed();
    } else {
      const char* text = "Exists() returned LDAP_SERVER_DOWN after Connect() succeeded:";
      SetFailure(context, "DSM", text);
      ConvertMessage(msg::MSG_ERROR, "%s", text);
      GetProtocolHolder().NotifyDeviceClosed();
    }
  }
  if (result_code) *result_code = code;
  return found;
}

// Collects every objectclass value in classes, and for each other attribute its name and first
// value at the same index of names and values. An attribute with two values gives one slot, one
// without values an empty string. The vectors are appended to, not cleared. True with nothing
// added means that the search succeeded without returning an entry.
bool LDAPStore::ReadEntry(const std::string& dn, std::vector<std::string>& classes,
                          std::vector<std::string>& names, std::vector<std::string>& values, int* result_code) {
  ResultHolder result;
  const int rc = CallWithRebind(
      [&](LDAP* handle) {
        result.Reset();
        return ldap_search_ext_s(handle, dn.c_str(), LDAP_SCOPE_BASE, kAnyObject, nullptr, 0, nullptr, nullptr,
                                 nullptr, 0, &result.result);
      },
      kWriteRetryCodes);
  if (result_code) *result_code = rc;
  if (rc != CCLDAP::kSuccess) return false;
  LDAP* handle = Handle();
  LDAPMessage* entry = ldap_first_entry(handle, result.result);
  if (!entry) return true;
  BerElement* ber = nullptr;
  for (char* attr = ldap_first_attribute(handle, entry, &ber); attr;
       attr = ldap_next_attribute(handle, entry, ber)) {
    berval** vals = ldap_get_values_len(handle, entry, attr);
    if (IEquals(attr, "objectclass")) {
      for (size_t i = 0; vals && vals[i]; ++i) classes.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
    } else {
      names.emplace_back(attr);
      values.emplace_back(vals && vals[0] ? std::string(vals[0]->bv_val, vals[0]->bv_len) : std::string());
    }
    ldap_value_free_len(vals);
    ldap_memfree(attr);
  }
  // The 0 keeps the underlying buffer, which belongs to the search result and goes with it.
  if (ber) ber_free(ber, 0);
  return true;
}

// Finds out whether the user may make a change by trying it. Kind 1 adds the entry and removes it
// again; kinds 2 and 3 write present values back through TestModifyAccess, except that kind 3
// becomes an add test when the entry is gone. Any other kind is refused.
bool LDAPStore::TestAccess(LDAPEntry* entry, int kind, CContext& context, LDAPStore* remover) {
  if (kind == 1) {
    if (_AddObject(entry, context) != DS_SUCCESS) return false;
    const std::string dn = entry->GetDN();
    // A user may be let make entries he may not remove: the test's entry
    // then goes through the remover, or the user's own add would find it.
    if (DeleteByDN(dn) == 0 || (remover && remover->DeleteByDN(dn) == 0)) return true;
    const std::string text = "Access test entry " + dn + " could not be removed again; the change is not passed on";
    ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
    context.Set("DSMErrType", "DSM");
    context.Set("_message", text);
    return false;
  }
  if (kind == 3) {
    // A removal of an entry the directory no longer holds takes back what
    // a change of it gave the other stores: the user may send it when he
    // may make the entry again, which an entry still there refuses.
    int code = 0;
    // Both conditions are needed: EntryExists is also false when the server is lost, and only code
    // 32 shows that the entry is really missing.
    if (!EntryExists(entry->GetDN(), &code, LDAP_SCOPE_BASE) && code == CCLDAP::kNoSuchObject) {
      return TestAccess(entry, 1, context, remover);
    }
  }
  if (kind == 2 || kind == 3) return TestModifyAccess(entry, context);
  return false;
}

// Tests the right to write by replacing each attribute the change names with the values it holds
// now. If a change sets a number to 5 while the entry holds 3 and 4, the test writes 3 and 4. The
// outcome is the server's verdict on the write and not a reading of its access rules.
bool LDAPStore::TestModifyAccess(LDAPEntry* entry, CContext& context) {
  // The entry built from a change carries only what the change names
  // (one of a person's numbers, say): written as the change's test, it
  // would drop what the change leaves out before the user's own change is
  // made.
  const std::string dn = entry ? entry->GetDN() : std::string();
  std::string naming_attribute;
  std::string naming_value;
  if (!CCLDAP::LeadingAttribute(dn, &naming_attribute, &naming_value)) {
    ConvertMessage(msg::MSG_ERROR, "Access test: invalid DN %s", dn.c_str());
    return false;
  }
  // Entries named by ou are never modified from a change (_ModifyObject).
  if (IEquals(naming_attribute, "ou")) return true;
  LDAPEntry::ValueMap tested = entry->GetModifications(false);
  tested.erase(naming_attribute);
  tested.erase("objectclass");
  if (tested.empty()) {
    ConvertMessage(msg::MSG_ERROR, "No attribute data available!");
    return false;
  }
  // The pointers refer to the keys of tested, so that map must stay unchanged until the search is
  // done. The library expects the closing null.
  std::vector<char*> names;
  for (const auto& [name, value] : tested) names.push_back(const_cast<char*>(name.c_str()));
  names.push_back(nullptr);
  ResultHolder result;
  int rc = CallWithRebind(
      [&](LDAP* handle) {
        result.Reset();
        return ldap_search_ext_s(handle, dn.c_str(), LDAP_SCOPE_BASE, kAnyObject, names.data(), 0, nullptr, nullptr,
                                 nullptr, 0, &result.result);
      },
      kWriteRetryCodes);
  // Fetched again because the search may have rebound, and the entry must be read through the
  // handle now in use.
  LDAP* handle = Handle();
  LDAPMessage* found = rc == CCLDAP::kSuccess && handle ? ldap_first_entry(handle, result.result) : nullptr;
  if (!found) {
    // A search that succeeds without an entry is reported as 32; its own code 0 would produce a
    // failure message with the text for success.
    WriteFailed(context, "modify", "TestModifyAccess", rc == CCLDAP::kSuccess ? CCLDAP::kNoSuchObject : rc, dn);
    return false;
  }
  // Each attribute the change names, with the values it holds now (none:
  // a replace without values, which removes nothing that is there).
  CCLDAP::ModificationList mods;
  for (const auto& [name, value] : tested) {
    std::vector<std::string> values;
    berval** held = ldap_get_values_len(handle, found, name.c_str());
    for (size_t i = 0; held && held[i]; ++i) values.emplace_back(held[i]->bv_val, held[i]->bv_len);
    ldap_value_free_len(held);
    mods.Add(LDAP_MOD_REPLACE, name, values);
  }
  // Not critical: a server without the control makes the write, which
  // changes no value.
  LDAPControl noop{const_cast<char*>(LDAP_CONTROL_NOOP), {0, nullptr}, 0};
  LDAPControl* controls[] = {&noop, nullptr};
  rc = CallWithRebind(
      [&](LDAP* h) { return ldap_modify_ext_s(h, dn.c_str(), mods.get(), controls, nullptr); }, kWriteRetryCodes);
  // A server that honours the control answers LDAP_X_NO_OPERATION in place of success, so either
  // code means that the write was permitted.
  if (rc == CCLDAP::kSuccess || rc == LDAP_X_NO_OPERATION) return true;
  WriteFailed(context, "modify", "TestModifyAccess", rc, dn);
  return false;
}

// The second test decides, not the result of CreateEntryPath, so a base that another client
// created in the meantime counts as well. An empty DN gives false without a search.
bool LDAPStore::EnsureBase(const std::string& dn) {
  if (dn.empty()) return false;
  auto exists = [&]() {
    LDAP* handle = Handle();
    if (!handle) return false;
    ResultHolder result;
    return ldap_search_ext_s(handle, dn.c_str(), LDAP_SCOPE_BASE, kAnyObject, const_cast<char**>(kNoAttributes),
                             0, nullptr, nullptr, nullptr, 0, &result.result) == LDAP_SUCCESS;
  };
  if (exists()) return true;
  CreateEntryPath(dn);
  return exists();
}

// Creates the missing entries from the top down. For ou=a,ou=b,o=c with only o=c present, the
// search for a suffix stops at index 2; the loop then creates ou=b,o=c (index 1) and ou=a,ou=b,o=c
// (index 0). It starts at index 1 because EnsureBase has already found the full DN missing.
bool LDAPStore::CreateEntryPath(const std::string& dn) {
  std::vector<std::string> rdns;
  if (!CCLDAP::SplitDn(dn, &rdns) || rdns.empty()) return false;
  // The longest suffix that exists; the RDNs left of it are missing.
  size_t existing = 1;
  for (; existing < rdns.size(); ++existing) {
    int code = 0;
    if (EntryExists(CCLDAP::JoinRdns(rdns, existing), &code, LDAP_SCOPE_BASE)) break;
  }
  // Not even the last RDN exists, so there is no entry to build beneath and nothing is created.
  if (existing == rdns.size()) return false;
  // Compares before it decrements, so the unsigned index runs from existing - 1 down to 0 and the
  // loop ends without using a wrapped value.
  for (size_t i = existing; i-- > 0;) {
    if (!CreateEntry(CCLDAP::JoinRdns(rdns, i))) return false;
  }
  return true;
}

// Derives the object class from the leading attribute: ou=a gets top and organizationalunit, dc=a
// gets top and domain. The parent must exist already, which the order in CreateEntryPath provides.
bool LDAPStore::CreateEntry(const std::string& dn) {
  std::string parent;
  std::string attribute;
  std::string value;
  if (!CCLDAP::ParentDn(dn, &parent) || !CCLDAP::LeadingAttribute(dn, &attribute, &value)) return false;
  std::vector<std::string> classes = {"top"};
  const std::string lower = nim::text::AsciiLowerCopy(attribute);
  if (lower == "o") {
    classes.push_back("organization");
  } else if (lower == "ou") {
    classes.push_back("organizationalunit");
  } else if (lower == "gwou") {
    classes.push_back("gwou");
  } else if (lower == "dc") {
    classes.push_back("domain");
  }
  CCLDAP::ModificationList mods;
  // LDAP requires an entry to hold the attribute value that names it, so the RDN's value is
  // written as an attribute too.
  mods.Add(LDAP_MOD_ADD, attribute, {value});
  mods.Add(LDAP_MOD_ADD, "objectClass", classes);
  LDAP* handle = Handle();
  return handle && ldap_add_ext_s(handle, dn.c_str(), mods.get(), nullptr, nullptr) == LDAP_SUCCESS;
}

// Separates three outcomes. True with exists false means there is no entry; true with exists true
// and no values means the entry lacks the attribute; false means the state is unknown and
// result_code tells why. Both outputs are reset first, so nothing from an earlier call remains.
bool LDAPStore::ReadValues(const std::string& dn, const std::string& attribute, std::vector<std::string>* values,
                           bool* exists, int* result_code) {
  values->clear();
  *exists = false;
  ResultHolder result;
  char* wanted[] = {const_cast<char*>(attribute.c_str()), nullptr};
  const int rc = CallWithRebind(
      [&](LDAP* handle) {
        result.Reset();
        return ldap_search_ext_s(handle, dn.c_str(), LDAP_SCOPE_BASE, kAnyObject, wanted, 0, nullptr, nullptr,
                                 nullptr, 0, &result.result);
      },
      kWriteRetryCodes);
  if (result_code) *result_code = rc;
  if (rc == CCLDAP::kNoSuchObject) return true;
  if (rc != CCLDAP::kSuccess) return false;
  LDAP* handle = Handle();
  LDAPMessage* e = handle ? ldap_first_entry(handle, result.result) : nullptr;
  if (!e) return true;
  *exists = true;
  if (berval** vals = ldap_get_values_len(handle, e, attribute.c_str())) {
    for (size_t i = 0; vals[i]; ++i) values->emplace_back(vals[i]->bv_val, vals[i]->bv_len);
    ldap_value_free_len(vals);
  }
  return true;
}

// Appends the entry and everything below it, with all returned attributes and values, parents
// before children. A missing root gives true and appends nothing, which RestoreSubtree reads as an
// empty present state.
bool LDAPStore::ReadSubtree(const std::string& dn, std::vector<StoredEntry>* entries) {
  ResultHolder result;
  const int rc = CallWithRebind(
      [&](LDAP* handle) {
        result.Reset();
        return ldap_search_ext_s(handle, dn.c_str(), LDAP_SCOPE_SUBTREE, kAnyObject, nullptr, 0, nullptr, nullptr,
                                 nullptr, 0, &result.result);
      },
      kWriteRetryCodes);
  if (rc == CCLDAP::kNoSuchObject) return true;
  if (rc != CCLDAP::kSuccess) {
    ConvertMessage(msg::MSG_ERROR, "Cannot read %s before deleting it: %s", dn.c_str(),
                   CCLDAP::ResultCodeText(rc).c_str());
    return false;
  }
  LDAP* handle = Handle();
  std::vector<std::pair<size_t, StoredEntry>> read;
  for (LDAPMessage* e = ldap_first_entry(handle, result.result); e; e = ldap_next_entry(handle, e)) {
    StoredEntry stored;
    if (char* entry_dn = ldap_get_dn(handle, e)) {
      stored.dn = entry_dn;
      ldap_memfree(entry_dn);
    }
    BerElement* ber = nullptr;
    for (char* attr = ldap_first_attribute(handle, e, &ber); attr; attr = ldap_next_attribute(handle, e, ber)) {
      std::vector<std::string> values;
      berval** vals = ldap_get_values_len(handle, e, attr);
      for (size_t i = 0; vals && vals[i]; ++i) values.emplace_back(vals[i]->bv_val, vals[i]->bv_len);
      ldap_value_free_len(vals);
      stored.attributes.emplace_back(attr, std::move(values));
      ldap_memfree(attr);
    }
    if (ber) ber_free(ber, 0);
    std::vector<std::string> rdns;
    // The depth is the number of RDNs: ou=b,o=c has 2 and cn=x,ou=b,o=c has 3. A DN that cannot be
    // split gets 0 and sorts to the front.
    const size_t depth = CCLDAP::SplitDn(stored.dn, &rdns) ? rdns.size() : 0;
    read.emplace_back(depth, std::move(stored));
  }
  // The server need not return parents first, so the order is made here. RestoreSubtree depends on
  // it: forwards to add entries, backwards to delete them.
  std::stable_sort(read.begin(), read.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& item : read) entries->push_back(std::move(item.second));
  return true;
}

namespace {

// A DN in one form for comparison: the library's RDNs, lower case.
std::string ComparableDn(const std::string& dn) {
  // Used only as a map key, so that two spellings of one DN meet; requests keep the DN as it was
  // read. A DN that cannot be split is compared as lower-case text.
  std::vector<std::string> rdns;
  if (!CCLDAP::SplitDn(dn, &rdns)) return nim::text::AsciiLowerCopy(dn);
  return nim::text::AsciiLowerCopy(CCLDAP::JoinRdns(rdns, 0));
}

using AttributeSet = std::map<std::string, std::set<std::string>, nim::text::ILess>;

// Turns value lists into sets, so values in another order, such as a, b and b, a, compare as
// equal. Names are matched without regard to case, values byte by byte.
AttributeSet AttributesOf(const LDAPStore::StoredEntry& entry) {
  AttributeSet out;
  for (const auto& [name, values] : entry.attributes) out[name].insert(values.begin(), values.end());
  return out;
}

}  // namespace

int LDAPStore::AddStored(const StoredEntry& entry) {
  CCLDAP::ModificationList mods;
  for (const auto& [name, values] : entry.attributes) mods.Add(LDAP_MOD_ADD, name, values);
  return CallWithRebind(
      [&](LDAP* handle) { return ldap_add_ext_s(handle, entry.dn.c_str(), mods.get(), nullptr, nullptr); },
      kWriteRetryCodes);
}

// Sends only the differences. If the snapshot has mail=a and sn=x and the entry now has mail=b,
// sn=x and title=t, the request sets mail to a, removes title and leaves sn out. Equal entries
// cause no request at all.
int LDAPStore::ReplaceStored(const StoredEntry& entry, const StoredEntry& current) {
  const AttributeSet want = AttributesOf(entry);
  const AttributeSet have = AttributesOf(current);
  if (want == have) return CCLDAP::kSuccess;
  CCLDAP::ModificationList mods;
  for (const auto& [name, values] : entry.attributes) {
    auto found = have.find(name);
    // at() cannot throw here, since want was built from the same attributes this loop walks
    // through.
    if (found != have.end() && found->second == want.at(name)) continue;
    mods.Add(LDAP_MOD_REPLACE, name, values);
  }
  for (const auto& [name, values] : have) {
    if (!want.count(name)) mods.Add(LDAP_MOD_REPLACE, name, {});
  }
  if (mods.empty()) return CCLDAP::kSuccess;
  return CallWithRebind(
      [&](LDAP* handle) { return ldap_modify_ext_s(handle, entry.dn.c_str(), mods.get(), nullptr, nullptr); },
      kWriteRetryCodes);
}

// Brings the subtree back to the snapshot, which must list parents before children as ReadSubtree
// does. If the present state cannot be read, nothing is changed. After that a failed entry is
// logged and the rest still handled, but the result is false.
bool LDAPStore::RestoreSubtree(const std::string& root, const std::vector<StoredEntry>& snapshot) {
  std::vector<StoredEntry> current;
  if (!ReadSubtree(root, &current)) return false;
  std::map<std::string, const StoredEntry*> before;
  // Both maps hold pointers into the vectors, so neither snapshot nor current may change while
  // they are in use.
  for (const auto& entry : snapshot) before[ComparableDn(entry.dn)] = &entry;
  std::map<std::string, const StoredEntry*> now;
  for (const auto& entry : current) now[ComparableDn(entry.dn)] = &entry;

  bool ok = true;
  // What was written since: children before their parents.
  for (auto it = current.rbegin(); it != current.rend(); ++it) {
    if (before.count(ComparableDn(it->dn))) continue;
    const int rc = CallWithRebind(
        [&](LDAP* handle) { return ldap_delete_ext_s(handle, it->dn.c_str(), nullptr, nullptr); }, kWriteRetryCodes);
    // An entry that has disappeared since the read is already in the wanted state, so 32 is not a
    // failure.
    if (rc != CCLDAP::kSuccess && rc != CCLDAP::kNoSuchObject) {
      ConvertMessage(msg::MSG_ERROR, "Could not remove %s while restoring %s: %s", it->dn.c_str(), root.c_str(),
                     CCLDAP::ResultCodeText(rc).c_str());
      ok = false;
    }
  }
  // What was there before: parents before their children.
  for (const auto& entry : snapshot) {
    // An entry missing now is added whole, and one still there is only corrected. Going forwards,
    // a removed parent is back before its children are added.
    auto found = now.find(ComparableDn(entry.dn));
    const int rc = found == now.end() ? AddStored(entry) : ReplaceStored(entry, *found->second);
    if (rc != CCLDAP::kSuccess) {
      ConvertMessage(msg::MSG_ERROR, "Could not restore %s: %s", entry.dn.c_str(), CCLDAP::ResultCodeText(rc).c_str());
      ok = false;
    }
  }
  return ok;
}

}  // namespace nim::ldap
