#include "protocol/dsm_iterator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "driver_test_util.h"
#include "protocol/dsm_protocol.h"
#include "protocol/messages.h"
#include "support/stubdriver/stub_driver.h"

using nim::protocol::DSE_COMMAND;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSMIterator;
using nim::protocol::DSMProtocol;
using nim::protocol::DSProtocolException;

namespace {

using namespace nim::protocol_msg;
using nim::test::Message;
using nim::test::MessageLog;
using nim::test::StubDriverControl;
using Lines = std::vector<std::string>;
using Names = std::vector<std::string>;

// A wrapper with the stub loaded and connected, and an iterator over `objects`.
class SyncRun {
 public:
  SyncRun(const std::string& dsmId, const std::vector<Lines>& objects) {
    wrapper.LoadProtocol(nim::test::DriverConfig(&deleted, nim::test::StubDriverPath(), dsmId.c_str()));
    stub = nim::test::StubDriverFor(dsmId);
    if (stub == nullptr) return;
    wrapper.Connect();
    stub->SetIteratorObjects(objects);
    started = wrapper.InitIterator(iterator, nullptr);
    stub->ClearCalls();
  }

  std::atomic<int> deleted{0};
  DSMProtocol wrapper;
  StubDriverControl* stub = nullptr;
  DSMIterator iterator;
  bool started = false;
};

TEST(DSMIteratorTest, FullSynchronisationOfThreeObjects) {
  SyncRun run("sync3", {{"user.cn=a", "user.mail=a@x"}, {"user.cn=b"}, {"user.cn=c"}});
  ASSERT_TRUE(run.started);
  EXPECT_TRUE(run.iterator.IsValid());
  Lines out;
  int mode = 1;
  int objects = 0;
  // As the host does: read the current object, then move on.
  while (run.iterator.ReadObject(out, mode) != 0) {
    mode = 2;
    ++objects;
    if (run.iterator.Skip() == 0) break;
  }
  EXPECT_EQ(objects, 3);
  EXPECT_TRUE(run.iterator.IsDone());
  EXPECT_EQ(out, (Lines{"user.opTypeX=SYNC_BEGIN", "user.cn=a", "user.mail=a@x", "user.opTypeX=SYNC_IN_PROGRESS",
                        "user.cn=b", "user.opTypeX=SYNC_IN_PROGRESS", "user.cn=c"}));

  // The end line follows the data; the header is only for an empty batch.
  EXPECT_EQ(run.iterator.FormatEndSync(out, "user", {"h1=1"}), 1);
  EXPECT_EQ(out.back(), "user.opTypeX=SYNC_END");
  EXPECT_EQ(out.front(), "user.opTypeX=SYNC_BEGIN");
  Lines batch;
  EXPECT_EQ(run.iterator.FormatEndSync(batch, "user", {"h1=1", "h2=2"}), 1);
  EXPECT_EQ(batch, (Lines{"h1=1", "h2=2", "user.opTypeX=SYNC_END"}));

  run.iterator.Release();
  EXPECT_FALSE(run.iterator.IsValid());
  EXPECT_EQ(run.stub->CallNames(),
            (Names{"ReadObject", "Skip", "ReadObject", "Skip", "ReadObject", "Skip", "Release"}));
}

TEST(DSMIteratorTest, EdgesOfReadingSkippingAndResetting) {
  DSMIterator never;
  Lines out{"kept"};
  EXPECT_EQ(never.ReadObject(out, 1), 0);
  EXPECT_EQ(never.Skip(), 0);
  EXPECT_EQ(never.Reset(), 0);
  EXPECT_EQ(out, Lines{"kept"});
  EXPECT_TRUE(never.IsDone());
  EXPECT_FALSE(never.Init(nullptr, nullptr));
  Lines end;
  EXPECT_EQ(never.FormatEndSync(end, "t", {"h"}), 1);  // a type without an iterator has nothing to miss
  EXPECT_EQ(end, (Lines{"h", "t.opTypeX=SYNC_END"}));

  // An object without a tree: nothing appended, the result kept.
  SyncRun run("edges", {{}, {"user.cn=b"}, {"user.cn=c"}});
  ASSERT_TRUE(run.started);
  EXPECT_EQ(run.iterator.ReadObject(out, 2), 1);
  EXPECT_EQ(out, Lines{"kept"});
  EXPECT_EQ(run.iterator.Skip(), 1);   // to b
  EXPECT_EQ(run.iterator.Skip(), 1);   // to c
  EXPECT_EQ(run.iterator.Skip(), 0);   // past c: the end
  EXPECT_TRUE(run.iterator.IsDone());
  EXPECT_EQ(run.iterator.Reset(), 1);
  EXPECT_FALSE(run.iterator.IsDone());
  EXPECT_EQ(run.stub->CallNames(), (Names{"ReadObject", "Skip", "Skip", "Skip", "Reset"}));

  // A new Init releases the iterator held before.
  SyncRun again("edges2", {{"user.cn=a"}});
  DSMIterator& it = run.iterator;
  run.stub->ClearCalls();
  ASSERT_TRUE(again.wrapper.InitIterator(it, nullptr));
  EXPECT_EQ(run.stub->CallNames(), Names{"Release"});
}

TEST(DSMIteratorTest, ConnectionErrorDuringReadIsRecoveredOnce) {
  SyncRun run("readretry", {{"user.cn=a"}, {"user.cn=b"}});
  ASSERT_TRUE(run.started);
  MessageLog log;
  run.stub->FailNext("ReadObject", DSE_CONNECTION, "reset by peer", 1);
  Lines out;
  EXPECT_EQ(run.iterator.ReadObject(out, 1), 1);
  EXPECT_EQ(out, (Lines{"user.opTypeX=SYNC_BEGIN", "user.cn=a"}));
  EXPECT_EQ(run.stub->CallNames(), (Names{"ReadObject", "Connect", "ReadObject"}));
  EXPECT_EQ(log.Take().size(), 3u);

  run.stub->FailNext("Skip", DSE_CONNECTION, "reset by peer", 1);
  EXPECT_EQ(run.iterator.Skip(), 1);  // to b, after one reconnection
  EXPECT_FALSE(run.iterator.IsDone());
  EXPECT_EQ(run.iterator.Skip(), 0);
  EXPECT_TRUE(run.iterator.IsDone());
}

// A run that failed half-way is not ended: receivers would take the objects
// not sent for objects that are gone.
TEST(DSMIteratorTest, FailedReadLeavesTheRunWithoutItsEnd) {
  SyncRun run("readfail", {{"user.cn=a"}, {"user.cn=b"}});
  ASSERT_TRUE(run.started);
  Lines out;
  ASSERT_EQ(run.iterator.ReadObject(out, 1), 1);
  run.stub->FailNext("ReadObject", DSE_COMMAND, "server error", 1);
  EXPECT_THROW(run.iterator.ReadObject(out, 2), DSProtocolException);
  run.iterator.Release();
  MessageLog log;
  Lines end;
  EXPECT_EQ(run.iterator.FormatEndSync(end, "user", {"h"}), 0);
  EXPECT_TRUE(end.empty());
  EXPECT_EQ(log.Take().size(), 1u);
}

}  // namespace
