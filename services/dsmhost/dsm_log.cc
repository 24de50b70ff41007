/*
 * Turns formats, text ids and change descriptors into text and hands it to LogText, which picks
 * the installed sink or else the current server's log. The logging functions test the level before
 * they format, so a disabled level costs little. The category mask is separate state: no function
 * here consults it when writing, so it takes effect only where a caller tests IsLogCategoryOn.
 */
#include "dsmhost/dsm_log.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <mutex>

#include "dsmhost/dsm_messages.h"
#include "log/format.h"
#include "protocol/context.h"
#include "server/corba_server.h"
#include "server/server_main.h"

using nim::protocol::CContext;
using nim::protocol::kContextSeparator;

namespace nim::dsmhost {
namespace {

std::atomic<int32_t> g_mask{-1};

std::mutex g_sink_mutex;
std::shared_ptr<const LogSink> g_sink;  // guarded by g_sink_mutex; null: server log

// Returns a shared copy so that the sink runs without the mutex: it may log or call SetLogSink
// itself without deadlock, and a sink just replaced stays alive until its running calls return.
std::shared_ptr<const LogSink> CurrentSink() {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  return g_sink;
}

// The limit grows with the format, so a long format is never the reason a
// line is cut.
std::string FormatWithLimit(const char* format, va_list args) {
  return nim::log::FormatLimitedV(format, args, std::strlen(format) + 511);
}

}  // namespace

void SetLogCategoryMask(int32_t mask) { g_mask.store(mask); }

int32_t LogCategoryMask() { return g_mask.load(); }

// One shared bit is enough: mask 5 with bits 6 gives 4, so true. Zero bits give false even under
// the mask -1.
bool IsLogCategoryOn(int32_t bits) { return (g_mask.load() & bits) != 0; }

void SetLogSink(LogSink sink) {
  std::lock_guard<std::mutex> lock(g_sink_mutex);
  // An empty function is stored as a null pointer, because LogText tests the pointer and not the
  // function inside it.
  g_sink = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

void LogText(log::Level level, const std::string& text) {
  if (!log::IsEnabled(level)) return;
  if (auto sink = CurrentSink()) {
    (*sink)(level, text);
    return;
  }
  nim::server::WithCurrentServer([&](nim::server::CorbaServer& server) { server.Log(text, level); });
}

void LogMessage(log::Level level, const char* format, ...) {
  if (format == nullptr || !log::IsEnabled(level)) return;
  va_list args;
  va_start(args, format);
  const std::string text = FormatWithLimit(format, args);
  va_end(args);
  LogText(level, text);
}

void LogId(log::Level level, int id, ...) {
  if (!log::IsEnabled(level)) return;
  const std::string format = DsmText(id);
  va_list args;
  va_start(args, id);
  const std::string text = FormatWithLimit(format.c_str(), args);
  va_end(args);
  LogText(level, text);
}

void LogIdWith(log::Level level, int id, const std::function<std::string()>& argument) {
  if (!log::IsEnabled(level)) return;
  // The temporary string lives until LogId returns, so the pointer stays valid while it is
  // formatted.
  LogId(level, id, argument().c_str());
}

std::string FormatId(int id, ...) {
  const std::string format = DsmText(id);
  va_list args;
  va_start(args, id);
  std::string text = FormatWithLimit(format.c_str(), args);
  va_end(args);
  return text;
}

void WriteCDToLog(const Nim::ChangeDescriptor& cd, const char* title) {
  if (!log::IsEnabled(log::kTrace)) return;
  // Parsed only after the level test; an absent _tid or _qid is shown as -1.
  const CContext context(static_cast<const char*>(cd.trans_context), kContextSeparator);
  const std::string stars(30, '*');
  std::string text = title != nullptr ? title : "";
  text += "\r\n" + stars + " [cd.trans_id=" + std::to_string(cd.transID) +
          "; _tid=" + context.Get("_tid", "-1") + " (_qid=" + context.Get("_qid", "-1") + ")]\r\n";
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) {
    text += "\t";
    text += static_cast<const char*>(cd.valStrings[i]);
    text += "\r\n";
  }
  text += stars;
  LogText(log::kTrace, text);
}

std::string DescribeException(const CORBA::Exception& ex) {
  return nim::server::CorbaServer::DescribeException(ex);
}

}  // namespace nim::dsmhost
