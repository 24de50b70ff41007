// RemoteCall with a scripted waiter on the window's thread: the call runs
// on another thread and its answer or exception comes back; a waiter that
// gives up raises the stopped-waiting TIMEOUT at once and leaves the call
// counted as abandoned until it returns; once the operator quit, no call
// is made. Without a waiter the call runs on the calling thread.
#include "remote_call.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>
#include <atomic>
#include <stdexcept>
#include <thread>

#include "orb_session.h"

namespace nim::varnel {
namespace {

using namespace std::chrono_literals;

class ScriptedWaiter : public CallWaiter {
 public:
  bool giveUp = false;
  int waits = 0;
  bool Wait(const std::string& what, OffThreadCall& call) override {
    ++waits;
    last = what;
    if (giveUp) return false;
    while (!call.WaitFor(10ms)) {
    }
    return true;
  }
  std::string last;
};

class RemoteCallTest : public ::testing::Test {
 protected:
  RemoteCallTest() { SetCallWaiter(&waiter_); }
  ~RemoteCallTest() override { SetCallWaiter(nullptr); }
  int argc_ = 1;
  char name_[8] = "remote";
  char* argv_[1] = {name_};
  QCoreApplication app_{argc_, argv_};
  ScriptedWaiter waiter_;
};

TEST_F(RemoteCallTest, TheCallRunsOffTheWindowsThreadAndItsAnswerOrFailureComesBack) {
  const std::thread::id window = std::this_thread::get_id();
  std::thread::id ran;
  EXPECT_EQ(RemoteCall<int>("the answer", [&ran] {
              ran = std::this_thread::get_id();
              return 42;
            }),
            42);
  EXPECT_NE(ran, window);
  EXPECT_EQ(waiter_.last, "the answer");
  EXPECT_THROW(RemoteCall<int>("a failure", []() -> int { throw CORBA::COMM_FAILURE(); }), CORBA::COMM_FAILURE);
  EXPECT_THROW(RunRemoteCall("another", [] { throw std::runtime_error("x"); }), std::runtime_error);

  // Off the window's thread (a worker's), the call runs where it is made.
  std::thread([&] {
    const std::thread::id worker = std::this_thread::get_id();
    EXPECT_EQ(RemoteCall<std::thread::id>("inline", [] { return std::this_thread::get_id(); }), worker);
  }).join();
  EXPECT_EQ(waiter_.waits, 3);
}

TEST_F(RemoteCallTest, StoppingTheWaitRaisesAtOnceAndCountsTheCallUntilItReturns) {
  waiter_.giveUp = true;
  std::atomic<bool> release{false};
  std::atomic<bool> returned{false};
  const int before = AbandonedCalls::Count();
  try {
    RemoteCall<bool>("held", [&] {
      while (!release) std::this_thread::sleep_for(5ms);
      returned = true;
      return true;
    });
    ADD_FAILURE() << "no exception";
  } catch (const CORBA::TIMEOUT& ex) {
    EXPECT_TRUE(IsStoppedWaiting(ex));
  }
  EXPECT_FALSE(returned);
  EXPECT_EQ(AbandonedCalls::Count(), before + 1);
  release = true;
  for (int i = 0; i < 400 && AbandonedCalls::Count() != before; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(AbandonedCalls::Count(), before);
  EXPECT_TRUE(returned);
  EXPECT_FALSE(IsStoppedWaiting(CORBA::TIMEOUT()));
}

// Runs last in this file: the quit stays set for the process.
// One Stop Waiting gives up the click: its later calls are not made and
// wait for nothing, and say they were not made; a dialog the click opens
// (a deeper event loop) and the next click call again.
TEST_F(RemoteCallTest, AfterOneCallOfAClickIsGivenUpItsLaterCallsAreNotMade) {
  std::atomic<int> made{0};
  auto call = [&made] { ++made; };
  std::atomic<bool> release{false};
  {
    ClickCalls click;
    waiter_.giveUp = true;
    EXPECT_THROW(RunRemoteCall("first", [&] {
                   while (!release) std::this_thread::sleep_for(5ms);
                   ++made;
                 }),
                 CORBA::TIMEOUT);
    EXPECT_TRUE(click.gaveUp());
    waiter_.giveUp = false;
    for (const char* later : {"second", "third"}) {
      try {
        RunRemoteCall(later, call);
        ADD_FAILURE() << later << " was made";
      } catch (const CORBA::TIMEOUT& ex) {
        EXPECT_TRUE(IsStoppedWaiting(ex));
        EXPECT_TRUE(IsLaterCallOfGivenUpClick(std::make_exception_ptr(ex)));
      }
    }
    EXPECT_EQ(waiter_.waits, 1);
    // A dialog the click opened runs its own clicks in a deeper loop.
    bool inDialog = false;
    QTimer::singleShot(0, [&] {
      RunRemoteCall("in a dialog", call);
      inDialog = true;
      QCoreApplication::exit(0);
    });
    QCoreApplication::exec();
    EXPECT_TRUE(inDialog);
  }
  RunRemoteCall("next click", call);
  {
    ClickCalls next;
    RunRemoteCall("next click's own", call);
    EXPECT_FALSE(next.gaveUp());
  }
  // The first call was made (and given up); the dialog's and the next two.
  release = true;
  for (int i = 0; i < 500 && made < 4; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(made, 4);
}

TEST_F(RemoteCallTest, AfterAQuitNoCallIsMade) {
  SetQuitRequested();
  bool called = false;
  EXPECT_THROW(RunRemoteCall("after quit", [&] { called = true; }), CORBA::TIMEOUT);
  EXPECT_FALSE(called);
  EXPECT_EQ(waiter_.waits, 0);
}

}  // namespace
}  // namespace nim::varnel
