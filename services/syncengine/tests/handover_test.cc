// A change its DSM host hands over again under the same handover id (the
// host died, or its call timed out, after the router had taken it) is
// answered as taken and routed once; the ids are bounded and kept across a
// restart of the router.
#include <gmock/gmock.h>

#include "protocol/context.h"
#include "router/handover_memory.h"
#include "router_fixture.h"
#include "support/temp_dir.h"

namespace nim::lumbra::testing {
namespace {

using nim::test::MakeChange;
using ::testing::ElementsAre;

TEST(HandoverMemory, KnowsWhatEachSourceHandedOverWithinItsBounds) {
  HandoverMemory memory(HandoverMemory::Bounds{3, 100 * HandoverMemory::kEntryOverhead});
  EXPECT_TRUE(memory.Remember("P", "r1.1"));
  EXPECT_FALSE(memory.Remember("P", "r1.1"));
  // Another source's id of the same text is its own.
  EXPECT_TRUE(memory.Remember("V", "r1.1"));
  for (const char* id : {"r1.2", "r1.3", "r1.4"}) EXPECT_TRUE(memory.Remember("P", id));
  // P keeps its latest three; V is untouched.
  EXPECT_FALSE(memory.Contains("P", "r1.1"));
  EXPECT_TRUE(memory.Contains("P", "r1.2"));
  EXPECT_TRUE(memory.Contains("V", "r1.1"));
  // A forgotten id is new again.
  memory.Forget("P", "r1.3");
  EXPECT_TRUE(memory.Remember("P", "r1.3"));
  // An empty or overlong id is never taken for a repeat.
  EXPECT_TRUE(memory.Remember("P", ""));
  EXPECT_TRUE(memory.Remember("P", ""));
  const std::string overlong(HandoverMemory::kLongestId + 1, 'x');
  EXPECT_TRUE(memory.Remember("P", overlong));
  EXPECT_TRUE(memory.Remember("P", overlong));
}

TEST(HandoverMemory, TheByteBoundHoldsOverAllSourcesOldestFirst) {
  const size_t entry = HandoverMemory::kEntryOverhead + 1 + 4;  // source "S" and a four-letter id
  HandoverMemory memory(HandoverMemory::Bounds{100, 4 * entry});
  for (const char* source : {"A", "B", "C", "D", "E"}) EXPECT_TRUE(memory.Remember(source, "r1.1"));
  EXPECT_EQ(memory.Count(), 4u);
  EXPECT_LE(memory.Bytes(), 4 * entry);
  EXPECT_FALSE(memory.Contains("A", "r1.1"));
  EXPECT_TRUE(memory.Contains("E", "r1.1"));
  // A copy keeps the order: its oldest goes first too.
  HandoverMemory copy = memory;
  EXPECT_TRUE(copy.Remember("F", "r1.1"));
  EXPECT_FALSE(copy.Contains("B", "r1.1"));
  EXPECT_TRUE(copy.Contains("C", "r1.1"));
}

class HandoverRouterTest : public RouterFixture {
 protected:
  HandoverRouterTest() { journal_folder_ = home_.path(); }

  // A station change from P as a DSM host hands it over: its queue number,
  // its place in the device's history and, unless empty, its handover id.
  static Nim::ChangeDescriptor Station(const std::string& number, int32_t source, const std::string& qid,
                                       const std::string& handover) {
    Nim::ChangeDescriptor cd = MakeChange({"Station.cn=" + number, "Station.opType=add"}, source, "P");
    nim::protocol::CContext context;
    context.Set("_qid", qid);
    context.Set("_tid", qid);
    context.Set("_timestamp", "2026/12/14::01:30");
    context.Set("_historyId", "station::" + number + "::add");
    if (!handover.empty()) context.Set(kHandoverIdKey, handover);
    cd.trans_context = context.AsString(nim::protocol::kContextSeparator).c_str();
    return cd;
  }
  struct Attached {
    nim::test::DsmStandIn& source;
    nim::test::DsmStandIn& subscriber;
    int32_t sourceId;
  };
  // The switch's DSM P, and B subscribing to its stations.
  Attached AttachSourceAndSubscriber() {
    auto& p = NewDsm();
    auto& b = NewDsm();
    const int32_t id = AttachDsm(p, "P", {});
    AttachDsm(b, "B", {{"Station", ""}});
    return {p, b, id};
  }
  // Waits for the source's outcome and end of each of `count` changes.
  static std::vector<Nim::UpdateResult> Outcomes(nim::test::DsmStandIn& source, size_t count) {
    EXPECT_TRUE(source.WaitForCalls("NotifyResult", 2 * count, 5s));
    std::vector<Nim::UpdateResult> results;
    for (const auto& call : source.CallsOf("NotifyResult")) results.push_back(call.result);
    return results;
  }

  nim::test::TempDir home_;
};

TEST_F(HandoverRouterTest, AChangeHandedOverAgainIsAnsweredAndRoutedOnce) {
  auto [p, b, idP] = AttachSourceAndSubscriber();

  const int32_t first = ref_->Notify(idP, Station("4711", idP, "7", "run1.7"));
  // The same change from the next run of P's host, under the old id.
  const int32_t again = ref_->Notify(idP, Station("4711", idP, "2", "run1.7"));
  EXPECT_GT(first, 0);
  EXPECT_GT(again, first);
  // Both are answered: success and end each, each with its own queue number.
  EXPECT_THAT(Outcomes(p, 2), ElementsAre(Nim::success, Nim::endTrans, Nim::success, Nim::endTrans));
  const auto results = p.CallsOf("NotifyResult");
  EXPECT_EQ(nim::protocol::CContext(results[3].cd.trans_context.in(), nim::protocol::kContextSeparator).Get("_qid"),
            "2");
  EXPECT_EQ(results[3].cd.transID, again);
  // A later change of P reaches B after anything routed before it: had the
  // second copy been routed, B would hold it before this one.
  ref_->Notify(idP, Station("4799", idP, "8", "run1.8"));
  ASSERT_TRUE(b.WaitForCalls("Update", 2, 5s));
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("Station.cn=4711", "Station.cn=4799"));
  EXPECT_TRUE(log_.Contains("Change run1.7 of P was taken already"));
}

TEST_F(HandoverRouterTest, ChangesUnderOtherIdsOrWithoutOneAreAllRouted) {
  auto [p, b, idP] = AttachSourceAndSubscriber();
  // The same place in the history twice (the same station added twice in
  // one minute), under two ids; and a change without an id, twice.
  ref_->Notify(idP, Station("4711", idP, "1", "run1.1"));
  ref_->Notify(idP, Station("4711", idP, "2", "run1.2"));
  ref_->Notify(idP, Station("4712", idP, "3", ""));
  ref_->Notify(idP, Station("4712", idP, "4", ""));
  // A change of a source that is not attached is not judged by its id.
  ref_->Notify(-1, Station("4713", -1, "5", "run1.5"));
  ref_->Notify(-1, Station("4713", -1, "5", "run1.5"));
  ASSERT_TRUE(b.WaitForCalls("Update", 6, 5s));
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("Station.cn=4711", "Station.cn=4711", "Station.cn=4712",
                                                 "Station.cn=4712", "Station.cn=4713", "Station.cn=4713"));
  EXPECT_FALSE(log_.Contains("was taken already"));
}

// A host that comes back asks whether the router took the change it was
// handing over: answered from the ids taken, nothing routed or counted.
TEST_F(HandoverRouterTest, AProbeIsAnsweredFromTheIdsTakenAndRoutesNothing) {
  auto [p, b, idP] = AttachSourceAndSubscriber();
  const int32_t first = ref_->Notify(idP, Station("4711", idP, "7", "run1.7"));
  const auto probe = [&](const std::string& id, int32_t source) {
    nim::protocol::CContext context;
    context.Set(nim::protocol::kHandoverProbeKey, id);
    Nim::ChangeDescriptor cd = MakeChange({"handoverProbe.id=1"}, source, "P");
    cd.trans_context = context.AsString(nim::protocol::kContextSeparator).c_str();
    return static_cast<long>(ref_->Notify(source, cd));
  };
  EXPECT_EQ(probe("run1.7", idP), nim::protocol::kHandoverTaken);
  EXPECT_EQ(probe("run1.8", idP), nim::protocol::kHandoverNotTaken);
  // Another DSM's question is about its own changes.
  auto& other = NewDsm();
  const int32_t idV = AttachDsm(other, "V", {});
  EXPECT_EQ(probe("run1.7", idV), nim::protocol::kHandoverNotTaken);
  // A probe neither takes an id nor is remembered.
  EXPECT_EQ(ref_->Notify(idP, Station("4712", idP, "8", "run1.8")), first + 1);
  ASSERT_TRUE(b.WaitForCalls("Update", 2, 5s));
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("Station.cn=4711", "Station.cn=4712"));
  EXPECT_TRUE(other.CallsOf("NotifyResult").empty());
}

TEST_F(HandoverRouterTest, TheIdsTakenAreKnownAfterARestartOfTheRouter) {
  {
    auto [p, b, idP] = AttachSourceAndSubscriber();
    ref_->Notify(idP, Station("4711", idP, "7", "run1.7"));
    ASSERT_TRUE(b.WaitForCalls("Update", 1, 5s));
    Outcomes(p, 1);
  }
  // Twice: the first restart reads the accepted change, the second the
  // rewritten journal, which keeps the ids on their own.
  for (int restart = 0; restart < 2; ++restart) {
    StopRouter();
    StartRouter();
    EXPECT_TRUE(router_->TookHandover("P", "run1.7")) << restart;
  }
  auto [p, b, idP] = AttachSourceAndSubscriber();
  ref_->Notify(idP, Station("4711", idP, "1", "run1.7"));
  ref_->Notify(idP, Station("4712", idP, "2", "run2.2"));
  ASSERT_TRUE(b.WaitForCalls("Update", 1, 5s));
  EXPECT_THAT(Outcomes(p, 2), ElementsAre(Nim::success, Nim::endTrans, Nim::success, Nim::endTrans));
  EXPECT_THAT(b.UpdatedFirstLines(), ElementsAre("Station.cn=4712"));
}

}  // namespace
}  // namespace nim::lumbra::testing
