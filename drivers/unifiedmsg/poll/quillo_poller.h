#pragma once
// The poller of the messaging directory's two change sequence numbers. At
// each period (and at each poke) it reads the subscriber and class-of-service
// numbers and hands every number between the last one it handled and the
// current one to the driver, which reports the entry carrying it as a change.
//
// Threads: the poller's own thread (owned, joined by the destructor) and the
// poke listener's thread both call Poll; polls are serialised by poll_lock_,
// and a Poll that finds one running asks it for one more pass instead of
// waiting. The last handled numbers are touched only with poll_lock_ held.
// The poller's thread reads the starting numbers itself, so that a connect
// made under the driver lock can start it; a Poll before that reading is
// served by the thread once it is done. started_ is guarded by start_lock_.
// The changes on their way to the router are kept under flight_lock_,
// which is taken last; Taken comes from the host's threads.
// The settings are read-only after construction.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "thread/worker_thread.h"
#include "store/tsl_msg_store.h"

namespace nim::um {

// What the poller needs of the driver.
class PollTarget {
 public:
  virtual ~PollTarget() = default;
  // The entry at dn, read under the driver lock; false when it cannot be read.
  virtual bool ReadEntryLocked(const std::string& dn, TslMsgStore::ReadResult* out) = 0;
  // "SUCCESS" when the entry found was reported, "" when no entry matched,
  // anything else when the number must be tried again.
  virtual std::string OnObjectIntercepted(const std::string& filter, const std::string& base, const std::string& type) = 0;
};

struct PollerSettings {
  std::string period_text;  // QUILLOSYNC, in minutes
  std::string subscriber_sequence_dn;
  std::string cos_sequence_dn;
  std::string subscriber_root;
  std::string cos_root;
  // Where the last handled numbers survive a restart; empty keeps them in memory only.
  std::string sequence_file;
};

class QuilloPoller {
 public:
  static constexpr int kMaxSequence = 99999999;
  // A number that falls is a wrap only from within this distance of the
  // highest number to within it of 0; any other fall is a reset (a
  // directory restored or rebuilt), after which the poll resumes at the new
  // number, looking back this far for changes that carry the numbers
  // given anew.
  static constexpr int kWrapWindow = 10000;
  static constexpr int kResetLookBack = 100;
  static constexpr long long kMaxPeriodMinutes = 1000000;
  // Sleeps for the period; false when the poller is stopping.
  using Sleeper = std::function<bool(std::chrono::milliseconds)>;

  QuilloPoller(PollTarget& target, PollerSettings settings);
  // Stops the thread (a sleep is interrupted, a running poll ends between
  // numbers) and joins it.
  ~QuilloPoller();
  QuilloPoller(const QuilloPoller&) = delete;
  QuilloPoller& operator=(const QuilloPoller&) = delete;

  // Whether the period was accepted; a poller with an invalid period never polls.
  bool Valid() const { return period_ms_ > 0; }
  std::int64_t PeriodMs() const { return period_ms_; }
  // Starts the thread, which reads the starting numbers and then polls once
  // per period; false when the period is invalid. Tests replace the sleeper.
  bool Start(Sleeper sleeper = nullptr);
  // Waits until the thread has read the starting numbers; false when the
  // wait ran out first (or the poller was never started).
  bool WaitUntilStarted(std::chrono::milliseconds wait);

  // One poll, or, when one is running, one more pass of it. True.
  bool Poll();
  // The number the entry holds in the attribute; -1 when it cannot be read
  // or is not a decimal number in 0..99,999,999.
  int ReadSequence(const std::string& dn, const std::string& attribute);
  bool OnSubscriberChange(int n);
  bool OnCosChange(int n);

  int LastSubscriber();
  int LastCos();
  // A change the driver read for the number the filter names goes to the
  // host now (Sending, called while the poller hands that number), or the
  // router took it, or it never left (Taken). The saved numbers stay below
  // every change still on its way, so that a process ended before the
  // router took it reads it again; the numbers in memory go on.
  void Sending(const std::string& filter);
  void Taken(const std::string& filter);
  // The numbers SaveNumbers writes: the last handled ones, or each kind's
  // earliest change still on its way minus 1.
  int SavedSubscriber();
  int SavedCos();
  void RequestStop() { thread_.RequestStop(); }
  // Stops polling: joins the thread and waits for a pass running in any
  // other thread to end between numbers. After it no Poll reaches the
  // target, so the target may go.
  void Stop();

 private:
  struct Kind {
    const char* name;       // the change node's type
    const char* attribute;  // the sequence attribute
  };
  void ReadStartingNumbers();
  void PollOnce();
  // Handles first..last in rising order; on a failure sets *current to the
  // failed number minus 1 and answers false.
  bool Pass(bool subscriber, int first, int last, int* current);
  bool Handle(bool subscriber, int n);
  void LoadNumbers();
  void SaveNumbers();
  // Guarded by poll_lock_ (last_*) and flight_lock_.
  int SavedNumber(bool subscriber, int last);

  // A number handed to the driver, with the changes of it on their way.
  struct Flight {
    bool subscriber = true;
    int number = 0;
    int count = 0;              // changes handed over and not yet taken
    bool handing = false;       // the poller is handing the number now
    std::uint64_t order = 0;    // when it was first handed
  };

  PollTarget& target_;
  const PollerSettings settings_;
  std::int64_t period_ms_ = 0;

  std::mutex poll_lock_;
  int last_subscriber_ = -1;  // guarded by poll_lock_
  int last_cos_ = -1;         // guarded by poll_lock_
  std::atomic<bool> poll_requested_{false};
  // Taken last of the poller's locks (the host's thread tells Taken with none held).
  std::mutex flight_lock_;
  std::map<std::string, Flight> flights_;  // guarded by flight_lock_, by filter
  std::uint64_t next_order_ = 0;           // guarded by flight_lock_
  std::mutex start_lock_;
  std::condition_variable started_wake_;
  bool started_ = false;  // guarded by start_lock_
  nim::thread::WorkerThread thread_;
};

}  // namespace nim::um
