/*
 * Lets code without a server object log through the process's server, which both log functions
 * borrow by WithCurrentServer for the length of the call. The two context strings are shared state
 * behind one mutex. With no server, a formatted message is dropped, while plain text goes to
 * stderr instead.
 */
#include "server/process_log.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "log/level.h"
#include "server/corba_server.h"
#include "server/server_main.h"
#include "server/text_format.h"

namespace nim::server {
namespace {

std::mutex g_context_mutex;
std::string g_context1;  // guarded by g_context_mutex
std::string g_context2;  // guarded by g_context_mutex

}  // namespace

void SetLogContext(const std::string& context1, const std::string& context2) {
  std::lock_guard<std::mutex> lock(g_context_mutex);
  g_context1 = context1;
  g_context2 = context2;
}

std::string LogContext1() {
  std::lock_guard<std::mutex> lock(g_context_mutex);
  // The copy is made while the lock is held, so a later SetLogContext cannot change what the
  // caller received.
  return g_context1;
}

std::string LogContext2() {
  std::lock_guard<std::mutex> lock(g_context_mutex);
  return g_context2;
}

void LogServerMessage(int level, const char* format, ...) {
  // Testing the level first spares a disabled message the cost of formatting.
  if (format == nullptr || !nim::log::IsEnabled(level)) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatLimited(format, args);
  va_end(args);
  WithCurrentServer([&](CorbaServer& server) { server.Log(text, level); });
}

void LogServerText(int level, const char* text) {
  if (text == nullptr) return;
  // A message sent while no server exists (start-up, shutdown) still
  // reaches the operator.
  if (!WithCurrentServer([&](CorbaServer& server) { server.Log(std::string(text), level); })) {
    std::fprintf(stderr, "Console Message: %s\n", text);
  }
}

}  // namespace nim::server
