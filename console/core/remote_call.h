#pragma once
// The remote calls a click makes run through RemoteCall: on a thread of
// their own, while the window's thread waits in the process's CallWaiter
// (the wait cursor, "Please Wait" with "Stop Waiting", a Quit heard), so the
// window answers whatever the service does. Without a waiter (the logic's
// tests, a program without windows) or off the window's thread (Run All's
// worker) the call runs on the calling thread, as before.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "admin_interfaces.h"

namespace nim::varnel {

// The minor code of the CORBA::TIMEOUT RemoteCall raises when the operator
// stopped waiting for the call, or quit while it ran: the call's outcome is
// not known, and the command says so (kStoppedWaitingText), not that it failed.
constexpr CORBA::ULong kStoppedWaitingMinor = 0x4e560001;
bool IsStoppedWaiting(const CORBA::Exception& ex);
// The same, of a call's failure as RemoteCall hands it over.
bool IsStoppedWaiting(const std::exception_ptr& failure);
// The minor code of the same TIMEOUT for a later call of a click whose call
// the operator gave up (ClickCalls): the call was not made, and the click
// said already that it stopped waiting. IsStoppedWaiting holds for it too.
constexpr CORBA::ULong kClickGivenUpMinor = 0x4e560002;
bool IsLaterCallOfGivenUpClick(const std::exception_ptr& failure);
// What the console says of such a call.
constexpr const char* kStoppedWaitingText = "Stopped waiting for the service: the outcome is not known yet.";

// A call running on a thread of its own. The thread shares this object, so
// it outlives whoever stopped waiting for it; `lock_` guards the rest.
class OffThreadCall {
 public:
  static std::shared_ptr<OffThreadCall> Start(std::function<void()> call);
  bool finished() const;
  // True once finished, waiting at most `bound`.
  bool WaitFor(std::chrono::milliseconds bound) const;
  // Nobody waits for the call any longer: it runs on to its own bound,
  // counted in AbandonedCalls until it returns, so that the session's end
  // neither joins it nor destroys the ORB under it. False when it had
  // returned already.
  bool Abandon();
  // What the call raised, null when it returned; read once finished.
  std::exception_ptr failure() const;

 private:
  OffThreadCall() = default;
  mutable std::mutex lock_;
  mutable std::condition_variable ended_;
  bool done_ = false;
  bool abandoned_ = false;
  std::exception_ptr failure_;
};

// How the window's thread waits for a call.
class CallWaiter {
 public:
  virtual ~CallWaiter() = default;
  // True once the call finished; false when the operator stopped waiting
  // or quit first (the waiter abandoned the call).
  virtual bool Wait(const std::string& what, OffThreadCall& call) = 0;
};

// The process's waiter; null runs calls on the calling thread.
void SetCallWaiter(CallWaiter* waiter);
// True while the window's thread waits for a call: what the window does
// meanwhile on its own (a timer's poll) is left for later.
bool CallWaitInProgress();
// Set once the operator quit while a call ran: from then on RemoteCall
// raises at once and no box is shown, so nothing holds the Quit up.
void SetQuitRequested();
bool QuitRequested();
// The dynamic property of a dialog whose edits a quit would lose: before
// the console quits over it (no call waited for), its own Cancel runs, with
// the question it asks.
constexpr const char* kAsksBeforeQuit = "asksBeforeQuit";

// The calls of one click that makes several (a tool's loads as it opens, a
// command's refresh and then its own call): once the operator stopped
// waiting for one, the click's later calls raise the stopped-waiting
// TIMEOUT at once, without reaching the service or showing "Please Wait"
// again. Open on the window's thread for the click; scopes nest, the
// innermost counts, and a dialog the click opens runs its own clicks
// outside it (they run in a deeper event loop).
class ClickCalls {
 public:
  ClickCalls();
  ~ClickCalls();
  ClickCalls(const ClickCalls&) = delete;
  ClickCalls& operator=(const ClickCalls&) = delete;
  // True once a call of the click was given up.
  bool gaveUp() const { return gaveUp_; }
  void GiveUp() { gaveUp_ = true; }
  int level() const { return level_; }

 private:
  ClickCalls* outer_;
  int level_;
  bool gaveUp_ = false;
};

// Runs `call` as the header says; raises what the call raised, and the
// stopped-waiting TIMEOUT. `call` owns what it uses: once the operator
// stopped waiting it runs on after the caller's frame is gone.
void RunRemoteCall(const std::string& what, std::function<void()> call);

template <typename Result>
Result RemoteCall(const std::string& what, std::function<Result()> call) {
  auto result = std::make_shared<std::optional<Result>>();
  RunRemoteCall(what, [result, call = std::move(call)] { *result = call(); });
  return std::move(**result);
}

// A call answering a sequence the caller takes over: an answer that comes
// after the operator stopped waiting is freed, not left behind.
template <typename Sequence>
Sequence* RemoteSequence(const std::string& what, std::function<Sequence*()> call) {
  return RemoteCall<std::unique_ptr<Sequence>>(what, [call = std::move(call)] {
           return std::unique_ptr<Sequence>(call());
         }).release();
}

}  // namespace nim::varnel
