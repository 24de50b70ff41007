/*
 * Carries a call from the window's thread to a detached thread and brings its outcome back as a
 * plain return or a rethrown exception. RunRemoteCall first turns the call away if a quit or a
 * given-up click already applies, then starts it, waits, and decides between result and time-out.
 * The call's thread and the waiting side share one OffThreadCall, whose lock settles whether the
 * call finished or was abandoned first. Process-wide atomics hold the waiter, the wait count and
 * the quit flag; the open click is kept per thread.
 */
#include "remote_call.h"

#include <QCoreApplication>
#include <QThread>
#include <atomic>
#include <thread>

#include "orb_session.h"

namespace nim::varnel {
namespace {

std::atomic<CallWaiter*> g_waiter{nullptr};
// A count and not a flag, so that a wait nested in another leaves the outer one still in progress
// when it ends.
std::atomic<int> g_waiting{0};
std::atomic<bool> g_quit{false};

bool OnWindowThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// The innermost click whose calls are counted, per thread (only the window's
// thread waits in the call waiter).
thread_local ClickCalls* g_click = nullptr;

int LoopLevel() { return QThread::currentThread()->loopLevel(); }

// The open click the call at this loop level belongs to: a dialog the click
// opened runs its own clicks in a deeper loop, which are not its calls.
ClickCalls* CurrentClick() { return g_click && g_click->level() == LoopLevel() ? g_click : nullptr; }

}  // namespace

// Scopes form a stack through outer_, so they must end in the reverse order of their start, on the
// same thread.
ClickCalls::ClickCalls() : outer_(g_click), level_(LoopLevel()) { g_click = this; }
ClickCalls::~ClickCalls() { g_click = outer_; }

bool IsStoppedWaiting(const CORBA::Exception& ex) {
  const auto* timeout = CORBA::TIMEOUT::_downcast(&ex);
  return timeout && (timeout->minor() == kStoppedWaitingMinor || timeout->minor() == kClickGivenUpMinor);
}

bool IsLaterCallOfGivenUpClick(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CORBA::TIMEOUT& ex) {
    return ex.minor() == kClickGivenUpMinor;
  } catch (...) {
  }
  return false;
}

bool IsStoppedWaiting(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const CORBA::Exception& ex) {
    return IsStoppedWaiting(ex);
  } catch (...) {
  }
  return false;
}

std::shared_ptr<OffThreadCall> OffThreadCall::Start(std::function<void()> call) {
  std::shared_ptr<OffThreadCall> running(new OffThreadCall);
  // The thread's own reference keeps the object alive after the caller has dropped its one.
  std::thread([running, call = std::move(call)] {
    std::exception_ptr failure;
    try {
      call();
    } catch (...) {
      failure = std::current_exception();
    }
    std::lock_guard<std::mutex> hold(running->lock_);
    running->failure_ = failure;
    running->done_ = true;
    // Read under the lock that sets done_, so each Begin made by Abandon gets exactly one End.
    if (running->abandoned_) AbandonedCalls::End();
    running->ended_.notify_all();
  }).detach();
  return running;
}

bool OffThreadCall::finished() const {
  std::lock_guard<std::mutex> hold(lock_);
  return done_;
}

bool OffThreadCall::WaitFor(std::chrono::milliseconds bound) const {
  std::unique_lock<std::mutex> hold(lock_);
  return ended_.wait_for(hold, bound, [this] { return done_; });
}

bool OffThreadCall::Abandon() {
  std::lock_guard<std::mutex> hold(lock_);
  // A second Abandon changes nothing, so a call the waiter already abandoned is not counted twice.
  if (done_ || abandoned_) return false;
  abandoned_ = true;
  AbandonedCalls::Begin();
  return true;
}

std::exception_ptr OffThreadCall::failure() const {
  std::lock_guard<std::mutex> hold(lock_);
  return failure_;
}

void SetCallWaiter(CallWaiter* waiter) { g_waiter = waiter; }
bool CallWaitInProgress() { return g_waiting.load() > 0; }
void SetQuitRequested() { g_quit = true; }
bool QuitRequested() { return g_quit.load(); }

void RunRemoteCall(const std::string& what, std::function<void()> call) {
  CallWaiter* waiter = g_waiter.load();
  if (!waiter || !OnWindowThread()) {
    call();
    return;
  }
  // COMPLETED_NO, as the call was never started; a wait given up below raises COMPLETED_MAYBE.
  if (QuitRequested()) throw CORBA::TIMEOUT(kStoppedWaitingMinor, CORBA::COMPLETED_NO);
  ClickCalls* click = CurrentClick();
  if (click && click->gaveUp()) throw CORBA::TIMEOUT(kClickGivenUpMinor, CORBA::COMPLETED_NO);
  std::shared_ptr<OffThreadCall> running = OffThreadCall::Start(std::move(call));
  g_waiting.fetch_add(1);
  bool returned = false;
  try {
    returned = waiter->Wait(what, *running);
  } catch (...) {
    g_waiting.fetch_sub(1);
    running->Abandon();
    throw;
  }
  g_waiting.fetch_sub(1);
  // A waiter that gave up without abandoning the call leaves it counted
  // here, so that the session's end never waits for it.
  if (!returned && !running->finished()) running->Abandon();
  // Asked again because the call may finish just before Abandon takes the lock; its real outcome
  // is then delivered and the click stays open.
  if (!returned && !running->finished()) {
    if (click) click->GiveUp();
    throw CORBA::TIMEOUT(kStoppedWaitingMinor, CORBA::COMPLETED_MAYBE);
  }
  // RemoteCall reads its result right after this, and a call that threw has stored none.
  if (std::exception_ptr failure = running->failure()) std::rethrow_exception(failure);
}

}  // namespace nim::varnel
