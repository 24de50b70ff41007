#pragma once
// The server log: every line is stamped, echoed on the console, written to
// the log file by a writer thread and, for warnings and errors, forwarded to
// the monitor service.

#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>
#include <vizideru.hh>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "log/level.h"
#include "server/log_file.h"
#include "thread/worker_thread.h"

namespace nim::server {

// The levels of a log line under the server's names; a level outside 0..3
// is tagged as an error.
using LogLevel = nim::log::Level;
using nim::log::kError;
using nim::log::kInformation;
using nim::log::kTrace;
using nim::log::kWarning;

class MonitorForwarder;

// Locks, in the order they may be taken: file_mutex_ (the log file, and the
// order in which queued lines reach it), then queue_mutex_ (queue_, and the writer's stop request).
// Loggers take queue_mutex_ only to append; the file is written outside it.
// monitor_mutex_ guards forwarder_ and forwarding_.
class ServerLog {
 public:
  // Lines are echoed on `console` (the error console in a server).
  explicit ServerLog(std::FILE* console = stderr);
  // Writes every queued line and stops the writer thread.
  virtual ~ServerLog();
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  // Parses a log option ("file[:capKB[.percent]]") and opens its file; null
  // closes the file. An empty option names no file and nothing is written.
  void SetLogOption(const char* option);
  // Lines below this level stay out of the file (1, 2 or 3; else 0).
  void SetLowestFileLevel(int level);
  int lowest_file_level() const { return lowest_file_level_; }
  // Writes each line on the calling thread instead of the writer thread.
  void SetSynchronous();
  bool synchronous() const { return synchronous_; }

  void SetMonitorForwarding(bool on);
  bool monitor_forwarding() const;
  // Resolves "Monitor" in the context and forwards warnings and errors to
  // it. An exception of the lookup itself reaches the caller; a nil context
  // or an object that is not a monitor turns forwarding off and answers
  // false.
  bool AttachMonitor(CosNaming::NamingContext_ptr context);
  // Forwards warnings and errors to this monitor; nil turns forwarding off.
  bool AttachMonitor(vizideru::monitor_ptr monitor);
  // Sends what is still waiting and lets the monitor reference go; called
  // before the ORB is destroyed.
  void DetachMonitor();

  // Logs text + "|" + context1 + "|" + context2 + "|TID:" + thread id.
  void Log(const std::string& text, int level, const std::string& context1,
           const std::string& context2);
  // Stamps the text with the level tag, date and time, and sends it on.
  void Write(const std::string& text, int level);
  // Writes every line logged so far to the file, and waits a short while
  // for the monitor to take what is waiting for it. Called before the
  // process exits.
  void Flush();

  static const char* GetLevelTag(int level);

 private:
  void WriterThread();
  // Writes the queued lines in order; file_mutex_ must be held.
  void DrainQueueLocked();
  void Echo(const std::string& line);

  std::FILE* console_;
  std::atomic<int> lowest_file_level_{0};
  std::atomic<bool> synchronous_{false};
  std::atomic<bool> file_enabled_{false};

  std::mutex file_mutex_;
  std::unique_ptr<LogFile> file_;

  std::mutex queue_mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;

  mutable std::mutex monitor_mutex_;
  bool forwarding_ = false;
  std::unique_ptr<MonitorForwarder> forwarder_;

  // Sleeps on queue_mutex_ and wake_, which its stop request wakes.
  nim::thread::WorkerThread writer_{queue_mutex_, wake_};
};

// The calling thread's id as the log shows it.
unsigned long LogThreadId();

}  // namespace nim::server
