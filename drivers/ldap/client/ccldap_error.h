#pragma once
// A failure of the directory library, thrown by value by the search and
// message classes and turned into context texts by their callers.

#include <string>

typedef struct ldap LDAP;

namespace nim::ldap::CCLDAP {

class Error {
 public:
  // Both texts empty, code 0.
  Error() = default;
  // A failure of our own: code -1.
  explicit Error(const std::string& context) : context_(context), code_(-1) {}
  // The library's text for the code.
  Error(int code, const std::string& context);
  // The handle's last result code and its diagnostic text.
  Error(LDAP* handle, const std::string& context);

  const std::string& Message() const { return message_; }
  const std::string& Context() const { return context_; }
  // In the portable numbering (81 server down, 91 connect error).
  int Code() const { return code_; }

 private:
  std::string message_;
  std::string context_;
  int code_ = 0;
};

// The handle's last result code (portable numbering) and diagnostic text.
int LastResultCode(LDAP* handle, std::string* diagnostic);

}  // namespace nim::ldap::CCLDAP
