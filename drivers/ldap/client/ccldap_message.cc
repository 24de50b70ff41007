/*
 * Owns result chains from the directory library and walks them. LockBuffer hands out a slot, the
 * library writes a chain into it, and UnlockBuffer wraps that chain in a MessageData, which parses
 * the outcome once. FirstMessage then sets the type to stop at and NextMessage goes on with it.
 * Copies of a Message share the data but keep their own positions, so sorting through one changes
 * the order the others walk.
 */
#include "client/ccldap_message.h"

#include <ldap.h>

#include <algorithm>

#include "client/ldap_result_code.h"
#include "client/name_list.h"
#include "protocol/messenger.h"
#include "text/ascii_case.h"

using nim::protocol::ConvertMessage;
namespace msg = nim::protocol::msg;

namespace nim::ldap::CCLDAP {

MessageData::MessageData(LDAP* handle, LDAPMessage* result) : result_(result), handle_(handle) {
  type_ = ldap_msgtype(result);
  for (LDAPMessage* m = ldap_first_message(handle, result); m; m = ldap_next_message(handle, m)) {
    order_.push_back(m);
  }
  // A collected chain ends in the search result, which says how the search
  // ended even when entries came before it.
  bool has_result = false;
  for (LDAPMessage* m : order_) {
    const int t = ldap_msgtype(m);
    has_result = has_result || t == LDAP_RES_BIND || t == LDAP_RES_SEARCH_RESULT;
  }
  if (has_result) {
    int code = LDAP_OTHER;
    char* matched = nullptr;
    char* text = nullptr;
    char** referrals = nullptr;
    // The last argument, 0, keeps the library from freeing the chain: result_ still owns it and
    // order_ points into it.
    if (ldap_parse_result(handle, result, &code, &matched, &text, &referrals, &controls_, 0) != LDAP_SUCCESS) {
      code_ = LastResultCode(handle, &error_text_);
    } else {
      code_ = PortableResultCode(code);
      if (matched) matched_dn_ = matched;
      if (text) error_text_ = text;
      for (size_t i = 0; referrals && referrals[i]; ++i) referrals_.emplace_back(referrals[i]);
    }
    ldap_memfree(matched);
    ldap_memfree(text);
    ldap_memvfree(reinterpret_cast<void**>(referrals));
  } else if (type_ == LDAP_RES_SEARCH_ENTRY) {
    code_ = kSuccess;
  } else {
    // A chain with neither entry nor result at its head, such as a lone search reference, takes
    // whatever code the handle recorded last.
    code_ = LastResultCode(handle, &error_text_);
  }
}

MessageData::~MessageData() {
  ldap_msgfree(result_);
  if (controls_) ldap_controls_free(controls_);
}

// The slot is not copied: a pending LockBuffer belongs to the one object whose slot the library
// was given.
Message::Message(const Message& other)
    : handle_(other.handle_), current_(other.current_), walk_type_(other.walk_type_), data_(other.data_) {}

Message& Message::operator=(const Message& other) {
  if (this != &other) {
    handle_ = other.handle_;
    current_ = other.current_;
    walk_type_ = other.walk_type_;
    data_ = other.data_;
  }
  return *this;
}

Message::~Message() = default;

LDAPMessage** Message::LockBuffer(LDAP* handle) {
  if (slot_) {
    ConvertMessage(msg::MSG_WARNING, "Internal Error: attempt to lock message buffer already locked.");
    return nullptr;
  }
  handle_ = handle;
  slot_ = std::make_unique<LDAPMessage*>(nullptr);
  return slot_.get();
}

void Message::UnlockBuffer() {
  if (!slot_) {
    ConvertMessage(msg::MSG_WARNING,
                   "CCLDAP::Message::UnlockBuffer() called with no matching call to LockBuffer()");
    return;
  }
  LDAPMessage* written = *slot_;
  slot_.reset();
  // When nothing was written, as after a timeout, the old data and position stay. The same pointer
  // again must not get a second MessageData, or the chain would be freed twice.
  if (!written || (data_ && data_->result() == written)) return;
  data_ = std::make_shared<MessageData>(handle_, written);
  current_ = kNone;
  walk_type_ = kAnyType;
}

// The position is cleared first, so a failed seek leaves no current message and NextMessage
// answers false until FirstMessage is called again. With the order entry, reference, entry and
// walk type 100, a seek from 1 passes over the reference and stops at 2.
bool Message::Seek(size_t from) {
  current_ = kNone;
  if (!data_) return false;
  const auto& order = data_->order();
  for (size_t i = from; i < order.size(); ++i) {
    if (walk_type_ == kAnyType || ldap_msgtype(order[i]) == walk_type_) {
      current_ = i;
      return true;
    }
  }
  return false;
}

bool Message::FirstMessage(int type) {
  walk_type_ = type;
  return Seek(0);
}

bool Message::NextMessage() { return current_ != kNone && Seek(current_ + 1); }

LDAPMessage* Message::Current() const {
  return (data_ && current_ != kNone && current_ < data_->order().size()) ? data_->order()[current_] : nullptr;
}

int Message::CurrentType() const {
  if (LDAPMessage* m = Current()) return ldap_msgtype(m);
  return data_ ? data_->type() : -1;
}

Error Message::GetError() const {
  if (!data_) return Error();
  if (data_->type() == -1) return Error("Attempt to access uninitialized message.");
  if (data_->code() != kSuccess) {
    // The server's text becomes the context of the error, while its message is the standard text
    // for the code.
    Error error(data_->code(), data_->error_text());
    return error;
  }
  return Error();
}

std::string Message::GetDN(bool normalise) const {
  LDAPMessage* m = Current();
  if (!m && data_) m = data_->result();
  char* dn = m ? ldap_get_dn(handle_, m) : nullptr;
  if (!dn) throw Error(handle_, "");
  std::string out = dn;
  ldap_memfree(dn);
  if (normalise) {
    char* normal = nullptr;
    // If normalising fails, the DN is returned as the library first gave it.
    if (ldap_dn_normalize(out.c_str(), LDAP_DN_FORMAT_LDAP, &normal, LDAP_DN_FORMAT_LDAPV3) == LDAP_SUCCESS &&
        normal) {
      out = normal;
    }
    ldap_memfree(normal);
  }
  return out;
}

// A current message is enough even when the code is a failure, so entries that came before a size
// limit still count.
bool Message::IsValid() const { return Current() != nullptr || (data_ && data_->code() == kSuccess); }

std::vector<std::string> Message::Values(const std::string& attribute) const {
  std::vector<std::string> out;
  LDAPMessage* m = Current();
  if (!m || ldap_msgtype(m) != LDAP_RES_SEARCH_ENTRY) return out;
  berval** values = ldap_get_values_len(handle_, m, attribute.c_str());
  // The length is passed along so that a value with NUL bytes in it is not cut short.
  for (size_t i = 0; values && values[i]; ++i) out.emplace_back(values[i]->bv_val, values[i]->bv_len);
  ldap_value_free_len(values);
  return out;
}

LDAPControl** Message::ResultControls() const { return data_ ? data_->controls() : nullptr; }

void Message::SortEntries(const std::string& attributes) {
  // Sorting has to come before walking: the position is an index into the order, and after a
  // reorder it would point at another message.
  if (!data_ || current_ != kNone) throw Error();
  const std::vector<std::string> keys = SplitNameList(attributes);
  if (keys.empty()) return;

  // Entries first, in key order; other messages (the final result) after them.
  struct Keyed {
    LDAPMessage* message;
    std::vector<std::string> values;
  };
  std::vector<Keyed> entries;
  std::vector<LDAPMessage*> others;
  for (LDAPMessage* m : data_->order()) {
    if (ldap_msgtype(m) != LDAP_RES_SEARCH_ENTRY) {
      others.push_back(m);
      continue;
    }
    Keyed k{m, {}};
    for (const auto& key : keys) {
      berval** values = ldap_get_values_len(handle_, m, key.c_str());
      // Only the first value of an attribute takes part in the sort, and a missing attribute
      // counts as an empty text.
      k.values.emplace_back(values && values[0] ? std::string(values[0]->bv_val, values[0]->bv_len) : "");
      ldap_value_free_len(values);
    }
    entries.push_back(std::move(k));
  }
  // A later key decides only when the earlier ones are equal: with "sn,cn", cn orders entries of
  // the same sn. The sort is stable, so full ties keep the order they arrived in.
  std::stable_sort(entries.begin(), entries.end(), [](const Keyed& a, const Keyed& b) {
    for (size_t i = 0; i < a.values.size(); ++i) {
      const int c = nim::text::ICompare(a.values[i], b.values[i]);
      if (c != 0) return c < 0;
    }
    return false;
  });
  // Only this list of pointers is rearranged. The library's own links stay as they were, so
  // result_ is still the head from which the chain is freed.
  auto& order = data_->order();
  order.clear();
  for (const auto& k : entries) order.push_back(k.message);
  order.insert(order.end(), others.begin(), others.end());
}

void Message::Release() {
  data_.reset();
  current_ = kNone;
}

}  // namespace nim::ldap::CCLDAP
