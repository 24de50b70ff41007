#pragma once
// One trigger message from the trigger agent: the changed entry's DN, the
// operation, the changing user's credentials and every touched attribute
// with its old and new values. The agent sends one message per connection:
// a 10-byte decimal length, then a body of texts ended by NUL bytes and of
// length-counted values.
//
// The body comes from outside the system, so the reader trusts none of it:
// the announced length is capped, every field must end inside the body,
// every value must fit in it, and user and password longer than 255
// characters are refused. A refused message raises IOException and nothing
// beyond the body is read.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "trigger/authorization.h"
#include "trigger/trigger_types.h"

namespace nim::trigger {
class Socket;
}  // namespace nim::trigger

namespace nim::ldap {

// One value of an attribute: length-counted, so it may hold NUL bytes.
struct TriggerValue {
  size_t length = 0;
  const char* data = nullptr;
  std::string_view view() const { return data ? std::string_view(data, length) : std::string_view(); }
};

// A value list ends with the item (0, null).
using TriggerValueList = std::vector<TriggerValue>;

// modType is the LDAP modification code (0 add, 1 delete, 2 replace); any
// other number is kept as sent. The record list ends with a null name.
struct TriggerAttribute {
  int modType = 0;
  const char* name = nullptr;
  TriggerValueList oldValues;
  TriggerValueList newValues;
};

class TriggerMessage {
 public:
  // Bodies longer than this are refused before anything is allocated.
  static constexpr size_t kMaxBodyLength = 16 * 1024 * 1024;
  // Receives at most size bytes into buffer; 0 when the peer closed.
  using Receive = std::function<size_t(char* buffer, size_t size)>;

  // Reads one complete message from the socket.
  explicit TriggerMessage(nim::trigger::Socket& socket, size_t max_body = kMaxBodyLength);
  // Reads one message from any byte source (tests and the fuzz target).
  explicit TriggerMessage(const Receive& receive, size_t max_body = kMaxBodyLength);
  TriggerMessage(const TriggerMessage&) = delete;
  TriggerMessage& operator=(const TriggerMessage&) = delete;

  // Frees the body and the attribute records; the texts are empty after it.
  void Clear();

  const char* text1() const { return text1_; }
  const char* dn() const { return dn_; }
  nim::trigger::EventType when() const { return when_; }
  nim::trigger::OperationType operation() const { return operation_; }
  const char* text5() const { return text5_; }
  nim::trigger::Scope scope() const { return scope_; }
  const char* text7() const { return text7_; }
  const nim::trigger::Authorization& authorization() const { return *authorization_; }
  const char* user() const { return authorization_->user; }
  const char* password() const { return authorization_->password; }
  int number10() const { return number10_; }
  const char* text11() const { return text11_; }
  // n records and the closing record with a null name.
  const std::vector<TriggerAttribute>& attributes() const { return attributes_; }

 private:
  void Read(const Receive& receive, size_t max_body);
  void ReadExact(const Receive& receive, char* buffer, size_t n);
  const char* NextText();
  long NextNumber(const char* what);
  TriggerValueList NextValueList();

  std::unique_ptr<char[]> body_;
  const char* cursor_ = nullptr;
  const char* end_ = nullptr;

  const char* text1_ = "";
  const char* dn_ = "";
  nim::trigger::EventType when_ = nim::trigger::EVENT_FAILED;
  nim::trigger::OperationType operation_ = nim::trigger::OP_SEARCH;
  const char* text5_ = "";
  nim::trigger::Scope scope_ = nim::trigger::SCOPE_TYPE;
  const char* text7_ = "";
  std::unique_ptr<nim::trigger::Authorization> authorization_;
  int number10_ = 0;
  const char* text11_ = "";
  std::vector<TriggerAttribute> attributes_;
};

// The words of the when, operation and scope fields, compared exactly; an
// unknown word gives failed, search and type respectively.
nim::trigger::EventType TriggerEventFromWord(std::string_view word);
nim::trigger::OperationType TriggerOperationFromWord(std::string_view word);
nim::trigger::Scope TriggerScopeFromWord(std::string_view word);

}  // namespace nim::ldap
