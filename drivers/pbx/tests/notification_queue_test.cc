// The notification queue: one worker runs the items in arrival order, a
// retried item before newer ones, and a release ends the worker without
// freeing anything under an item in progress.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include "framework/notification_queue.h"
#include "thread/event.h"
#include "thread/worker_thread.h"
#include "support/this_process.h"

namespace nim::dsdriver {
namespace {

using namespace std::chrono_literals;

// What the items did, shared with the test.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> runs;
  int deleted = 0;

  void Add(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex);
    runs.push_back(text);
    changed.notify_all();
  }
  bool WaitRuns(size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return runs.size() >= count; });
  }
  bool WaitDeleted(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return deleted >= count; });
  }
};

class Item : public NotificationItem {
 public:
  Item(Journal* journal, int retries = 0, nim::thread::Event* gate = nullptr, nim::thread::Event* entered = nullptr)
      : journal_(journal), retries_(retries), gate_(gate), entered_(entered) {}
  ~Item() override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    ++journal_->deleted;
    journal_->changed.notify_all();
  }
  int Run(const std::string& text) override {
    if (entered_ != nullptr) entered_->Set();
    if (gate_ != nullptr) gate_->Wait();
    journal_->Add(text);
    return retries_-- > 0 ? 0 : 1;
  }

 private:
  Journal* journal_;
  int retries_;
  nim::thread::Event* gate_;
  nim::thread::Event* entered_;
};

TEST(NotificationQueueTest, ItemsRunInArrivalOrderAndARetriedItemRunsBeforeNewerOnes) {
  Journal journal;
  nim::thread::Event gate(nim::thread::Event::Reset::kManual, false);
  nim::thread::Event entered(nim::thread::Event::Reset::kManual, false);
  auto* queue = new NotificationQueue(1ms);
  ASSERT_TRUE(queue->Start());
  queue->Push("a", new Item(&journal, 1, &gate, &entered));
  ASSERT_TRUE(entered.Wait(5s));
  // Pushed while "a" runs; "a" asks for a retry and goes first again.
  queue->Push("b", new Item(&journal));
  queue->Push("c", new Item(&journal));
  gate.Set();
  ASSERT_TRUE(journal.WaitRuns(4));
  EXPECT_EQ(journal.runs, (std::vector<std::string>{"a", "a", "b", "c"}));
  EXPECT_TRUE(journal.WaitDeleted(3)) << "an item answering 1 is deleted by the queue";
  EXPECT_EQ(queue->Release(true), 1);
}

TEST(NotificationQueueTest, ReleaseWithoutForceRunsWhatIsQueuedThenTheQueueEnds) {
  Journal journal;
  nim::thread::Event gate(nim::thread::Event::Reset::kManual, false);
  auto* queue = new NotificationQueue(1ms);
  ASSERT_TRUE(queue->Start());
  queue->Push("1", new Item(&journal, 0, &gate));
  queue->Push("2", new Item(&journal));
  queue->Push("3", new Item(&journal));
  EXPECT_EQ(queue->Release(false), 1);
  gate.Set();
  ASSERT_TRUE(journal.WaitRuns(3));
  EXPECT_EQ(journal.runs, (std::vector<std::string>{"1", "2", "3"}));
  // The queue deletes itself on its worker; LeakSanitizer sees a leak
  // otherwise.
  EXPECT_TRUE(journal.WaitDeleted(3));
}

TEST(NotificationQueueTest, AnUnstartedQueueIsReleasedAtOnceAndAnEmptyOneAnswersNull) {
  Journal journal;
  auto* queue = new NotificationQueue();
  std::string text = "untouched";
  EXPECT_EQ(queue->Pop(&text), nullptr);
  EXPECT_EQ(text, "untouched");
  EXPECT_TRUE(queue->IsEmpty());
  EXPECT_EQ(queue->Push("x", new Item(&journal)), 1);
  EXPECT_EQ(queue->PushFront("y", new Item(&journal)), 2);
  NotificationItem* first = queue->Pop(&text);
  EXPECT_EQ(text, "y");
  delete first;
  EXPECT_EQ(queue->Release(false), 0);
  EXPECT_EQ(journal.deleted, 2) << "the queued item goes with the queue";
}

// A held queue keeps its items and runs none, in order, once resumed; a
// push within a limit refuses the item beyond it and leaves it to the
// caller.
TEST(NotificationQueueTest, AHeldQueueKeepsItsItemsAndALimitedPushRefusesBeyondTheLimit) {
  Journal journal;
  auto* queue = new NotificationQueue(1ms);
  ASSERT_TRUE(queue->Start());
  queue->Hold();
  EXPECT_TRUE(queue->TryPush("1", new Item(&journal), 2));
  EXPECT_TRUE(queue->TryPush("2", new Item(&journal), 2));
  auto refused = std::make_unique<Item>(&journal);
  EXPECT_FALSE(queue->TryPush("3", refused.get(), 2));
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(journal.runs.empty());
  EXPECT_EQ(queue->Count(), 2u);
  queue->Resume();
  ASSERT_TRUE(journal.WaitRuns(2));
  EXPECT_EQ(journal.runs, (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(queue->TryPush("3", refused.release(), 2));
  ASSERT_TRUE(journal.WaitRuns(3));
  EXPECT_EQ(queue->Release(true), 1);
}

// The item the worker runs still waits for its end: it counts against the
// limit while it runs, so which pushes fit does not hang on the moment the
// worker took it.
TEST(NotificationQueueTest, TheRunningItemCountsAgainstTheLimit) {
  Journal journal;
  nim::thread::Event gate(nim::thread::Event::Reset::kManual, false);
  nim::thread::Event entered(nim::thread::Event::Reset::kManual, false);
  auto* queue = new NotificationQueue(1ms);
  ASSERT_TRUE(queue->Start());
  ASSERT_TRUE(queue->TryPush("1", new Item(&journal, 0, &gate, &entered), 2));
  ASSERT_TRUE(entered.Wait(5s));
  EXPECT_TRUE(queue->TryPush("2", new Item(&journal), 2));
  auto refused = std::make_unique<Item>(&journal);
  EXPECT_FALSE(queue->TryPush("3", refused.get(), 2)) << "one runs and one waits";
  gate.Set();
  ASSERT_TRUE(journal.WaitRuns(2));
  ASSERT_TRUE(journal.WaitDeleted(2));
  EXPECT_TRUE(queue->TryPush("3", refused.release(), 2));
  ASSERT_TRUE(journal.WaitRuns(3));
  EXPECT_EQ(queue->Release(true), 1);
}

TEST(NotificationQueueTest, AForcedReleaseWaitsForTheRunningItemAndDropsTheRest) {
  Journal journal;
  const long before = nim::test::ThreadCount();
  nim::thread::Event gate(nim::thread::Event::Reset::kManual, false);
  nim::thread::Event entered(nim::thread::Event::Reset::kManual, false);
  auto* queue = new NotificationQueue(1ms);
  ASSERT_TRUE(queue->Start());
  queue->Push("blocked", new Item(&journal, 0, &gate, &entered));
  queue->Push("never", new Item(&journal));
  ASSERT_TRUE(entered.Wait(5s));
  std::atomic<bool> released{false};
  nim::thread::WorkerThread releaser;
  releaser.Start([&] {
    queue->Release(true);
    released = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(released.load()) << "nothing is freed under the running item";
  gate.Set();
  releaser.Join();
  EXPECT_TRUE(released.load());
  EXPECT_EQ(journal.runs, std::vector<std::string>{"blocked"});
  EXPECT_EQ(journal.deleted, 2);
  // The worker's body has returned; its thread leaves a moment later.
  for (int i = 0; i < 100 && nim::test::ThreadCount() > before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_LE(nim::test::ThreadCount(), before);
}

}  // namespace
}  // namespace nim::dsdriver
