#pragma once
// The voice-mail driver's event listener: a messaging session of its own
// registers the context's event socket for administration events, a thread
// polls that socket, merges the events of one mailbox, drops the changes
// the driver itself made (recognised by AppTag) and queues one
// notification per remaining change; the queue's worker reads the changed
// subscriber through the driver's connector and hands it to the host.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "driver/vomax_connector.h"
#include "framework/ds_listener.h"
#include "framework/notification_queue.h"

namespace nim::voicemail {

// Event types and kinds of the event datagram.
enum : int { kMailboxEvent = 1, kAdministrationEvent = 2 };
enum : int { kMailboxAdministration = 1, kCosAdministration = 2 };
// Change types of a mailbox administration event; any other is a change.
enum : int { kNewMailbox = 1, kMailboxRemoved = 2 };

// How often a notification is tried in all (the first time and three
// retries) before it is given up: its change is then reported lost, as
// dropped events are, so that the host's full synchronisation brings it.
constexpr int kNotificationAttempts = 4;

// One change waiting for its notification: empty when extension is.
// heard: when a check last found nothing waiting before its event came,
// a time its change may be dated from.
struct PendingEvent {
  std::string extension;
  int change_type = 0;
  int32_t subscriber_id = 0;
  std::chrono::system_clock::time_point heard{};
};

// Tells the host that the subscribers' changes since `since` may be lost:
// it marks them out of step and synchronises them in full itself. Used for
// events the socket dropped and for a notification given up.
void ReportLostChanges(nim::dsdriver::DSDriverBase* driver, std::chrono::system_clock::time_point since);

// control_lock_ serialises Attach, Detach and Listen, which alone start,
// stop and join the listener thread and touch the queue pointer; while the
// thread runs, only it uses the listener's session and context. wake_lock_
// guards the sleeps the listening flag cuts short.
class VomaxListener : public nim::dsdriver::DSListener, public VomaxConnector {
 public:
  // Reads the connector keys and "RegistrationTimeout", "PollTimeout",
  // "LatencyTimeout", "TrustedServerName", "TrustedServerLogin" and
  // "TrustedServerPwd" of the section. retryPause: the pause before a
  // failed notification is tried again.
  VomaxListener(nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config, const std::string& section,
                std::chrono::milliseconds retryPause = std::chrono::milliseconds(500));
  ~VomaxListener() override;

  bool Attach(bool listen) override;
  // Stops and joins the thread, closes the session and releases the queue.
  bool Detach() override;
  // Off stops the thread and waits for it to end.
  bool Listen(bool on) override;
  nim::protocol::DSProtocolResult ExecCommand(const char* command, nim::protocol::CContext& context) override;
  // 1 listening, 4 connected, 0 otherwise.
  int GetState() override;
  int GetError() override { return 0; }

  uint32_t RegistrationTimeout() const { return registration_timeout_ms_; }
  uint32_t PollTimeout() const { return poll_timeout_ms_; }
  uint32_t LatencyTimeout() const { return latency_timeout_ms_; }
  // Whether a listener thread runs now.
  bool ThreadRunning() const { return thread_running_; }

 private:
  bool ConnectSession();
  bool ListenLocked(bool on);
  void StopThreadLocked();
  void ReleaseQueueLocked();
  void Run();
  // Registers the context's socket for administration events (flag 4) and,
  // with a trusted-server login, for mailbox events (flag 0); false after
  // reporting why it could not.
  bool Register();
  // The renewal (2, 3) or closing (1, 5) requests on a live session: the
  // session is reopened when it was lost, and a reopened session registers
  // anew instead of renewing. Failures are warnings.
  void SendRegistration(int mailboxFlag, int adminFlag);
  // Connects the session, closing and opening it again when a login on
  // the old connection fails.
  bool Reopen();
  // One waiting event; false when none is (a failure other than "nothing
  // waiting" is warned of).
  bool Poll(FenlibEventRecord* event);
  // The event socket dropped events: the changes they carried are known
  // to nobody, so the host is told that the subscribers are out of step
  // since the last check that missed nothing, and its next
  // synchronisation of them is a full one.
  void ReportLostEvents();
  void HandleEvent(const FenlibEventRecord& event, bool* handled);
  void Coalesce(const PendingEvent& event);
  void Queue(const PendingEvent& event);
  // Sleeps, or less when the listening flag is cleared.
  void Pause(uint32_t ms);

  nim::dsdriver::DSDriverBase* driver_;
  std::chrono::milliseconds retry_pause_;
  uint32_t registration_timeout_ms_ = 43200000;
  uint32_t poll_timeout_ms_ = 2000;
  uint32_t latency_timeout_ms_ = 500;
  std::string trusted_server_name_;
  std::string trusted_server_login_;
  std::string trusted_server_pwd_;

  std::mutex control_lock_;
  std::atomic<bool> listening_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> thread_running_{false};
  std::thread thread_;
  nim::dsdriver::NotificationQueue* queue_ = nullptr;

  std::mutex wake_lock_;
  std::condition_variable wake_;

  // The listener thread's own state.
  PendingEvent pending_;
  int listen_session_ = -1;
  // When a check last found the socket had dropped nothing.
  std::chrono::system_clock::time_point heard_all_until_;
  // When a check last found no event waiting.
  std::chrono::system_clock::time_point nothing_waiting_at_;
};

}  // namespace nim::voicemail
