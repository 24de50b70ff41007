/*
 * Formats messages printf style and passes the finished text to one process-wide handler, or to
 * standard error while none is installed. The three ConvertMessage forms meet in SendFormatted,
 * which drops disabled levels before formatting and then calls sendMsg. The handler is a shared
 * pointer, read and swapped under a mutex but run outside it.
 */
#include "protocol/messenger.h"

#include <cstdarg>
#include <cstdio>

#include "log/format.h"
#include "protocol/string_table.h"

namespace nim::protocol {

namespace {

void SendFormatted(int type, const char* format, va_list args) {
  if (!format || !nim::log::IsEnabled(type)) return;
  // A longer message is cut to its first 1023 characters.
  GetMessenger().sendMsg(type, nim::log::FormatLimitedV(format, args).c_str());
}

}  // namespace

Messenger::Messenger(const Messenger& other) : handler_(other.Handler()) {}

Messenger& Messenger::operator=(const Messenger& other) {
  if (this != &other) {
    // The other messenger's lock is taken and released before this one's, so two messengers
    // assigned to each other in two threads cannot deadlock.
    auto handler = other.Handler();
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(handler);
  }
  return *this;
}

std::shared_ptr<const MsgHandler> Messenger::Handler() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return handler_;
}

void Messenger::setMsgHandler(MsgHandler handler) {
  if (!handler) return;
  auto installed = std::make_shared<const MsgHandler>(std::move(handler));
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(installed);
}

bool Messenger::isReady() const { return Handler() != nullptr; }

void Messenger::sendMsg(int type, const char* text) const {
  const char* body = text ? text : "";
  // This local shared pointer keeps the handler alive during the call, even if setMsgHandler
  // replaces it meanwhile.
  if (const auto handler = Handler()) {
    (*handler)(type, body);
    return;
  }
  std::fprintf(stderr, "Console Message: %s\n", body);
}

Messenger& GetMessenger() {
  // Never destroyed: threads may still send while the process exits.
  static Messenger* const messenger = new Messenger();
  return *messenger;
}

void ConvertMessage(msg::MSG_TYPE type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SendFormatted(type, format, args);
  va_end(args);
}

void ConvertMessage(msg::MSG_TYPE type, int stringId, ...) {
  // Checked here as well as in SendFormatted, so a disabled level also saves the text lookup.
  if (!nim::log::IsEnabled(type)) return;
  const std::string format = _LS(stringId);
  va_list args;
  va_start(args, stringId);
  SendFormatted(type, format.c_str(), args);
  va_end(args);
}

void ConvertMessage(const char* format, ...) {
  va_list args;
  va_start(args, format);
  SendFormatted(msg::MSG_TRACE, format, args);
  va_end(args);
}

}  // namespace nim::protocol
