#pragma once
// Search results of the directory library held by reference-counted,
// shared data, so a result can be handed from the search to its caller
// without copying or double freeing. Reading DNs and values goes through the
// handle the result came from: read them before the connection rebinds.

#include <memory>
#include <string>
#include <vector>

#include "client/ccldap_error.h"

typedef struct ldap LDAP;
typedef struct ldapmsg LDAPMessage;
typedef struct ldapcontrol LDAPControl;

namespace nim::ldap::CCLDAP {

using AttributeList = std::vector<std::string>;

// One result chain and what the server said about it; frees the chain and
// everything parsed from it when the last holder lets go.
class MessageData {
 public:
  MessageData(LDAP* handle, LDAPMessage* result);
  ~MessageData();
  MessageData(const MessageData&) = delete;
  MessageData& operator=(const MessageData&) = delete;

  LDAP* handle() const { return handle_; }
  LDAPMessage* result() const { return result_; }
  int type() const { return type_; }
  // Portable numbering; 0 for a search entry.
  int code() const { return code_; }
  const std::string& error_text() const { return error_text_; }
  const std::string& matched_dn() const { return matched_dn_; }
  const std::vector<std::string>& referrals() const { return referrals_; }
  // The controls the server sent with its final result (null when none).
  LDAPControl** controls() const { return controls_; }
  // The chain in walking order (sorting reorders the entries).
  std::vector<LDAPMessage*>& order() { return order_; }

 private:
  LDAPMessage* result_;
  LDAP* handle_;
  int type_ = -1;
  int code_ = -1;
  std::string matched_dn_;
  std::string error_text_;
  std::vector<std::string> referrals_;
  LDAPControl** controls_ = nullptr;
  std::vector<LDAPMessage*> order_;
};

class Message {
 public:
  enum : int { kAnyType = -1, kSearchEntry = 100, kSearchReference = 115, kSearchResult = 101 };

  Message() = default;
  Message(const Message& other);
  Message& operator=(const Message& other);
  ~Message();

  // A place for the library to write a result into; null when one is
  // already handed out.
  LDAPMessage** LockBuffer(LDAP* handle);
  // Takes over what the library wrote into the slot.
  void UnlockBuffer();

  // Walks the chain, stopping only at messages of the given type (or any).
  bool FirstMessage(int type);
  bool NextMessage();
  Error GetError() const;
  // DN of the current entry (or of the first message when none is current).
  std::string GetDN(bool normalise) const;
  bool IsValid() const;
  // Orders the entries by the comma-separated attributes, without regard to case.
  void SortEntries(const std::string& attributes);
  void Release();

  LDAPMessage* Current() const;
  // Type of the current message, else of the data, else -1.
  int CurrentType() const;
  // Values of an attribute of the current entry, as text.
  std::vector<std::string> Values(const std::string& attribute) const;
  // The controls of the final result this message holds, or null.
  LDAPControl** ResultControls() const;

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  bool Seek(size_t from);

  LDAP* handle_ = nullptr;
  std::unique_ptr<LDAPMessage*> slot_;
  size_t current_ = kNone;
  int walk_type_ = kAnyType;
  std::shared_ptr<MessageData> data_;
};

// A message that also remembers which attributes were asked for.
class SearchMessage : public Message {
 public:
  AttributeList& Attributes() { return attributes_; }

 private:
  AttributeList attributes_;
};

}  // namespace nim::ldap::CCLDAP
