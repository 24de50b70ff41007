#pragma once
// The exceptions of the trigger client library. Every failure of the library
// is thrown by value as one of these and caught by reference; callers read
// the public members (the console shows file, line, code and text).

#include <string>

namespace nim::trigger {

// Where a failure was raised: `file` names the library's unit ("windows" for
// the socket transport, "msg" for the protocol codec, "impTrigger" for the
// trigger and action objects).
struct Exception {
  Exception(const char* file, int line) : file(file), line(line) {}
  virtual ~Exception() = default;
  // Writes one line describing the failure to the standard error stream.
  virtual void print() const;

  const char* file;
  int line;
};

// A transport or framing failure: `error` is the socket error number, or 0
// when the failure is not a socket error.
struct IOException : Exception {
  IOException(const char* file, int line, int error, std::string text)
      : Exception(file, line), error(error), text(std::move(text)) {}
  void print() const override;

  int error;
  std::string text;
};

// The trigger agent refused a request: `code` is its status, `text` its
// error text.
struct TriggerDBException : Exception {
  TriggerDBException(const char* file, int line, int code, std::string text)
      : Exception(file, line), code(code), text(std::move(text)) {}
  void print() const override;

  int code;
  std::string text;
};

// A text that does not fit its field, or a failed allocation.
struct MemoryException : Exception {
  MemoryException(const char* file, int line) : Exception(file, line) {}
  void print() const override;
};

// Source-unit names carried in `Exception::file`.
namespace kwep_source {
inline constexpr const char kTransport[] = "windows";
inline constexpr const char kCodec[] = "msg";
inline constexpr const char kObjects[] = "impTrigger";
}  // namespace kwep_source

}  // namespace nim::trigger
