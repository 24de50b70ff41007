// The PBX driver's change listener under the DSM host: the host starts it
// for a synchronisation and while running, changes made on the switch by
// other logins reach the fake router as read back from the switch, and
// the stream's faults close the agent.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "dsmhost/local_sync_store.h"
#include "pbx_host_fixture.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"
#include "support/temp_dir.h"

using nim::protocol::CContext;
using nim::protocol::kContextSeparator;

namespace nim::dsmhost::test {
namespace {

using namespace std::chrono_literals;
using Op = nim::test::FakeRouter::Operation;
using nim::sim::PbxObjectType;
using nim::sim::PbxScript;
using nim::sim::PbxStandIn;

// One notification the router received: its lines and context.
struct Change {
  std::vector<std::string> lines;
  CContext context;
  bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
};

// What the driver reports through the messenger, kept while it lives.
class DriverMessages {
 public:
  DriverMessages() {
    // The handler stays for the process; it keeps texts while a record lives.
    nim::protocol::GetMessenger().setMsgHandler([](int type, const char* text) {
      std::lock_guard<std::mutex> lock(Mutex());
      if (Active()) Texts().emplace_back(type, text);
    });
    std::lock_guard<std::mutex> lock(Mutex());
    Active() = true;
  }
  ~DriverMessages() {
    std::lock_guard<std::mutex> lock(Mutex());
    Active() = false;
    Texts().clear();
  }
  int Count(const std::string& fragment, int type) const {
    std::lock_guard<std::mutex> lock(Mutex());
    return static_cast<int>(std::count_if(Texts().begin(), Texts().end(), [&](const auto& entry) {
      return entry.first == type && entry.second.find(fragment) != std::string::npos;
    }));
  }
  std::string All() const {
    std::lock_guard<std::mutex> lock(Mutex());
    std::string all;
    for (const auto& entry : Texts()) all += std::to_string(entry.first) + ": " + entry.second + "\n";
    return all;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static bool& Active() {
    static bool active = false;
    return active;
  }
  static std::vector<std::pair<int, std::string>>& Texts() {
    static std::vector<std::pair<int, std::string>> texts;
    return texts;
  }
};

class PbxListenerHostTest : public PbxHostFixture {
 protected:
  PbxListenerHostTest() : PbxHostFixture(TwoLogins()) {}

  CORBA::Boolean InitializeDriver(const std::vector<std::string>& listener = {},
                                  const std::vector<std::string>& connection = {}) {
    const std::string port = "Port=" + std::to_string(stand_in_.Port());
    std::vector<std::string> lines = {"[_Root_]", "DSMID=PBX1", "Name=PBX1", "ConnectorSection=_connection_",
                                      "ListenerSection=_listener_", "Type1=korvathStation", "[_Protocol_]",
                                      "Driver=kestra", "[_Subscriptions_]", "user=*", "[_connection_]",
                                      "Server=127.0.0.1", port, "Login=admin", "Password=secret", "ZEPL=3",
                                      "PromptTimeout=2000"};
    lines.insert(lines.end(), connection.begin(), connection.end());
    lines.insert(lines.end(), {"[_listener_]", "Server=127.0.0.1", port, "Login=watcher", "Password=secret",
                               "ZEPL=3", "PromptTimeout=2000"});
    lines.insert(lines.end(), listener.begin(), listener.end());
    lines.push_back("[korvathStation]");
    lines.insert(lines.end(), kStationKeys.begin(), kStationKeys.end());
    Nim::DataStoreInfo info;
    info.DSID = CORBA::string_dup("ignored");
    info.ConfigData = SeqStrOf(lines);
    return dsm_->Initialize(info);
  }

  void Start(const std::vector<std::string>& listener = {}, const std::vector<std::string>& connection = {}) {
    ASSERT_TRUE(InitializeDriver(listener, connection));
    ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
    ASSERT_TRUE(dsm_->Run());
    ASSERT_TRUE(WaitFor([&] { return stand_in_.Streams() == 1; })) << Log();
  }

  // A host that gives up while the switch refuses logins, with station
  // 1234 added meanwhile held under its mark; the host is gone afterwards,
  // the switch takes logins again. Answers the local store's file.
  std::string HoldAStation() {
    DestroyServant();
    CreateServantWith(std::make_unique<DSMProcessor>(timings_), std::make_unique<LocalSyncStore>(data_.path()));
    Start({}, {"autorecovery=1"});
    PbxScript refusing = TwoLogins();
    refusing.login_delay = 300ms;
    refusing.reject_login_text = "Login refused: maintenance";
    stand_in_.SetScript(refusing);
    stand_in_.Drop();
    stand_in_.Store().Put("station", "1234", {{kName, "New"}});
    stand_in_.Announce("clerk", "add", "station", "1234");
    EXPECT_TRUE(log_.WaitFor("Device Connection was lost and could not be auto-recovered", 20s)) << Log();
    EXPECT_TRUE(log_.Contains("OUT OF SYNC: 1 changes of the device since ")) << Log();
    const std::string store = data_.path() + std::string("/PBX1.dta");
    {
      nim::protocol::CWinConfigEx kept(store.c_str(), 0);
      EXPECT_FALSE(kept.GetString("_sync_", "OUT_OF_SYNC_SINCE", "").empty()) << nim::test::ReadFile(store);
    }
    EXPECT_EQ(router_servant_->Notifies().size(), 0u);
    // The state agent ends the host and starts another once the switch is
    // back.
    DestroyServant();
    stand_in_.SetScript(TwoLogins());
    return store;
  }

  template <typename Fn>
  static bool WaitFor(Fn&& condition, std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return condition();
  }

  std::vector<Change> Changes() {
    std::vector<Change> changes;
    for (const auto& call : router_servant_->Notifies()) {
      Change change;
      for (CORBA::ULong i = 0; i < call.cd.valStrings.length(); ++i) change.lines.emplace_back(call.cd.valStrings[i]);
      change.context = CContext(static_cast<const char*>(call.cd.trans_context), kContextSeparator);
      changes.push_back(change);
    }
    return changes;
  }

  static PbxScript TwoLogins() {
    PbxScript script = Untyped();
    script.other_logins = {"watcher"};
    return script;
  }
};

TEST_F(PbxListenerHostTest, TheHostSynchronisesThroughTheListener) {
  for (const char* key : {"1001", "1002", "1003"}) stand_in_.Store().Put("station", key, {{kName, "Desk"}});
  ASSERT_TRUE(InitializeDriver());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  ASSERT_TRUE(dsm_->Sync(SeqStrOf({"korvathStation"}), true));
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 4, 10s)) << Log();
  const std::vector<Change> changes = Changes();
  EXPECT_EQ(changes.back().context.Get("_OpType"), "EndOfSync");
  EXPECT_TRUE(changes[0].Has("korvathStation.korvExtension=1001")) << changes[0].lines.size();
  EXPECT_TRUE(log_.WaitFor("DSM Synchronization is complete.", 5s)) << Log();
  EXPECT_FALSE(log_.Contains("Notification agent could not be started.")) << Log();
  EXPECT_EQ(stand_in_.Streams(), 1) << "the listener's session runs the history stream";
}

TEST_F(PbxListenerHostTest, ChangesByOtherLoginsReachTheRouterAsReadFromTheSwitch) {
  stand_in_.Store().Put("station", "1234", {{kName, "Lobby"}});
  Start();
  stand_in_.Announce("clerk", "change", "station", "1234");
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 5s)) << Log();
  Change modify = Changes()[0];
  EXPECT_TRUE(modify.Has("korvathStation.opType=MODIFY"));
  EXPECT_TRUE(modify.Has("korvathStation.korvExtension=1234"));
  EXPECT_TRUE(modify.Has("korvathStation.korvName=Lobby")) << "read back from the switch";
  // The protocol listener turns the driver's login into a line and keeps
  // the rest of the driver's context to itself.
  EXPECT_TRUE(modify.Has("korvathStation.loginId=clerk"));
  EXPECT_EQ(modify.context.Get("_opType"), "MODIFY");

  // A type nobody configured, a blocked record and a malformed one are
  // passed over; the removal after them arrives, and records are handled
  // in order, so nothing of theirs can follow it.
  stand_in_.Announce("clerk", "change", "vector", "5");
  stand_in_.Announce("clerk", "change", "station", "1234 : locked");
  stand_in_.AnnounceRaw("d9:xx\tclerk\tchange\tstation\t1234\t1/5");
  stand_in_.Store().Remove("station", "1234");
  stand_in_.Announce("clerk", "remove", "station", "1234");
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 2, 5s)) << Log();
  const std::vector<Change> changes = Changes();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[1].Has("korvathStation.opType=DELETED"));
  EXPECT_TRUE(changes[1].Has("korvathStation.korvExtension=1234"));
  const auto displays = [&](const std::string& key) {
    const auto sent = stand_in_.Commands();
    return std::count(sent.begin(), sent.end(), "cdisplay station " + key);
  };

  // A change whose object cannot be read is tried a few times, never sent.
  stand_in_.Store().Put("station", "4040", {{kName, "Desk"}});
  stand_in_.Store().FailNext(nim::sim::PbxFault::kErrorLine, "e0 0 c8f2 Station busy", 0, "cdisplay station 4040",
                             true);
  stand_in_.Announce("clerk", "change", "station", "4040");
  EXPECT_TRUE(WaitFor([&] { return displays("4040") == 3; })) << Log();
  stand_in_.Store().FailNext(nim::sim::PbxFault::kNone);

  // A change of an object gone since is passed on as recorded, with its
  // key: the removal that follows it completes the picture. It is read
  // after the given-up change, so no fourth try of that one follows it.
  stand_in_.Announce("clerk", "change", "station", "5050");
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 3, 5s)) << Log();
  EXPECT_EQ(displays("4040"), 3);
  ASSERT_EQ(Changes().size(), 3u);
  EXPECT_TRUE(Changes()[2].Has("korvathStation.opType=MODIFY"));
  EXPECT_TRUE(Changes()[2].Has("korvathStation.korvExtension=5050"));
  EXPECT_EQ(displays("5050"), 1) << "not found is an answer, not a failure to retry";
}

// A change the switch refuses leaves no expectation of its echo behind:
// the same change made cleanly right after completes about as fast as any
// change, and a change a craft terminal makes under the driver's own login
// after a refused one still reaches the router.
TEST_F(PbxListenerHostTest, ARefusedChangeLeavesNoEchoExpectedBehind) {
  stand_in_.Store().Put("station", "1234", {{kName, "Lobby"}});
  // An echo left expected would hold the clean change for the whole minute.
  Start({}, {"ExecutionTimeout=60000"});
  const auto change = [&](const std::string& name, std::string* text) {
    const auto start = std::chrono::steady_clock::now();
    const Nim::UpdateResult result = Update(
        {"korvathStation.opType=MODIFY", "korvathStation.korvExtension=1234", "korvathStation.korvName=" + name}, text);
    return std::make_pair(result, std::chrono::steady_clock::now() - start);
  };
  const auto refuse = [&] {
    stand_in_.Store().FailNext(nim::sim::PbxFault::kErrorLine, "e0 8005ff00 c8f3 Name not allowed", 0,
                               "cch station 1234");
  };
  std::string text;
  const auto normal = change("Hall", &text);
  ASSERT_EQ(normal.first, Nim::success) << text << Log();

  // Refused, the change is kept for the router to offer again.
  refuse();
  EXPECT_NE(FailureOf([&] { change("Bad", &text); }).find("Name not allowed"), std::string::npos);
  const auto again = change("Desk", &text);
  ASSERT_EQ(again.first, Nim::success) << text << Log();
  EXPECT_EQ(stand_in_.Store().Get("station", "1234")[kName], "Desk");
  // Half the echo's bound: far above any clean change, even on a busy machine.
  EXPECT_LT(again.second, 30s) << "the clean change waited for an echo: "
                               << std::chrono::duration_cast<std::chrono::milliseconds>(again.second).count()
                               << " ms against " << std::chrono::duration_cast<std::chrono::milliseconds>(normal.second).count()
                               << " ms";

  refuse();
  EXPECT_NE(FailureOf([&] { change("Bad", &text); }).find("Name not allowed"), std::string::npos);
  stand_in_.Store().Put("station", "1234", {{kName, "Craft"}});
  stand_in_.Announce("admin", "change", "station", "1234");
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 30s)) << Log();
  const Change craft = Changes()[0];
  EXPECT_TRUE(craft.Has("korvathStation.korvName=Craft"));
  EXPECT_TRUE(craft.Has("korvathStation.loginId=admin"));
}

// Changes made on the switch while the driver's command session is down
// wait for it: once the host's recovery has logged in again, the addition,
// change and removal of a station reach the router in order, each once.
TEST_F(PbxListenerHostTest, SwitchChangesMadeWhileTheCommandSessionIsDownArriveInOrderOnce) {
  Start({}, {"autorecovery=1"});
  PbxScript slow = TwoLogins();
  slow.login_delay = 1500ms;
  stand_in_.SetScript(slow);
  stand_in_.Drop();
  ASSERT_TRUE(log_.WaitFor("Device Connection Failure detected.", 5s)) << Log();
  stand_in_.Store().Put("station", "1234", {{kName, "New"}});
  stand_in_.Announce("clerk", "add", "station", "1234");
  stand_in_.Store().Put("station", "1234", {{kName, "Moved"}});
  stand_in_.Announce("clerk", "change", "station", "1234");
  stand_in_.Store().Remove("station", "1234");
  stand_in_.Announce("clerk", "remove", "station", "1234");

  ASSERT_TRUE(log_.WaitFor("Connection auto-recovery was successful.", 20s)) << Log();
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 3, 10s)) << Log();
  // A change made now arrives behind anything the recovery could still send.
  stand_in_.Store().Put("station", "1235", {{kName, "Last"}});
  stand_in_.Announce("clerk", "add", "station", "1235");
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 4, 10s)) << Log();
  const std::vector<Change> changes = Changes();
  ASSERT_EQ(changes.size(), 4u) << Log();
  EXPECT_TRUE(changes[3].Has("korvathStation.korvExtension=1235"));
  const char* operations[] = {"ADD", "MODIFY", "DELETED"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(changes[i].Has(std::string("korvathStation.opType=") + operations[i])) << i;
    EXPECT_TRUE(changes[i].Has("korvathStation.korvExtension=1234")) << i;
  }
}

// Silence past the heartbeat time-out, the end of the stream and a lost
// session each close the agent; with auto-recovery the host attaches the
// listener again, which logs in anew and restarts the stream.
TEST_F(PbxListenerHostTest, TheStreamsEndsCloseTheAgentAndRecoveryListensAgain) {
  PbxScript script = TwoLogins();
  script.heartbeat_interval = 50ms;
  stand_in_.SetScript(script);
  stand_in_.SetHeartbeat(false);
  Start({"HeartBeatTimeout=400"}, {"autorecovery=1"});
  // A new stream, not one the stand-in has yet to see go: the device's
  // own reconnection also logs in.
  int started = stand_in_.StreamsStarted();
  const auto listensAgain = [&] {
    return WaitFor([&] { return stand_in_.StreamsStarted() > started && stand_in_.Streams() == 1; }, 20s);
  };
  EXPECT_TRUE(log_.WaitFor("Agent Connection closed", 20s)) << Log();
  stand_in_.SetHeartbeat(true);
  EXPECT_TRUE(listensAgain()) << Log();

  for (const bool drop : {false, true}) {
    started = stand_in_.StreamsStarted();
    const int closed = log_.Count("Agent Connection closed");
    if (drop) {
      stand_in_.DropStreams();
    } else {
      stand_in_.EndStreams();
    }
    EXPECT_TRUE(WaitFor([&] { return log_.Count("Agent Connection closed") > closed; }, 20s)) << drop << Log();
    EXPECT_TRUE(listensAgain()) << drop << Log();
  }
  // The stream that came back carries changes again.
  stand_in_.Store().Put("station", "1234", {{kName, "Lobby"}});
  stand_in_.Announce("clerk", "change", "station", "1234");
  EXPECT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 5s)) << Log();
}

// A silent switch fails an update and closes the device; the host's
// recovery logs in again and the next update goes through.
TEST_F(PbxListenerHostTest, AfterADeviceErrorRecoveryLogsInAgainAndTheNextUpdateSucceeds) {
  stand_in_.Store().Put("station", "1234", {{kName, "Lobby"}});
  Start({}, {"autorecovery=1", "[_Connection_Root_]", "ResponseTimeoutList=300"});
  const int logins = stand_in_.Connections();
  stand_in_.Store().FailNext(nim::sim::PbxFault::kSilent);
  EXPECT_THROW(Update({"korvathStation.opType=MODIFY", "korvathStation.korvExtension=1234", "korvathStation.korvName=x"}),
               Nim::DSMFailure);
  EXPECT_TRUE(log_.WaitFor("Device Connection Failure detected.", 5s)) << Log();
  EXPECT_TRUE(log_.WaitFor("Connection auto-recovery was successful.", 20s)) << Log();
  EXPECT_GT(stand_in_.Connections(), logins) << "a new login";
  std::string text;
  EXPECT_EQ(Update({"korvathStation.opType=MODIFY", "korvathStation.korvExtension=1234", "korvathStation.korvName=Hall"},
                   &text),
            Nim::success)
      << text << Log();
  EXPECT_EQ(stand_in_.Store().Get("station", "1234")[kName], "Hall");
}

// The local date `daysAgo` days back, as the switch writes it ("M/D"), and
// as a time stamp of the driver's form at midnight.
std::string SwitchDate(int daysAgo, bool stamp) {
  const std::time_t then = std::time(nullptr) - daysAgo * 86400;
  std::tm local{};
  localtime_r(&then, &local);
  char text[64];
  if (stamp) {
    std::snprintf(text, sizeof text, "%04d/%02d/%02d::00:00", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
  } else {
    std::snprintf(text, sizeof text, "%d/%d", local.tm_mon + 1, local.tm_mday);
  }
  return text;
}

// A synchronisation after an earlier one reads only what the switch's
// history lists as changed since then, and only of the requested types.
TEST_F(PbxListenerHostTest, AnIncrementalSynchronisationReadsTheSwitchsHistory) {
  {
    nim::protocol::CWinConfigEx store((data_.path() + std::string("/PBX1.dta")).c_str(), 0);
    store.PutString("_sync_", "korvathStation_NEXT_SYNC_TS", SwitchDate(1, true).c_str());
    store.Flush();
  }
  DestroyServant();
  CreateServantWith(std::make_unique<DSMProcessor>(timings_), std::make_unique<LocalSyncStore>(data_.path()));
  for (const char* key : {"1000", "1001", "1002"}) stand_in_.Store().Put("station", key, {{kName, "Desk"}});
  stand_in_.AnnounceAt("9:05", SwitchDate(3, false), "clerk", "change", "station", "1000");
  stand_in_.Announce("clerk", "add", "station", "1001");
  stand_in_.Announce("clerk", "change", "vector", "5");
  stand_in_.Announce("clerk", "change", "station", "1002");
  ASSERT_TRUE(InitializeDriver());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  ASSERT_TRUE(dsm_->Sync(SeqStrOf({"korvathStation"}), false));
  EXPECT_TRUE(log_.WaitFor("DSM Synchronization is complete.", 10s)) << Log();
  const std::vector<Change> changes = Changes();
  ASSERT_EQ(changes.size(), 3u) << Log();
  EXPECT_TRUE(changes[0].Has("korvathStation.korvExtension=1001"));
  EXPECT_TRUE(changes[1].Has("korvathStation.korvExtension=1002"));
  EXPECT_TRUE(changes[1].Has("korvathStation.korvName=Desk")) << "read from the switch";
  EXPECT_EQ(changes[2].context.Get("_OpType"), "EndOfSync");
  const std::vector<std::string> sent = stand_in_.Commands();
  EXPECT_NE(std::find(sent.begin(), sent.end(), "clist history\rf3\t5\t6\t7\t8\t2"), sent.end());
  EXPECT_EQ(std::find(sent.begin(), sent.end(), "clist station"), sent.end()) << "no full listing";
}

// The command session is lost and the switch refuses logins for longer
// than the host's one recovery: the host gives up and is ended, as the
// state agent ends it. The station added on the switch meanwhile was held
// by the driver; the local store keeps where the switch's history must be
// read from, and the next host reads it and passes the station on, once.
TEST_F(PbxListenerHostTest, AChangeHeldWhenTheHostGivesUpReachesTheRouterThroughTheNextHost) {
  const std::string store = HoldAStation();
  CreateServantWith(std::make_unique<DSMProcessor>(timings_), std::make_unique<LocalSyncStore>(data_.path()));
  Start({}, {"autorecovery=1"});
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 10s)) << Log();
  // A change made now arrives behind anything the re-read could still send.
  stand_in_.Store().Put("station", "1235", {{kName, "Last"}});
  stand_in_.Announce("clerk", "add", "station", "1235");
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 2, 10s)) << Log();
  const std::vector<Change> changes = Changes();
  ASSERT_EQ(changes.size(), 2u) << Log();
  EXPECT_TRUE(changes[1].Has("korvathStation.korvExtension=1235"));
  EXPECT_TRUE(changes[0].Has("korvathStation.opType=ADD"));
  EXPECT_TRUE(changes[0].Has("korvathStation.korvExtension=1234"));
  EXPECT_TRUE(changes[0].Has("korvathStation.korvName=New")) << "read from the switch";
  nim::protocol::CWinConfigEx kept(store.c_str(), 0);
  EXPECT_EQ(kept.GetString("_sync_", "OUT_OF_SYNC_SINCE", ""), "") << "the mark is handed on once";
}

// The next host asks for the held station while the switch refuses its
// history listing: the error carries the switch's text, the mark stays and
// nothing goes to the router; once the switch lists its history again the
// station arrives and the mark goes.
TEST_F(PbxListenerHostTest, ARefusedHistoryListingAfterARestartKeepsTheMarkUntilTheStationArrives) {
  const std::string store = HoldAStation();
  stand_in_.RefuseHistory("e1 00000000 2c0a History listing not allowed");
  DriverMessages driver;
  CreateServantWith(std::make_unique<DSMProcessor>(timings_), std::make_unique<LocalSyncStore>(data_.path()));
  Start({}, {"autorecovery=1"});
  ASSERT_TRUE(WaitFor(
      [&] {
        return driver.Count("History listing not allowed; they stay marked as out of step",
                            nim::protocol::msg::MSG_ERROR) >= 1;
      },
      20s))
      << driver.All();
  EXPECT_EQ(router_servant_->Notifies().size(), 0u) << Log();
  {
    nim::protocol::CWinConfigEx kept(store.c_str(), 0);
    EXPECT_NE(kept.GetString("_sync_", "OUT_OF_SYNC_SINCE", ""), "") << nim::test::ReadFile(store);
  }
  stand_in_.RefuseHistory("");
  // The mark goes once the station has gone: anything sent while the
  // listing was refused would be there before it.
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 20s)) << Log();
  ASSERT_TRUE(log_.WaitFor("out-of-sync mark is cleared", 10s)) << Log();
  const std::vector<Change> changes = Changes();
  ASSERT_EQ(changes.size(), 1u) << Log();
  EXPECT_TRUE(changes[0].Has("korvathStation.korvExtension=1234"));
  nim::protocol::CWinConfigEx kept(store.c_str(), 0);
  EXPECT_EQ(kept.GetString("_sync_", "OUT_OF_SYNC_SINCE", ""), "");
  // What the router took is recorded for a later catch-up, once its call
  // has returned.
  EXPECT_TRUE(WaitFor([&] {
    return nim::test::ReadFile(store).find("|korvathStation::1234::add") != std::string::npos;
  })) << nim::test::ReadFile(store);
}

// The next host finds the switch's history forgotten back to the mark: a
// warning names the type and the time from which changes may be lost, and
// the host synchronises the type fully itself, with no operator's request:
// the held station arrives with it, the type counts as synchronised, and
// the DSM runs on.
TEST_F(PbxListenerHostTest, AHistoryForgottenBackToTheMarkMakesTheHostSynchroniseTheTypeFully) {
  const std::string store = HoldAStation();
  stand_in_.ForgetHistory();
  DriverMessages driver;
  CreateServantWith(std::make_unique<DSMProcessor>(timings_), std::make_unique<LocalSyncStore>(data_.path()));
  Start({}, {"autorecovery=1"});
  ASSERT_TRUE(WaitFor(
      [&] {
        return driver.Count("changes of korvathStation made since then may be lost", nim::protocol::msg::MSG_WARNING) ==
               1;
      },
      20s))
      << driver.All();
  ASSERT_TRUE(log_.WaitFor("OUT OF SYNC: the device no longer reports its changes of korvathStation since", 10s))
      << Log();
  ASSERT_TRUE(log_.WaitFor("Changes of korvathStation the device reported were lost: the host starts a full "
                           "synchronisation of them.", 10s))
      << Log();
  const auto ended = [&] {
    const std::vector<Change> changes = Changes();
    return std::any_of(changes.begin(), changes.end(),
                       [](const Change& c) { return c.context.Get("_OpType") == "EndOfSync"; });
  };
  ASSERT_TRUE(WaitFor(ended, 20s)) << Log();
  const std::vector<Change> changes = Changes();
  EXPECT_TRUE(std::any_of(changes.begin(), changes.end(), [](const Change& c) {
    return c.context.Get("_OpType") != "" && c.Has("korvathStation.korvExtension=1234");
  })) << Log();
  EXPECT_TRUE(WaitFor([&] {
    return nim::protocol::CWinConfigEx(store.c_str(), 0).GetString("_sync_", "korvathStation_SYNC_FLAG", "") == "1";
  })) << nim::test::ReadFile(store);
  EXPECT_TRUE(WaitFor([&] { return State() == Nim::running; })) << Log();
}

// 10,300 changes on the switch while the command session is down: more
// than the driver's queue holds. Those that did not fit are read again from
// the switch's history; each change reaches the router once.
TEST_F(PbxListenerHostTest, MoreSwitchChangesThanTheQueueHoldsEachReachTheRouterOnce) {
  constexpr int kChanges = 10300;
  for (int i = 0; i < kChanges; ++i) stand_in_.Store().Put("station", std::to_string(20000 + i), {{kName, "Desk"}});
  // The new login waits long enough for every change to arrive first.
  Start({}, {"autorecovery=1", "PromptTimeout=30000"});
  PbxScript slow = TwoLogins();
  slow.login_delay = 6000ms;
  stand_in_.SetScript(slow);
  stand_in_.Drop();
  ASSERT_TRUE(log_.WaitFor("Device Connection Failure detected.", 5s)) << Log();
  for (int i = 0; i < kChanges; ++i) stand_in_.Announce("clerk", "change", "station", std::to_string(20000 + i));
  ASSERT_TRUE(log_.WaitFor("Connection auto-recovery was successful.", 30s)) << Log();
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, kChanges, 240s)) << router_servant_->Notifies().size();
  // One more change after them reaches the router after anything sent
  // twice before it.
  const std::string marker = std::to_string(20000 + kChanges);
  stand_in_.Store().Put("station", marker, {{kName, "Desk"}});
  stand_in_.Announce("clerk", "change", "station", marker);
  auto has_marker = [&] {
    for (const Change& change : Changes()) {
      if (change.Has("korvathStation.korvExtension=" + marker)) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(has_marker, 20s)) << Log();
  std::vector<Change> changes = Changes();
  ASSERT_TRUE(changes.back().Has("korvathStation.korvExtension=" + marker));
  changes.pop_back();
  EXPECT_EQ(changes.size(), static_cast<size_t>(kChanges));
  std::map<std::string, int> seen;
  for (const Change& change : changes) {
    for (const std::string& line : change.lines) {
      if (line.rfind("korvathStation.korvExtension=", 0) == 0) ++seen[line.substr(29)];
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kChanges));
  int twice = 0;
  for (const auto& entry : seen) twice += entry.second > 1 ? 1 : 0;
  EXPECT_EQ(twice, 0);
  const std::vector<std::string> sent = stand_in_.Commands();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "clist history\rf3\t5\t6\t7\t8\t2"), 1)
      << "what did not fit was read again from the history";
}

// The session is cut after the switch had a whole addition: the switch
// made it and the session is cut before its answer or while the object is
// read back, or the session is cut right after the command's echo and the
// switch made nothing. Whether the switch made it is unknown: the host
// keeps the change (DSMFailure, so that the router offers it again) rather
// than answer a failure the router would drop. Offered again, the driver
// reads the station first: made by the first try, it is confirmed with the
// addition sent once; not made, it is made now.
struct CutAfterChange {
  const char* name;
  nim::sim::PbxFault fault;
  const char* command;
  const char* after;  // the fault waits for this command (empty: none)
  const char* explanation;
  bool made;  // whether the switch made the first try
};

class PbxHostCutTest : public PbxListenerHostTest, public ::testing::WithParamInterface<CutAfterChange> {};

TEST_P(PbxHostCutTest, AnAdditionWhoseAnswerWasCutIsKeptAndReadBackOnItsNextOffer) {
  const CutAfterChange& cut = GetParam();
  Start({}, {"autorecovery=1"});
  stand_in_.Store().FailNext(cut.fault, "", 0, cut.command, false, 0, cut.after);
  const std::vector<std::string> station = {"korvathStation.opType=ADD", "korvathStation.korvExtension=1234",
                                            "korvathStation.korvName=Lobby"};
  std::string reason;
  try {
    const Nim::UpdateResult result = Update(station, &reason);
    ADD_FAILURE() << "answered " << result << ": " << reason << Log();
  } catch (const Nim::DSMFailure& failure) {
    reason = static_cast<const char*>(failure.reason);
  }
  EXPECT_NE(reason.find("The results are indeterminate."), std::string::npos) << reason;
  EXPECT_NE(reason.find(cut.explanation), std::string::npos) << reason;
  EXPECT_EQ(stand_in_.Store().Has("station", "1234"), cut.made);
  // The router offers it again once the host has its session back.
  ASSERT_TRUE(log_.WaitFor("Connection auto-recovery was successful.", 20s)) << Log();

  std::string text;
  Nim::UpdateResult result = Nim::failure;
  ASSERT_NO_THROW(result = Update(station, &text)) << Log();
  EXPECT_EQ(result, cut.made ? Nim::success : Nim::modified) << text;
  EXPECT_EQ(text.find("already exists"), std::string::npos) << text;
  EXPECT_EQ(stand_in_.Store().Get("station", "1234")[kName], "Lobby");
  const auto sent = stand_in_.Commands();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& c) { return c.rfind("cadd ", 0) == 0; }),
            cut.made ? 1 : 2);
}

INSTANTIATE_TEST_SUITE_P(
    WhereTheSessionIsCut, PbxHostCutTest,
    ::testing::Values(CutAfterChange{"BeforeTheAnswer", nim::sim::PbxFault::kDropAfterChange, "cadd station 1234", "",
                                     "whether the switch made the change is unknown", true},
                      CutAfterChange{"DuringTheReadBack", nim::sim::PbxFault::kDrop, "cdisplay station 1234",
                                     "cadd station 1234", "the session was lost while the object was read back", true},
                      CutAfterChange{"AfterTheEcho", nim::sim::PbxFault::kDrop, "cadd station 1234", "",
                                     "whether the switch made the change is unknown", false}),
    [](const ::testing::TestParamInfo<CutAfterChange>& info) { return std::string(info.param.name); });

// Cut right after the echo, the switch made nothing; its craft login adds
// the station for another before the next offer. That station is not the
// change's: the addition is refused as it is without the cut, and the
// switch keeps the other's station.
TEST_F(PbxListenerHostTest, AnAdditionWhoseAnswerWasCutMeetsAnotherStationAndIsRefused) {
  Start({}, {"autorecovery=1"});
  stand_in_.Store().FailNext(nim::sim::PbxFault::kDrop, "", 0, "cadd station 1234", false, 0, "");
  const std::vector<std::string> station = {"korvathStation.opType=ADD", "korvathStation.korvExtension=1234",
                                            "korvathStation.korvName=Lobby"};
  std::string reason;
  EXPECT_THROW(Update(station, &reason), Nim::DSMFailure);
  ASSERT_TRUE(log_.WaitFor("Connection auto-recovery was successful.", 20s)) << Log();
  stand_in_.Store().Put("station", "1234", {{kName, "Other"}});

  std::string text;
  Nim::UpdateResult result = Nim::success;
  ASSERT_NO_THROW(result = Update(station, &text)) << Log();
  EXPECT_EQ(result, Nim::failure);
  EXPECT_NE(text.find("already exists"), std::string::npos) << text;
  EXPECT_EQ(stand_in_.Store().Get("station", "1234")[kName], "Other");
  const auto sent = stand_in_.Commands();
  EXPECT_EQ(std::count_if(sent.begin(), sent.end(), [](const std::string& c) { return c.rfind("cadd ", 0) == 0; }), 1);
}

// A station whose every addition loses its session is kept while nothing
// shows that the switch works; once the switch took another change and the
// station's addition is cut again, it is set aside and named, not dropped.
TEST_F(PbxListenerHostTest, AStationWhoseEveryAdditionIsCutIsSetAsideOnceAnotherWasTaken) {
  timings_.set_aside_after = 0ms;
  DestroyServant();
  CreateServantWith(std::make_unique<DSMProcessor>(timings_));
  Start({}, {"autorecovery=1"});
  stand_in_.Store().FailNext(nim::sim::PbxFault::kDrop, "", 0, "cadd station 4832", true);
  const std::vector<std::string> dropped = {"korvathStation.opType=ADD", "korvathStation.korvExtension=4832",
                                            "korvathStation.korvName=Cellar"};
  // Each offer after the host has its session back, as the router's.
  const auto recovered = [&](int times) {
    return WaitFor([&] { return log_.Count("Connection auto-recovery was successful.") >= times; }, 20s);
  };
  EXPECT_THROW(Update(dropped), Nim::DSMFailure) << Log();
  ASSERT_TRUE(recovered(1)) << Log();
  EXPECT_THROW(Update(dropped), Nim::DSMFailure) << Log();
  ASSERT_TRUE(recovered(2)) << Log();
  std::string text;
  EXPECT_EQ(Update({"korvathStation.opType=ADD", "korvathStation.korvExtension=4833", "korvathStation.korvName=Hall"},
                   &text),
            Nim::modified)
      << text;
  Nim::ChangeDescriptor cd;
  cd.transID = 11;
  cd.trans_context = CORBA::string_dup("");
  cd.source_name = CORBA::string_dup("LDAP1");
  cd.valStrings = SeqStrOf(dropped);
  Nim::UpdateMsg_var msg;
  ASSERT_NO_THROW(EXPECT_EQ(callback_->Update(cd, msg.out()), Nim::failure)) << Log();
  EXPECT_EQ(msg->m_msgType, Nim::unfixedError);
  const std::string answer = static_cast<const char*>(msg->msgText);
  EXPECT_NE(answer.find("Set aside: change 11 of korvathStation korvExtension=4832 cannot be applied: the device failed "
                      "it again with its outcome unknown, after the device took 1 other change(s)"),
            std::string::npos)
      << answer;
  EXPECT_FALSE(stand_in_.Store().Has("station", "4832"));
}

}  // namespace
}  // namespace nim::dsmhost::test
