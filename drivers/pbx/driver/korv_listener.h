#pragma once
// The PBX driver's change listener: a switch session of its own that runs
// the switch's notification history stream ("cnotify history") and turns
// each record that arrives into a queued job for the object handler of the
// record's type. A heartbeat thread ends the stream when the switch stays
// silent too long; the end, a lost session or the silence reach the DSM
// host as the agent closing.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "driver/korv_history_record.h"
#include "framework/ds_listener.h"
#include "framework/notification_queue.h"
#include "framework/reply_sink.h"
#include "session/korv_connector.h"
#include "thread/worker_thread.h"

namespace nim::pbx {

constexpr const char* kNotifyCommand = "cnotify history\rf3\t5\t6\t7\t8\t2\rt\r";

// Agent commands of the host. The first answers, in "_heldSince" and
// "_heldCount", the stamp of the oldest change taken from the switch and
// not yet passed on, and how many wait (DS_IGNORED: none). The second
// reads the switch's history from the stamp in "_heldSince" again, for the
// changes an earlier run held when it ended.
constexpr const char* kHeldChangesCommand = "HELD_CHANGES";
constexpr const char* kReadChangesCommand = "READ_HELD_CHANGES";

struct KorvListenerTimings {
  KorvTimings session;
  // The pause before a notification whose processing failed is tried again.
  std::chrono::milliseconds retry_pause{500};
  // How many notifications wait at most (while the command session is down
  // they all wait); beyond it the switch's history is read again later.
  size_t queue_limit = 10000;
  // After a history re-read failed its attempts: the pause before it is
  // tried again, doubled after each further failure up to the most.
  std::chrono::milliseconds reread_pause{1000};
  std::chrono::milliseconds reread_pause_max{60000};
};

// How often a notification whose processing fails is tried in all.
constexpr int kNotificationAttempts = 3;

// control_lock_ serialises what changes the session (attach, detach,
// listen, stop) and guards the heartbeat thread; state_lock_ guards the
// flags, the generation, the last date and the queue pointer and is
// never held across a session call, because the stream walk takes it under
// the session's own lock. Stops requested by the receive and heartbeat
// threads run on the stopper thread, so neither waits for the host while
// the session's lock is held.
class KorvListener : public nim::dsdriver::DSListener, public nim::dsdriver::ReplySink, public KorvConnector {
 public:
  KorvListener(nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config, const std::string& section,
               const KorvListenerTimings& timings = KorvListenerTimings());
  ~KorvListener() override;

  bool Attach(bool on) override;
  bool Detach() override;
  bool Listen(bool on) override;
  nim::protocol::DSProtocolResult ExecCommand(const char* command, nim::protocol::CContext& context) override;
  // 1 listening, 4 paused or attached but not listening, 0 otherwise.
  int GetState() override;
  int GetError() override { return 0; }
  size_t OnReply(const char* text, size_t length, bool& done) override;

  int HeartBeatTimeout() const { return heartbeat_timeout_ms_; }
  std::string LastDate();

  // What found the queue full: read again from the switch's history.
  struct Resync;
  // The pending request, taken by the item that reads it; null when none.
  std::unique_ptr<Resync> TakeResync();
  // A change taken from the stream (or a re-read of the history from the
  // stamp) waits from now until Settled with the same stamp.
  void Holding(const std::string& stamp);
  // passedOn: the change was handed to the host (or given up with an error
  // line); otherwise it is still held (the driver stops).
  void Settled(const std::string& stamp, bool passedOn);
  // Tells the host, once until nothing is held any more, the stamp of the
  // oldest change held, so that it survives the process.
  void ReportHeld();
  // The re-read of an earlier run's changes has ended, passed on or dropped.
  void EarlierRunEnded();
  // The first minute this stream reported a change in, and how many of
  // that minute it reported; empty when none yet.
  std::pair<std::string, int> StreamStart();
  const KorvListenerTimings& Timings() const { return timings_; }
  // The type names the driver serves.
  std::set<std::string> ServedTypes();
  // Whether the queued changes wait for the next attach (no queue yet:
  // nothing waits).
  bool QueueHeld();

 private:
  enum class StopKind { kKeepSession, kDisconnect };

  bool ConnectSession();
  // Takes one record line (without its line end).
  void ProcessRecord(const std::string& line);
  // Queues a stop of the stream of this generation for the stopper thread.
  void RequestStop(StopKind kind, unsigned generation);
  void Stop(StopKind kind);
  void Heartbeat(unsigned generation);
  void RunStopper();
  // Releases the queue with its worker stopped; called without lock_.
  void ReleaseQueue();
  // Queues the record's notification; a full queue adds it to the pending
  // re-read of the history instead. Called with state_lock_ held.
  void QueueRecord(const KorvHistoryRecord& record, const std::pair<std::string, int>& position);
  // The record's place in the switch's history: its minute and its number
  // among the changes of that minute. Called with state_lock_ held.
  std::pair<std::string, int> TakePosition(const KorvHistoryRecord& record);

  nim::dsdriver::DSDriverBase* driver_;
  const KorvListenerTimings timings_;
  int heartbeat_timeout_ms_ = 120000;
  bool ssh_ = false;

  std::mutex control_lock_;
  std::mutex state_lock_;
  std::condition_variable beat_;
  bool listening_ = false;
  bool attached_ = false;
  bool paused_ = false;
  bool beat_seen_ = false;
  unsigned generation_ = 0;
  std::string last_date_;
  nim::dsdriver::NotificationQueue* queue_ = nullptr;
  std::unique_ptr<Resync> resync_;
  // The minute of the last change record and how many of that minute came.
  std::string minute_;
  int minute_count_ = 0;
  // The first minute of the running stream and its count (StreamStart).
  std::string stream_minute_;
  int stream_minute_count_ = 0;
  // The stamps of the changes taken from the stream and not yet passed on
  // (or given up): the oldest is where a later run must read the history
  // from when this one ends with them.
  std::mutex holding_lock_;  // innermost: taken where items are made and deleted
  std::multiset<std::string> holding_;
  // Whether the host keeps a mark for what is held (reported, or handed
  // over by the host): cleared, with a report, once nothing is held.
  bool held_reported_ = false;
  // Whether a re-read of an earlier run's changes is queued or under way.
  bool earlier_run_pending_ = false;
  std::unique_ptr<nim::thread::WorkerThread> heartbeat_;

  // The stopper's requests: guarded by stop_lock_.
  std::mutex stop_lock_;
  std::condition_variable stop_wake_;
  bool stop_pending_ = false;
  StopKind stop_kind_ = StopKind::kKeepSession;
  unsigned stop_generation_ = 0;
  nim::thread::WorkerThread stopper_{stop_lock_, stop_wake_};
};

}  // namespace nim::pbx
