// The local sync store on its own: the synchronisation context it prepares
// and what it keeps in its file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "support/dsm_fixture.h"
#include "support/hung_ini_writer.h"
#include "dsmhost/local_sync_store.h"
#include "log/level.h"
#include "protocol/win_config.h"
#include "support/temp_dir.h"

using nim::protocol::CContext;
using nim::protocol::CWinConfigEx;

namespace nim::dsmhost::test {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

class LocalSyncStoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return folder_.path() + std::string("/D1.dta"); }
  // Writes "_sync_" entries as an earlier life of the DSM left them.
  void Seed(const Entries& entries) {
    CWinConfigEx file(Path().c_str(), 0);
    for (const auto& [key, value] : entries) file.PutString("_sync_", key.c_str(), value.c_str());
  }
  std::string Read(const char* key) {
    CWinConfigEx file(Path().c_str(), 0);
    return file.GetString("_sync_", key, "");
  }

  nim::test::TempDir folder_;
  LogRecorder log_;
};

TEST_F(LocalSyncStoreTest, TheContextNamesTheTypesAndTheEarliestStart) {
  const struct {
    const char* name;
    Entries stored;
    std::vector<std::string> types;
    bool incremental;
    Entries context;  // without listBy
    bool still_incremental;
  } cases[] = {
      {"earliest of two, whatever the order",
       {{"a_NEXT_SYNC_TS", "20260102000000"}, {"b_NEXT_SYNC_TS", "20260101000000"}},
       {"a", "b"}, true, {{"type1", "a"}, {"type2", "b"}, {"_timestamp", "20260101000000"}}, true},
      {"a type never synchronised makes it full",
       {{"a_NEXT_SYNC_TS", "20260102000000"}},
       {"a", "b", "c"}, true, {{"type1", "a"}, {"type2", "b"}, {"type3", "c"}}, false},
      {"a flagged type is skipped",
       {{"a_SYNC_FLAG", "1"}, {"b_NEXT_SYNC_TS", "20260101000000"}},
       {"a", "b"}, true, {{"type1", "b"}, {"_timestamp", "20260101000000"}}, true},
      {"full takes every type",
       {{"a_SYNC_FLAG", "1"}, {"b_NEXT_SYNC_TS", "20260101000000"}},
       {"b", "a"}, false, {{"type1", "b"}, {"type2", "a"}}, false},
      {"unpadded times still order by value",
       {{"a_NEXT_SYNC_TS", "2026-1-10 9:00"}, {"b_NEXT_SYNC_TS", "2026-1-9 23:00"}},
       {"a", "b"}, true, {{"type1", "a"}, {"type2", "b"}, {"_timestamp", "2026-1-9 23:00"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(Path().c_str());
    Seed(c.stored);
    LocalSyncStore store(folder_.path());
    ASSERT_EQ(store.Open("D1"), Path());
    CContext context;
    context.Set("stale", "x");
    bool incremental = c.incremental;
    EXPECT_TRUE(store.PrepareSyncContext(context, SeqStrOf(c.types), incremental));
    EXPECT_EQ(incremental, c.still_incremental);
    CContext expected;
    expected.Set("listBy", "type");
    for (const auto& [key, value] : c.context) expected.Set(key, value);
    EXPECT_EQ(context.PrintString("; "), expected.PrintString("; "));
  }
  EXPECT_TRUE(log_.Contains("Prior Sync not detected for type b: incremental sync cannot be satisifed."));
  EXPECT_TRUE(log_.Contains("Type a already SYNCED: incremental sync request ignored."));

  // A host that remembers what it passed on needs no time stamp for an
  // incremental run: the request is full for the driver, without a warning.
  std::remove(Path().c_str());
  LocalSyncStore remembering(folder_.path());
  ASSERT_EQ(remembering.Open("D1"), Path());
  remembering.ListingRemembered(true);
  CContext context;
  bool incremental = true;
  EXPECT_TRUE(remembering.PrepareSyncContext(context, SeqStrOf({"c"}), incremental));
  EXPECT_FALSE(incremental);
  EXPECT_FALSE(log_.Contains("Prior Sync not detected for type c"));
}

TEST_F(LocalSyncStoreTest, ARequestWhoseTypesAreAllSynchronisedNamesNone) {
  Seed({{"a_SYNC_FLAG", "1"}});
  LocalSyncStore store(folder_.path());
  store.Open("D1");
  CContext context;
  bool incremental = true;
  EXPECT_FALSE(store.PrepareSyncContext(context, SeqStrOf({"a"}), incremental));
}

TEST_F(LocalSyncStoreTest, ADriverWithoutRealTimeNotificationMovesTheStartForward) {
  LocalSyncStore store(folder_.path());
  store.Open("D1");
  CContext done;
  done.Set("type1", "a");
  done.Set("type2", "b");
  done.Set("SyncGoodThruTimestamp", "20260105000000");
  store.RecordSyncDone(done, false);
  EXPECT_EQ(Read("a_NEXT_SYNC_TS"), "20260105000000");
  EXPECT_EQ(Read("b_NEXT_SYNC_TS"), "20260105000000");
  EXPECT_EQ(Read("a_SYNC_FLAG"), "");
  // Entering ready leaves such types alone: they carry no flag.
  store.RecordLastNotification("20260109000000");
  store.ResetSyncFlags(false);
  EXPECT_EQ(Read("a_NEXT_SYNC_TS"), "20260105000000");
  EXPECT_EQ(Read("SERVER_LAST_NOTIFICATION_TS"), "20260109000000");
  CWinConfigEx file(Path().c_str(), 0);
  EXPECT_EQ(file.GetString("_Root_", "Descriptor", ""), "0");
}

// A host that comes back catches up from the latest change the router took,
// confirmed or not, and names the changes the router has from there on, so
// that the catch-up brings each change once; the store survives the
// process.
TEST_F(LocalSyncStoreTest, ACatchUpStartsAtTheLatestChangeTheRouterTookAndNamesWhatItHas) {
  {
    LocalSyncStore store(folder_.path());
    store.Open("D1");
    CContext done;
    done.Set("type1", "st");
    store.RecordSyncDone(done, true);
    store.RecordAcceptedChange("2026/03/01::10:04", "st::4001::add");
    store.RecordAcceptedChange("2026/03/01::10:05", "st::4002::add");
    store.RecordAcceptedChange("2026/03/01::10:05", "st::4003::add");
    store.RecordLastNotification("2026/03/01::10:04");
    // Without a stamp the driver keeps no history: nothing to record.
    store.RecordAcceptedChange("", "st::4004::add");
  }
  LocalSyncStore store(folder_.path());
  store.Open("D1");
  store.ResetSyncFlags(true);
  EXPECT_EQ(Read("st_NEXT_SYNC_TS"), "2026/03/01::10:05");
  // Changes sent after the new host ran, before its catch-up, are named too.
  store.RecordAcceptedChange("2026/03/01::10:09", "st::4005::add");
  // An older change read again moves nothing back.
  store.RecordAcceptedChange("2026/03/01::10:01", "st::4000::add");
  EXPECT_EQ(Read("SERVER_LAST_ACCEPTED_TS"), "2026/03/01::10:09");
  CContext context;
  bool incremental = true;
  ASSERT_TRUE(store.PrepareSyncContext(context, SeqStrOf({"st"}), incremental));
  EXPECT_TRUE(incremental);
  EXPECT_EQ(context.Get("_timestamp"), "2026/03/01::10:05");
  EXPECT_EQ(context.Get("_seenIds"),
            "2026/03/01::10:05|st::4002::add,2026/03/01::10:05|st::4003::add,2026/03/01::10:09|st::4005::add");
  // Once the type is synchronised, only the latest stamp's changes are kept.
  CContext done;
  done.Set("type1", "st");
  store.RecordSyncDone(done, true);
  store.RecordAcceptedChange("2026/03/01::10:12", "st::4006::add");
  EXPECT_EQ(Read("SERVER_ACCEPTED_IDS"), "2026/03/01::10:12|st::4006::add");
}

// A host killed with its first changes' receipts still in memory finds
// only the change on its way in the file: the catch-up starts there rather
// than synchronising the type in full, and without any stamp the type's
// earlier start stays.
TEST_F(LocalSyncStoreTest, AKilledHostsCatchUpStartsAtTheChangeOnItsWay) {
  const struct {
    const char* name;
    Entries stored;
    const char* start;
  } cases[] = {
      {"only the change on its way",
       {{"st_SYNC_FLAG", "1"}, {"SERVER_PENDING_CHANGE", "run:1|digest|2026/03/01::10:04|st::4001::add"}},
       "2026/03/01::10:04"},
      {"the later of it and the last taken",
       {{"st_SYNC_FLAG", "1"},
        {"SERVER_LAST_ACCEPTED_TS", "2026/03/01::10:03"},
        {"SERVER_PENDING_CHANGE", "run:1|digest|2026/03/01::10:04|st::4001::add"}},
       "2026/03/01::10:04"},
      {"no stamp keeps the earlier start",
       {{"st_SYNC_FLAG", "1"}, {"st_NEXT_SYNC_TS", "2026/03/01::09:00"}},
       "2026/03/01::09:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(Path().c_str());
    Seed(c.stored);
    LocalSyncStore store(folder_.path());
    store.Open("D1");
    store.ResetSyncFlags(true);
    CContext context;
    bool incremental = true;
    ASSERT_TRUE(store.PrepareSyncContext(context, SeqStrOf({"st"}), incremental));
    EXPECT_TRUE(incremental);
    EXPECT_EQ(context.Get("_timestamp"), c.start);
  }
  EXPECT_FALSE(log_.Contains("Prior Sync not detected"));
}

// One write per device change: the change on its way goes to the file
// with the previous change's receipt; a change taken while on its way is
// written with the next one (a host killed meanwhile finds it still on its
// way and asks the router), or when the store closes.
TEST_F(LocalSyncStoreTest, EachChangeIsOneWriteCarryingThePreviousOnesReceipt) {
  {
    LocalSyncStore store(folder_.path());
    store.Open("D1");
    store.RecordPendingChange("run:1|digest|10:01|st::1");
    EXPECT_EQ(Read("SERVER_PENDING_CHANGE"), "run:1|digest|10:01|st::1");
    store.RecordAcceptedChange("10:01", "st::1");
    store.RecordLastNotification("10:01");
    // Not yet in the file: still on its way there.
    EXPECT_EQ(Read("SERVER_PENDING_CHANGE"), "run:1|digest|10:01|st::1");
    EXPECT_EQ(Read("SERVER_LAST_ACCEPTED_TS"), "");
    store.RecordPendingChange("run:2|digest|10:02|st::2");
    EXPECT_EQ(Read("SERVER_PENDING_CHANGE"), "run:2|digest|10:02|st::2");
    EXPECT_EQ(Read("SERVER_LAST_ACCEPTED_TS"), "10:01");
    EXPECT_EQ(Read("SERVER_LAST_NOTIFICATION_TS"), "10:01");
    store.RecordAcceptedChange("10:02", "st::2");
    // A change that was never on its way is written at once.
    store.RecordAcceptedChange("10:03", "st::3");
    EXPECT_EQ(Read("SERVER_LAST_ACCEPTED_TS"), "10:03");
    EXPECT_EQ(Read("SERVER_PENDING_CHANGE"), "");
    store.RecordPendingChange("run:4|digest|10:04|st::4");
    store.RecordAcceptedChange("10:04", "st::4");
  }
  EXPECT_EQ(Read("SERVER_LAST_ACCEPTED_TS"), "10:04");
  EXPECT_EQ(Read("SERVER_PENDING_CHANGE"), "");
}

// While a type waits for its synchronisation the ids of the changes the
// router took are kept, but not without a bound: the newest 512 stay.
TEST_F(LocalSyncStoreTest, TheIdsOfTakenChangesAreBoundedWhileATypeWaits) {
  Seed({{"st_SYNC_FLAG", "0"}, {"st_NEXT_SYNC_TS", "2026/03/01::10:00"}});
  LocalSyncStore store(folder_.path());
  store.Open("D1");
  for (int i = 0; i < 600; ++i) store.RecordAcceptedChange("2026/03/01::10:05", "st::" + std::to_string(i));
  const std::string ids = Read("SERVER_ACCEPTED_IDS");
  EXPECT_EQ(std::count(ids.begin(), ids.end(), ',') + 1, 512);
  EXPECT_EQ(ids.substr(ids.rfind(',') + 1), "2026/03/01::10:05|st::599");
  EXPECT_EQ(ids.substr(0, ids.find(',')), "2026/03/01::10:05|st::88");
}

// Changes the device can no longer report make an incremental request for
// their types a full one.
TEST_F(LocalSyncStoreTest, TypesMarkedUnsynchronisedAreSynchronisedInFull) {
  Seed({{"st_SYNC_FLAG", "1"}, {"st_NEXT_SYNC_TS", "2026/03/01::10:05"}, {"tr_NEXT_SYNC_TS", "2026/03/01::10:05"}});
  LocalSyncStore store(folder_.path());
  store.Open("D1");
  store.MarkTypesUnsynced({"st"});
  store.ResetSyncFlags(true);
  CContext context;
  bool incremental = true;
  ASSERT_TRUE(store.PrepareSyncContext(context, SeqStrOf({"tr", "st"}), incremental));
  EXPECT_FALSE(incremental);
  EXPECT_EQ(context.Get("type2"), "st");
  EXPECT_EQ(context.Get("_timestamp"), "");
}

// The change the device last failed is kept beside the synchronisation
// record; a file written before it was kept reads as none and keeps the
// rest.
TEST_F(LocalSyncStoreTest, TheFailedChangeIsKeptAcrossOpeningsAndAnOlderFileHasNone) {
  Seed({{"a_SYNC_FLAG", "1"}, {"SERVER_LAST_NOTIFICATION_TS", "20260101000000"}});
  {
    LocalSyncStore store(folder_.path());
    ASSERT_FALSE(store.Open("D1").empty());
    EXPECT_EQ(store.FailedChange(), "");
    store.RecordFailedChange("7:00ff00ff00ff00ff");
  }
  LocalSyncStore store(folder_.path());
  ASSERT_FALSE(store.Open("D1").empty());
  EXPECT_EQ(store.FailedChange(), "7:00ff00ff00ff00ff");
  EXPECT_EQ(Read("a_SYNC_FLAG"), "1");
  EXPECT_EQ(Read("SERVER_LAST_NOTIFICATION_TS"), "20260101000000");
  store.RecordFailedChange("");
  EXPECT_EQ(store.FailedChange(), "");
  EXPECT_EQ(Read("LAST_FAILED_CHANGE"), "");
  EXPECT_EQ(CWinConfigEx(Path().c_str(), 0).GetString("_sync_", "LAST_FAILED_CHANGE", "absent"), "absent");
}

// A removal the file refuses (another writer holds it past the lock's
// bound) is named at error level with the entry that stays; once the file
// is free the next removal is made.
TEST_F(LocalSyncStoreTest, ARemovalTheFileRefusesIsNamedAndTheEntryStays) {
  Seed({{"a_SYNC_FLAG", "1"}});
  LocalSyncStore store(folder_.path());
  ASSERT_FALSE(store.Open("D1").empty());
  store.RecordFailedChange("7:00ff00ff00ff00ff");
  {
    nim::test::HungIniWriter holder(Path(), std::chrono::milliseconds(100));
    store.RecordFailedChange("");
  }
  EXPECT_EQ(log_.LevelOf("cannot be written: LAST_FAILED_CHANGE stays in it"), nim::log::kError);
  EXPECT_EQ(Read("LAST_FAILED_CHANGE"), "7:00ff00ff00ff00ff");
  store.RecordFailedChange("");
  EXPECT_EQ(Read("LAST_FAILED_CHANGE"), "");
  EXPECT_EQ(log_.Count("LAST_FAILED_CHANGE stays in it"), 1);
}

TEST_F(LocalSyncStoreTest, AnIdThatWouldLeaveTheFolderKeepsNothing) {
  for (const char* id : {"", "..", "../D1", "a/b"}) {
    LocalSyncStore store(folder_.path());
    EXPECT_EQ(store.Open(id), "") << id;
    store.RecordLastNotification("20260109000000");
  }
  EXPECT_FALSE(CWinConfigEx((folder_.path() + std::string("/../D1.dta")).c_str(), 0).Exists());
}

TEST(DsmDataFolderTest, TheEnvironmentOverridesTheProgramsFolder) {
  ::unsetenv("NIMBREL_DSM_DATA");
  EXPECT_EQ(DsmDataFolder("/opt/nimbrel/bin/Wolvin"), "/opt/nimbrel/bin");
  EXPECT_EQ(DsmDataFolder("bin/Wolvin"), "bin");
  ::setenv("NIMBREL_DSM_DATA", "/var/lib/nimbrel", 1);
  EXPECT_EQ(DsmDataFolder("/opt/nimbrel/bin/Wolvin"), "/var/lib/nimbrel");
  ::unsetenv("NIMBREL_DSM_DATA");
}

TEST(TimestampOrderTest, DigitRunsCompareByValue) {
  EXPECT_TRUE(TimestampBefore("20260101000000", "20260102000000"));
  EXPECT_FALSE(TimestampBefore("20260102000000", "20260101000000"));
  EXPECT_TRUE(TimestampBefore("2026-1-9", "2026-01-10"));
  EXPECT_FALSE(TimestampBefore("2026-01-10", "2026-1-9"));
  EXPECT_TRUE(TimestampBefore("2026-01-09", "2026-01-09 00:00"));
  EXPECT_FALSE(TimestampBefore("x", "x"));
}

}  // namespace
}  // namespace nim::dsmhost::test
