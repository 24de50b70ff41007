// The handover ids of the device's changes and the change on its way to the
// router, kept in the local sync store across a killed run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dsmhost/handover_ids.h"
#include "dsmhost/local_sync_store.h"
#include "support/dsm_fixture.h"
#include "support/temp_dir.h"

using nim::protocol::CContext;

namespace nim::dsmhost::test {
namespace {

std::vector<std::string> Station(const std::string& number, const std::string& op = "add",
                                 const std::string& name = "Catch Up") {
  return {"phone.number=" + number, "phone.cn=" + name, "phone.opType=" + op};
}

// One run of the host: its own mark, the store opened anew.
struct HostRun {
  HostRun(const std::string& folder, const std::string& mark) : store(folder), ids(mark) {
    store.Open("P1");
    ids.Restore(store);
  }
  // A change of station `number` recorded at 01:30 in the device's history,
  // as the pump hands it over with queue number `qid`; answers its id.
  std::string Change(const std::string& number, const std::string& qid,
                     const std::vector<std::string>& lines = {}) {
    CContext context;
    context.Set("_qid", qid);
    context.Set("_timestamp", "2026/12/14::01:30");
    context.Set("_historyId", "station::" + number + "::add");
    ids.Name(context, lines.empty() ? Station(number) : lines, false, store);
    last = context;
    return context.Get(kHandoverIdKey);
  }
  std::string SyncObject(const std::vector<std::string>& lines) {
    CContext context;
    context.Set("_qid", "99");
    context.Set("_tid", "-1");
    ids.Name(context, lines, true, store);
    return context.Get(kHandoverIdKey);
  }
  // The router took the last change handed over.
  void Taken() { store.RecordAcceptedChange(last.Get("_timestamp"), last.Get("_historyId")); }

  LocalSyncStore store;
  HandoverIds ids;
  CContext last;
};

class HandoverIdsTest : public ::testing::Test {
 protected:
  nim::test::TempDir folder_;
  LogRecorder log_;
};

TEST_F(HandoverIdsTest, EachChangeWithAHistoryPlaceGetsAnIdOfItsOwn) {
  HostRun run(folder_.path(), "r1");
  EXPECT_EQ(run.Change("4701", "1"), "r1.1");
  const std::string digest = HandoverIds::Digest(Station("4701"));
  EXPECT_EQ(run.store.PendingChange(), "r1.1|" + digest + "|2026/12/14::01:30|station::4701::add");
  run.Taken();
  EXPECT_EQ(run.store.PendingChange(), "");
  // Handed over again after a failed call: the same id.
  CContext again = run.last;
  run.ids.Name(again, Station("4701"), false, run.store);
  EXPECT_EQ(again.Get(kHandoverIdKey), "r1.1");
  run.Taken();
  // Without a place in the device's history, and a synchronisation object
  // of this run: no id, nothing on its way.
  CContext plain;
  plain.Set("_qid", "9");
  plain.Set("_timestamp", "2026/12/14::01:30");
  run.ids.Name(plain, Station("4702"), false, run.store);
  EXPECT_EQ(plain.Get(kHandoverIdKey), "");
  EXPECT_EQ(run.SyncObject(Station("4701")), "");
  EXPECT_EQ(run.store.PendingChange(), "");
}

TEST_F(HandoverIdsTest, TheDigestLeavesOutOnlyTheOperation) {
  EXPECT_EQ(HandoverIds::Digest(Station("4710", "add")), HandoverIds::Digest(Station("4710", "modify")));
  EXPECT_NE(HandoverIds::Digest(Station("4710")), HandoverIds::Digest(Station("4711")));
  EXPECT_NE(HandoverIds::Digest(Station("4710")), HandoverIds::Digest(Station("4710", "add", "Renamed")));
  std::vector<std::string> end = Station("4710");
  end.push_back("phone.opTypeX=SYNC_END");
  EXPECT_NE(HandoverIds::Digest(Station("4710")), HandoverIds::Digest(end));
  // Line breaks between values count: two lines are not their join.
  EXPECT_NE(HandoverIds::Digest({"a.x=1", "a.y=2"}), HandoverIds::Digest({"a.x=1a.y=2"}));
}

// The run killed while handing 4710 over: the next run's first change or
// synchronisation object with its values goes under its id; anything else
// under ids of the new run.
TEST_F(HandoverIdsTest, TheChangeOnItsWayWhenARunEndsGoesUnderItsIdWhenReadAgain) {
  const struct {
    const char* name;
    bool sync_object;
    std::vector<std::string> read_again;
    bool same_place;
    bool takes_old_id;
  } cases[] = {
      {"a synchronisation object with its values", true, Station("4710", "sync"), true, true},
      {"a change at its place with its values", false, Station("4710"), true, true},
      {"a synchronisation object changed since", true, Station("4710", "sync", "Renamed"), true, false},
      {"a change at its place changed since", false, Station("4710", "add", "Renamed"), true, false},
      {"a change with its values at another place", false, Station("4710"), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nim::test::TempDir folder;
    {
      HostRun first(folder.path(), "r1");
      first.Change("4709", "9");
      first.Taken();
      first.Change("4710", "10");
    }
    HostRun second(folder.path(), "r2");
    EXPECT_TRUE(log_.Contains("was handing change 2026/12/14::01:30|station::4710::add over when it ended"));
    std::string pending, stamp, history;
    ASSERT_TRUE(second.ids.Pending(&pending, &stamp, &history));
    EXPECT_EQ(pending + " " + stamp + " " + history, "r1.10 2026/12/14::01:30 station::4710::add");
    // Another change first: an id of this run; the pending one is still
    // known in memory.
    EXPECT_EQ(second.Change("4720", "1"), "r2.1");
    std::string id;
    if (c.sync_object) {
      id = second.SyncObject(c.read_again);
    } else {
      CContext context;
      context.Set("_qid", "2");
      context.Set("_timestamp", "2026/12/14::01:30");
      context.Set("_historyId", c.same_place ? "station::4710::add" : "station::4710::modify");
      second.ids.Name(context, c.read_again, false, second.store);
      id = context.Get(kHandoverIdKey);
    }
    EXPECT_EQ(id == "r1.10", c.takes_old_id) << id;
    // Once only: after it, the same values again are a change of their own.
    EXPECT_EQ(second.Change("4710", "3"), c.takes_old_id ? "r2.3" : "r1.10");
    EXPECT_EQ(second.SyncObject(Station("4710", "sync")), "");
    // Only the first opening of a run restores: what this run handed over
    // is never taken for the last run's.
    second.ids.Restore(second.store);
    EXPECT_EQ(second.Change("4710", "4"), "r2.4");
  }
}

// Settled (the router said whether it took it): no longer pending, and
// nothing read again takes its id.
TEST_F(HandoverIdsTest, ASettledChangeIsNoLongerPending) {
  {
    HostRun first(folder_.path(), "r1");
    first.Change("4710", "10");
  }
  HostRun second(folder_.path(), "r2");
  second.ids.Settle();
  std::string id, stamp, history;
  EXPECT_FALSE(second.ids.Pending(&id, &stamp, &history));
  EXPECT_EQ(second.SyncObject(Station("4710")), "");
  EXPECT_EQ(second.Change("4710", "1"), "r2.1");
}

TEST_F(HandoverIdsTest, AChangeTheRouterTookIsNotOnItsWayInTheNextRun) {
  {
    HostRun first(folder_.path(), "r1");
    first.Change("4710", "10");
    first.Taken();
  }
  HostRun second(folder_.path(), "r2");
  EXPECT_FALSE(log_.Contains("when it ended"));
  std::string id, stamp, history;
  EXPECT_FALSE(second.ids.Pending(&id, &stamp, &history));
  EXPECT_EQ(second.SyncObject(Station("4710", "sync")), "");
  EXPECT_EQ(second.Change("4710", "2"), "r2.2");
}

}  // namespace
}  // namespace nim::dsmhost::test
