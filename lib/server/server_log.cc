/*
 * Turns each message into one stamped line and sends it to the console, the monitor and the log
 * file. Write does the first two on the calling thread, then either queues the line for
 * WriterThread or, in synchronous mode, writes it to the file itself. Every path to the file goes
 * through DrainQueueLocked under file_mutex_, which keeps queued lines in order.
 */
#include "server/server_log.h"


#include <chrono>
#include <ctime>

#include "orb/naming.h"
#include "process/thread_id.h"
#include "server/log_option.h"
#include "server/monitor_forwarder.h"

namespace nim::server {
namespace {

const char* const kLevelTags[] = {"-T:", "-I:", "-W:", "-E:"};

// How long an exiting process waits for the monitor to take its last lines.
constexpr std::chrono::milliseconds kMonitorFlushWait(2000);

// Local time as month/day/year-time: 5 March 2024, 14:07:09 gives "03/05/24-14:07:09". localtime_r
// fills a local struct, so threads can stamp lines at the same moment.
std::string Stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d/%02d/%02d-%02d:%02d:%02d", local.tm_mon + 1,
                local.tm_mday, local.tm_year % 100, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

}  // namespace

unsigned long LogThreadId() { return nim::process::CurrentThreadId(); }

const char* ServerLog::GetLevelTag(int level) {
  // The cast turns a negative level into a huge number, so one comparison covers both ends: -1
  // becomes 4294967295, which exceeds 3 and selects "-E:".
  const unsigned index = static_cast<unsigned>(level);
  return kLevelTags[index > 3u ? 3u : index];
}

ServerLog::ServerLog(std::FILE* console) : console_(console) {
  // Started in the constructor body, once all the members the thread uses have been built.
  writer_.Start([this] { WriterThread(); });
}

ServerLog::~ServerLog() {
  DetachMonitor();
  // The writer must be joined before file_ is closed; the drain below then picks up anything still
  // queued.
  writer_.StopAndJoin();
  std::lock_guard<std::mutex> file_lock(file_mutex_);
  DrainQueueLocked();
  file_.reset();
}

void ServerLog::SetLogOption(const char* option) {
  std::lock_guard<std::mutex> file_lock(file_mutex_);
  // Lines already queued belong to the old file, so they are written before it is closed.
  DrainQueueLocked();
  file_.reset();
  file_enabled_ = false;
  if (option == nullptr) return;
  const LogOption parsed = ParseLogOption(option);
  file_ = std::make_unique<LogFile>(parsed.file_name, parsed.cap_kb, parsed.percent);
  // Set only after the file is open; while it is false, Write queues nothing, so no lines pile up
  // without a file.
  file_enabled_ = true;
}

void ServerLog::SetLowestFileLevel(int level) {
  lowest_file_level_ = (level >= 1 && level <= 3) ? level : 0;
}

void ServerLog::SetSynchronous() { synchronous_ = true; }

void ServerLog::SetMonitorForwarding(bool on) {
  std::lock_guard<std::mutex> lock(monitor_mutex_);
  forwarding_ = on;
}

bool ServerLog::monitor_forwarding() const {
  std::lock_guard<std::mutex> lock(monitor_mutex_);
  return forwarding_;
}

bool ServerLog::AttachMonitor(CosNaming::NamingContext_ptr context) {
  if (CORBA::is_nil(context)) return AttachMonitor(vizideru::monitor::_nil());
  CORBA::Object_var obj = orb::ResolveName(context, "Monitor");
  vizideru::monitor_var monitor;
  try {
    monitor = vizideru::monitor::_narrow(obj);
  } catch (const CORBA::Exception&) {
    monitor = vizideru::monitor::_nil();
  }
  return AttachMonitor(monitor.in());
}

// A non-nil monitor replaces the forwarder but leaves forwarding_ as it was, so lines go out only
// if SetMonitorForwarding(true) is in force as well. Nil removes the forwarder and clears the
// flag.
bool ServerLog::AttachMonitor(vizideru::monitor_ptr monitor) {
  std::unique_ptr<MonitorForwarder> previous;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    previous = std::move(forwarder_);
    if (CORBA::is_nil(monitor)) {
      forwarding_ = false;
    } else {
      forwarder_ = std::make_unique<MonitorForwarder>(monitor, console_);
    }
  }
  // Destroyed after the lock is released, for the same reason as in DetachMonitor.
  previous.reset();
  if (CORBA::is_nil(monitor)) return false;
  std::fputs("monitor attached to server.\n", console_);
  return true;
}

void ServerLog::DetachMonitor() {
  std::unique_ptr<MonitorForwarder> forwarder;
  {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    forwarder = std::move(forwarder_);
  }
  // Joined outside the lock, so that loggers are not held up meanwhile.
  forwarder.reset();
}

void ServerLog::Log(const std::string& text, int level, const std::string& context1,
                    const std::string& context2) {
  Write(text + "|" + context1 + "|" + context2 + "|TID:" + std::to_string(LogThreadId()), level);
}

void ServerLog::Echo(const std::string& line) {
  // One call per line, so that lines of several threads do not interleave.
  std::string out = line;
  out += '\n';
  std::fwrite(out.data(), 1, out.size(), console_);
}

void ServerLog::Write(const std::string& text, int level) {
  const std::string line = std::string(GetLevelTag(level)) + Stamp() + " " + text;
  Echo(line);
  if (level == kWarning || level == kError) {
    std::lock_guard<std::mutex> lock(monitor_mutex_);
    if (forwarding_ && forwarder_) forwarder_->Send(line);
  }
  // The level limit affects the file alone: with a lowest level of 2, a level 1 line has already
  // reached the console but stops here.
  if (level < lowest_file_level_ || !file_enabled_) return;
  if (synchronous_) {
    std::lock_guard<std::mutex> file_lock(file_mutex_);
    // Lines queued before the switch to synchronous mode go first, so the file keeps their order.
    DrainQueueLocked();
    if (file_) {
      file_->Write(line);
      file_->Flush();
    }
    return;
  }
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    queue_.push_back(line);
  }
  wake_.notify_one();
}

void ServerLog::DrainQueueLocked() {
  std::deque<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(queue_mutex_);
    // Swapping takes the whole batch at once, so loggers wait for the swap and not for the disk.
    lines.swap(queue_);
  }
  // With no file open, the lines just taken are dropped.
  if (!file_) return;
  for (const auto& line : lines) file_->Write(line);
  file_->Flush();
}

void ServerLog::Flush() {
  {
    // This scope frees the file before the wait for the monitor, so the writer thread is not held
    // up by it.
    std::lock_guard<std::mutex> file_lock(file_mutex_);
    DrainQueueLocked();
  }
  std::lock_guard<std::mutex> lock(monitor_mutex_);
  if (forwarder_) forwarder_->WaitIdle(kMonitorFlushWait);
}

void ServerLog::WriterThread() {
  while (true) {
    {
      std::unique_lock<std::mutex> lock(queue_mutex_);
      wake_.wait(lock, [&] { return writer_.StopRequested() || !queue_.empty(); });
      // A stop request counts only once the queue is empty. The queue lock ends with this scope
      // because file_mutex_ must be taken first; holding both the other way round could deadlock
      // with a drain on another thread.
      if (queue_.empty() && writer_.StopRequested()) return;
    }
    std::lock_guard<std::mutex> file_lock(file_mutex_);
    DrainQueueLocked();
  }
}

}  // namespace nim::server
