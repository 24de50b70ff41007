#pragma once
// The process-wide message sink. The library, the drivers and the programs
// report progress and problems through ConvertMessage; the host program
// installs a handler (a server hands messages to its log), and until it
// does, messages go to the standard error stream.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "log/level.h"

namespace nim::protocol {

// The message types are the log levels under the names the drivers use.
namespace msg {
using MSG_TYPE = nim::log::Level;
inline constexpr MSG_TYPE MSG_TRACE = nim::log::kTrace;
inline constexpr MSG_TYPE MSG_INFO = nim::log::kInformation;
inline constexpr MSG_TYPE MSG_WARNING = nim::log::kWarning;
inline constexpr MSG_TYPE MSG_ERROR = nim::log::kError;
}  // namespace msg

// Receives the message type as an integer and the finished text. It is
// called in the sending thread, from any thread, so it must be safe for
// concurrent calls; the text is never used as a format again.
using MsgHandler = std::function<void(int type, const char* text)>;

// Thread-safe: the handler is guarded by mutex_ and called outside it, so a
// handler may itself send messages.
class Messenger {
 public:
  Messenger() = default;
  Messenger(const Messenger& other);
  Messenger& operator=(const Messenger& other);

  // Installs the handler; a null handler is ignored and the previous one stays.
  void setMsgHandler(MsgHandler handler);
  bool isReady() const;
  void sendMsg(int type, const char* text) const;

 private:
  std::shared_ptr<const MsgHandler> Handler() const;

  mutable std::mutex mutex_;
  std::shared_ptr<const MsgHandler> handler_;  // null until one is installed
};

// The process's messenger, created on first use and kept until the process ends.
Messenger& GetMessenger();

// Formats with printf rules (cut to 1023 characters) and sends with the
// type. A null format, or a type below the lowest enabled level, sends
// nothing and formats nothing.
void ConvertMessage(msg::MSG_TYPE type, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Uses the text of a string id of any registered module as the format; an
// id without a text sends an empty message.
void ConvertMessage(msg::MSG_TYPE type, int stringId, ...);
// As the first form, with the type MSG_TRACE.
void ConvertMessage(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace nim::protocol
