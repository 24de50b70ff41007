/*
 * Turns each logging call into one text line and hands it to whichever of the two channels is
 * open. The line functions replace null strings and add the thread id, then Emit takes the lock,
 * formats the text and writes the same characters to the file and the mailslot. ConfigureApiLog
 * has to store settings before an open call can have an effect, because with the empty defaults
 * both open calls return at once. The lock is not recursive, so code that holds it works on the
 * state directly and must not call the public functions.
 */
#include "messaging/api_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "mailslot/mailslot.h"
#include "messaging/build_switch.h"
#include "process/thread_id.h"

namespace nim::fennor {

namespace {

constexpr long kDefaultLineLimit = 5000;

// The log's state, all of it guarded by `lock`, which is held while a line
// is written so that lines of different threads never mix.
struct ApiLogState {
  std::mutex lock;
  ApiLogSettings settings;
  // Built by the first api_log_open after a configuration; the prefix "log/api" gives log/api1.txt
  // and log/api2.txt.
  std::string names[2];
  bool configured_files = false;
  // Index into names of the file that the next OpenNextFile call takes; while a file is open it
  // points at the other one.
  int next_file = 0;
  std::FILE* file = nullptr;
  long lines_in_file = 0;
  long line_limit = kDefaultLineLimit;
  mailslot::MailslotWriter mailslot;
  long formatted = 0;
};

ApiLogState& State() {
  static ApiLogState state;
  return state;
}

// strtol stops at the first character that is no digit, so "250x" gives 250, while "x250", "0" and
// "-3" give the default.
long LineLimit(const std::string& text) {
  if (text.empty()) return kDefaultLineLimit;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (end == text.c_str() || value <= 0) return kDefaultLineLimit;
  return value;
}

// Called with the lock held.
void OpenNextFile(ApiLogState& s) {
  if (s.file != nullptr) std::fclose(s.file);
  const std::string& name = s.names[s.next_file];
  // The turn passes before fopen is tried: if opening fails, file is null and the next
  // api_log_open tries the other name.
  s.next_file = 1 - s.next_file;
  s.file = std::fopen(name.c_str(), "w");
  s.lines_in_file = 0;
}

bool Active(const ApiLogState& s) { return s.file != nullptr || s.mailslot.IsOpen(); }

void Emit(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Formats and writes one line to the open channels.
void Emit(const char* format, ...) {
  ApiLogState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  // Tested under the lock even if the caller has asked api_log_is_active, since a channel may have
  // closed in between.
  if (!Active(s)) return;
  va_list args;
  va_start(args, format);
  // The measuring pass uses up its va_list, so it gets a copy and the original is kept for the
  // pass that writes.
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) {
    va_end(args);
    return;
  }
  // One byte more than the length, for the terminator that vsnprintf writes; the resize below
  // drops it again.
  std::string line(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(line.data(), line.size(), format, args);
  va_end(args);
  line.resize(static_cast<size_t>(length));
  ++s.formatted;
  if (s.file != nullptr) {
    std::fputs(line.c_str(), s.file);
    std::fflush(s.file);
    // Counts calls, not newlines: a text with line breaks inside it still adds one.
    ++s.lines_in_file;
  }
  if (s.mailslot.IsOpen()) s.mailslot.Write(line.data(), line.size());
}

unsigned Tid() { return static_cast<unsigned>(process::CurrentThreadId()); }

const char* OrNull(const char* text) { return text == nullptr ? "NULL" : text; }

}  // namespace

void ConfigureApiLog(const ApiLogSettings& settings) {
  ApiLogState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.file != nullptr) std::fclose(s.file);
  s.file = nullptr;
  s.mailslot.Close();
  s.settings = settings;
  // Makes the next api_log_open rebuild the names from the new prefix and start again with file 1.
  s.configured_files = false;
}

void api_log_open() {
  ApiLogState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.file != nullptr) return;
  if (s.settings.logfile_prefix.empty()) return;
  if (!s.configured_files) {
    s.names[0] = s.settings.logfile_prefix + "1.txt";
    s.names[1] = s.settings.logfile_prefix + "2.txt";
    s.next_file = 0;
    s.configured_files = true;
  }
  s.line_limit = LineLimit(s.settings.logfile_maxlines);
  OpenNextFile(s);
}

void api_log_open_mailslot() {
  ApiLogState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.mailslot.IsOpen() || s.settings.mailslot_path.empty()) return;
  // The trace build holds the mailslot alone: no other writer while it is
  // open, and no open while another writer holds it.
  s.mailslot.OpenExisting(s.settings.mailslot_path,
                          kTraceBuild ? mailslot::WriterSharing::kExclusive : mailslot::WriterSharing::kShared);
}

bool api_log_is_active() {
  ApiLogState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  return Active(s);
}

void api_log_text(int line, const char* source, const char* text) {
  Emit("%8u %3d %s:\t%s TID=0x%x\n", 0u, line, OrNull(source), OrNull(text), Tid());
}

void api_log_int(int line, const char* source, const char* text, int value) {
  // The value is shown in decimal and as its unsigned bits, so -1 appears as -1(0xffffffff).
  Emit("%8u %3d %s:\t%s %d(0x%x) TID=0x%x\n", 0u, line, OrNull(source), OrNull(text), value,
       static_cast<unsigned>(value), Tid());
}

void api_log_int2(int line, const char* source, const char* text, int first, int second) {
  Emit("%8u %3d %s:\t%s %d(0x%x) %d(0x%x) TID=0x%x\n", 0u, line, OrNull(source), OrNull(text), first,
       static_cast<unsigned>(first), second, static_cast<unsigned>(second), Tid());
}

void api_log_str(int line, const char* source, const char* text, const char* value) {
  Emit("%8u %3d %s:\t%s %s TID=0x%x\n", 0u, line, OrNull(source), OrNull(text), OrNull(value), Tid());
}

void api_log_ulong(int line, const char* source, const char* text, unsigned long value) {
  Emit("%8u %3d %s:\t%s %lu(0x%lx) TID=0x%x\n", 0u, line, OrNull(source), OrNull(text), value, value, Tid());
}

void api_log_printf(int line, const char* source_file, const char* format, ...) {
  if (!api_log_is_active()) return;
  // Two blanks, up to 1024 characters and the terminator; longer text is cut.
  char text[1024 + 3] = {' ', ' '};
  va_list args;
  va_start(args, format);
  std::vsnprintf(text + 2, 1025, format, args);
  va_end(args);
  std::string source = OrNull(source_file);
  const size_t slash = source.find_last_of("/\\");
  if (slash != std::string::npos) source = source.substr(slash + 1);
  // Cuts at the first dot, not the last: "src/connect.win.cc" is logged as "connect".
  const size_t dot = source.find('.');
  if (dot != std::string::npos) source = source.substr(0, dot);
  api_log_text(line, source.c_str(), text);
}

void api_log_rotate() {
  ApiLogState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  // The limit is tested only here, so a file can pass it: at 4998 lines, an operation that writes
  // 5 more ends at 5003 and then switches files.
  if (s.file != nullptr && s.lines_in_file >= s.line_limit) OpenNextFile(s);
}

long ApiLogFormattedLines() {
  ApiLogState& s = State();
  std::lock_guard<std::mutex> hold(s.lock);
  return s.formatted;
}

}  // namespace nim::fennor
