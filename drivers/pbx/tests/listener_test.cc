// The change listener against the switch stand-in, inside the driver: what
// a paused listener, a blocked, unknown or malformed record and a failing
// read-back do, the heartbeat's end of a silent stream, and attach-detach
// cycles that leave no thread behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/korv_driver.h"
#include "driver/korv_listener.h"
#include "driver/korv_object_handler.h"
#include "driver/korv_own_changes.h"
#include "pbx_stand_in.h"
#include "pbx_test_support.h"
#include "support/temp_dir.h"
#include "support/this_process.h"

namespace nim::pbx {
namespace {

using namespace std::chrono_literals;
using nim::protocol::MT_AGENT_CLOSED;
using nim::protocol::MT_CHANGE;
using nim::sim::PbxObjectType;
using nim::sim::PbxScript;
using nim::sim::PbxStandIn;

constexpr uint32_t kName = 0x8005ff00;

KorvTimings Quick(const std::string& folder) {
  KorvTimings t;
  t.ssh.read_wait = 20ms;
  t.ssh.folder = folder;
  t.transport.byte_pause = 0ms;
  t.transport.idle_wait = 50ms;
  t.transport.connect_timeout = 2000ms;
  t.ready_wait = 2000ms;
  t.logoff_pause = 10ms;
  return t;
}

PbxScript TwoLogins() {
  PbxScript script;
  script.echo = false;
  script.other_logins = {"watcher"};
  return script;
}

template <typename Fn>
bool WaitFor(Fn&& condition, std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// How the driver reaches the switch: telnet, or SSH against the
// stand-in's SSH mode with a host key made for the test.
enum class Link { kTelnet, kSsh };

PbxScript ForLink(PbxScript script, Link link, const nim::test::TempDir& keys) {
  if (link == Link::kSsh) {
    script.ssh_host_key = keys.File("host_key");
    EXPECT_TRUE(nim::sim::GenerateSshHostKey(script.ssh_host_key));
  }
  return script;
}

// Today as the switch's history dates an entry ("M/D").
std::string HistoryDateToday() {
  const std::tm now = SystemLocalTime();
  return std::to_string(now.tm_mon + 1) + "/" + std::to_string(now.tm_mday);
}

// A synchronisation's reference time stamp for today at `minute` ("HH:MM").
std::string ReferenceToday(const char* minute) {
  const std::tm now = SystemLocalTime();
  char reference[64];
  std::snprintf(reference, sizeof reference, "%04d/%02d/%02d::%s", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                minute);
  return reference;
}

// Reads every object of an iterator; the keys in order.
std::vector<std::string> ReadAll(nim::protocol::DSIterator* iterator) {
  std::vector<std::string> keys;
  nim::protocol::CNode* node = nullptr;
  while (iterator != nullptr && iterator->ReadObject(node) == 1) {
    keys.push_back(node->GetValue("korvExtension"));
    delete node;
    node = nullptr;
    iterator->Skip();
  }
  if (iterator != nullptr) iterator->Release();
  return keys;
}

struct Switch {
  explicit Switch(const std::vector<std::string>& listener = {}, const std::vector<std::string>& station = {},
                  Link link = Link::kTelnet, size_t queueLimit = 10000, int executionTimeoutMs = 300)
      : stand_in(ForLink(TwoLogins(), link, key_dir)) {
    std::map<std::string, std::string> keys = {{"Keys", "korvExtension"},
                                               {"ZEPLName", "station"},
                                               {"Entry1", ",korvExtension,,8003ff00,K R,,"},
                                               {"Entry2", ",korvName,,8005ff00,,,"}};
    for (const auto& line : station) keys[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
    std::vector<std::string> lines = {"_ROOT_\tType1\tkorvathStation", "_ROOT_\tConnectorSection\t_connection_",
                                      "_ROOT_\tListenerSection\t_listener_"};
    for (const char* section : {"_connection_", "_listener_"}) {
      const std::string s = section;
      const std::string login = s == "_listener_" ? "watcher" : "admin";
      lines.insert(lines.end(), {s + "\tServer\t127.0.0.1", s + "\tPort\t" + std::to_string(stand_in.Port()),
                                 s + "\tLogin\t" + login, s + "\tPassword\tsecret", s + "\tPromptTimeout\t2000",
                                 s + "\tZEPL\t3", s + "\tExecutionTimeout\t" + std::to_string(executionTimeoutMs)});
      if (link == Link::kSsh)
        lines.insert(lines.end(), {s + "\tProtocol\tSSH", s + "\tSSHDelayLogin\t20", s + "\tTestSSHConnect\t0"});
    }
    for (const auto& line : listener) lines.push_back("_listener_\t" + line);
    for (const auto& [key, value] : keys) lines.push_back("korvathStation\t" + key + "\t" + value);
    stand_in.Store().AddType(PbxObjectType::FromSection(keys));
    // The known-hosts file lies in a folder of the test's own.
    const std::string folder = known_hosts.path();
    KorvFactories factories = KorvFactories::Default();
    factories.connector = [folder](nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config,
                                   const std::string& section) -> std::unique_ptr<nim::dsdriver::DSConnector> {
      return std::make_unique<KorvConnector>(owner, config, section, Quick(folder));
    };
    factories.listener = [this, folder, queueLimit](nim::dsdriver::DSDriverBase* owner,
                                                    nim::protocol::CWinConfigEx* config,
                                                    const std::string& section) -> std::unique_ptr<nim::dsdriver::DSListener> {
      KorvListenerTimings timings;
      timings.session = Quick(folder);
      timings.retry_pause = 10ms;
      timings.reread_pause = 50ms;
      timings.reread_pause_max = 200ms;
      timings.queue_limit = queueLimit;
      auto made = std::make_unique<KorvListener>(owner, config, section, timings);
      korv_listener = made.get();
      return made;
    };
    driver = std::make_unique<KorvDriver>("PBX1", nim::test::ConfigFrom(lines).release(), kDriverName, factories);
    driver->AttachListener(&host);
    driver->Connect();
  }
  ~Switch() {
    driver->DetachAgent();
    driver->DetachListener(&host);
  }
  size_t Count(int type) {
    const auto types = host.Types();
    return static_cast<size_t>(std::count(types.begin(), types.end(), type));
  }
  // Runs an operation on a station as the host would; the result node is
  // dropped.
  nim::protocol::DSProtocolResult Station(int op, const std::string& key, const std::string& name,
                                          std::string* message = nullptr) {
    nim::protocol::CNodeList node(nullptr, "korvathStation", nullptr, 0);
    node.SetOpType(op);
    if (!key.empty()) node.SetValue("korvExtension", key);
    if (!name.empty()) node.SetValue("korvName", name);
    nim::protocol::CNode* result = nullptr;
    nim::protocol::CContext context;
    const auto rc = driver->ExecCommand(nullptr, &node, result, &context);
    if (message != nullptr) *message = context.Get("_message");
    delete result;
    return rc;
  }
  bool Listening() {
    driver->AttachAgent(nullptr, 1);
    return WaitFor([&] { return stand_in.Streams() == 1; });
  }

  nim::test::MessageRecord messages;
  nim::test::RecordingListener host;
  nim::test::TempDir key_dir;
  nim::test::TempDir known_hosts;
  PbxStandIn stand_in;
  // Owned by the driver.
  KorvListener* korv_listener = nullptr;
  std::unique_ptr<KorvDriver> driver;
};

TEST(KorvListenerTest, RecordsThatCarryNoChangeForTheHostAreTracedNotQueued) {
  Switch sw;
  ASSERT_TRUE(sw.Listening());
  sw.stand_in.Store().Put("station", "1234", {{kName, "Lobby"}});
  sw.stand_in.Announce("clerk", "change", "vector", "5");
  sw.stand_in.Announce("clerk", "change", "station", "1234 : locked");
  sw.stand_in.AnnounceRaw("d9:xx\tclerk\tchange\tstation\t1234\t1/5");
  sw.stand_in.Announce("clerk", "change", "station", "1234");
  ASSERT_TRUE(WaitFor([&] { return sw.Count(MT_CHANGE) == 1; })) << sw.messages.All();
  EXPECT_EQ(sw.messages.Count("Op: change; Type: ; ID: 5 ."), 1) << sw.messages.All();
  EXPECT_EQ(sw.messages.Count("ID: 1234 <<BLOCKED NOTIFICATION>>"), 1) << sw.messages.All();
  EXPECT_EQ(sw.messages.Count("Skipped a malformed notification record"), 1);

  // Paused: read and traced, nothing queued. A change read once listening
  // resumes is queued after anything the paused one would have queued.
  sw.driver->Listen(0);
  sw.stand_in.Announce("clerk", "change", "station", "1234");
  EXPECT_TRUE(WaitFor([&] { return sw.messages.Count("Login: clerk; Op: change; Type: station; ID: 1234 .") == 2; }));
  sw.driver->Listen(1);
  sw.stand_in.Store().Put("station", "4321", {{kName, "Hall"}});
  sw.stand_in.Announce("clerk", "change", "station", "4321");
  EXPECT_TRUE(WaitFor([&] { return !sw.host.Keys().empty() && sw.host.Keys().back() == "4321"; }))
      << sw.messages.All();
  EXPECT_EQ(sw.Count(MT_CHANGE), 2u);
}

TEST(KorvListenerTest, AReadBackThatKeepsFailingIsRetriedThenReportedWithTypeAndKey) {
  Switch sw;
  ASSERT_TRUE(sw.Listening());
  sw.stand_in.Store().Put("station", "4040", {{kName, "Desk"}});
  sw.stand_in.Store().FailNext(nim::sim::PbxFault::kErrorLine, "e0 0 c8f2 Station busy", 0, "cdisplay station 4040",
                               true);
  sw.stand_in.Announce("clerk", "change", "station", "4040");
  EXPECT_TRUE(WaitFor([&] {
    return sw.messages.Count("change of korvathStation<4040> from the switch could not be read after 3 attempts") == 1;
  })) << sw.messages.All();
  EXPECT_EQ(sw.Count(MT_CHANGE), 0u);
  const auto sent = sw.stand_in.Commands();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "cdisplay station 4040"), 3);
}

TEST(KorvListenerTest, ASilentStreamEndsAtTheHeartbeatTimeout) {
  Switch sw({"HeartBeatTimeout\t150"});
  ASSERT_TRUE(sw.Listening());
  EXPECT_TRUE(WaitFor([&] { return sw.Count(MT_AGENT_CLOSED) == 1; })) << sw.messages.All();
  EXPECT_EQ(sw.messages.Count("Timeout waiting for a heartbeat."), 1);
  EXPECT_TRUE(WaitFor([&] { return sw.stand_in.Streams() == 0; })) << "the silent session is closed";
  EXPECT_FALSE(sw.driver->IsListening());
}

TEST(KorvListenerTest, HeartbeatRecordsKeepTheStreamOpen) {
  PbxScript script = TwoLogins();
  script.heartbeat_interval = 30ms;
  Switch sw({"HeartBeatTimeout\t150"});
  sw.stand_in.SetScript(script);
  ASSERT_TRUE(sw.Listening());
  // The time is what is tested: several heartbeat time-outs pass.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(sw.Count(MT_AGENT_CLOSED), 0u) << sw.messages.All();
  EXPECT_TRUE(sw.driver->IsListening());
}

TEST(KorvListenerTest, TwentyAttachDetachCyclesWithTheStreamRunningLeaveNoThread) {
  auto threads = nim::test::ThreadCount;
  Switch sw;
  // The notification queue outlives a detach (what it holds waits for the
  // next attach): one worker from the first attach on.
  ASSERT_TRUE(sw.Listening());
  sw.driver->DetachAgent();
  ASSERT_TRUE(WaitFor([&] { return sw.stand_in.Streams() == 0; }));
  const auto before = threads();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(sw.Listening()) << i;
    sw.stand_in.Announce("clerk", "remove", "station", std::to_string(i));
    sw.driver->DetachAgent();
    ASSERT_TRUE(WaitFor([&] { return sw.stand_in.Streams() == 0; })) << i;
  }
  // Queue workers that ended leave a moment later.
  EXPECT_TRUE(WaitFor([&] { return threads() <= before; }, 2s)) << threads() << " threads, " << before << " before";
}

// Over SSH, with the heartbeat off as the driver keeps it there: a full
// synchronisation, an incremental one, and the listener's notifications.
TEST(KorvListenerTest, OverSshTheDriverSynchronisesAndListens) {
  Switch sw({}, {}, Link::kSsh);
  for (const char* key : {"1001", "1002", "1003"}) sw.stand_in.Store().Put("station", key, {{kName, "Desk"}});
  nim::protocol::CContext full;
  full.Set("type1", "korvathStation");
  EXPECT_EQ(ReadAll(sw.driver->GetIterator(&full)), (std::vector<std::string>{"1001", "1002", "1003"}))
      << sw.messages.All();
  EXPECT_GE(sw.stand_in.SshPasswords().size(), 1u) << "the session went over SSH";

  ASSERT_TRUE(sw.Listening()) << sw.messages.All();
  EXPECT_GE(sw.stand_in.SshPasswords().size(), 2u) << "the listener's session went over SSH too";
  sw.stand_in.Announce("clerk", "change", "station", "1002");
  EXPECT_TRUE(WaitFor([&] { return sw.Count(MT_CHANGE) == 1; })) << sw.messages.All();
  sw.stand_in.Store().Remove("station", "1003");
  sw.stand_in.Announce("clerk", "remove", "station", "1003");
  EXPECT_TRUE(WaitFor([&] { return sw.Count(MT_CHANGE) == 2; })) << sw.messages.All();
  EXPECT_EQ(sw.messages.Count("Timeout waiting for a heartbeat."), 0);

  // The history lists both changes; they are read back over SSH as well.
  // It reaches back to the reference: an entry of another type from then.
  sw.stand_in.AnnounceAt("0:00", HistoryDateToday(), "clerk", "change", "trunk-group", "7");
  const std::string reference = ReferenceToday("00:00");
  nim::protocol::CContext since;
  since.Set("type1", "korvathStation");
  since.Set("_timestamp", reference);
  EXPECT_EQ(ReadAll(sw.driver->GetIterator(&since)), (std::vector<std::string>{"1002", "1003"})) << sw.messages.All();
}

// The switch's history has whole minutes: an incremental listing whose
// reference is 9:15 reads that minute again, the change the listener
// reported in it as well as the one made after the reference was taken,
// and stops at the one before.
TEST(KorvListenerTest, AnIncrementalListingReadsTheReferenceMinuteAgain) {
  Switch sw;
  for (const char* key : {"1001", "1002", "1003"}) sw.stand_in.Store().Put("station", key, {{kName, "Desk"}});
  const std::string today = HistoryDateToday();
  const std::string reference = ReferenceToday("09:15");
  sw.stand_in.AnnounceAt("9:10", today, "clerk", "change", "station", "1001");
  sw.stand_in.AnnounceAt("9:15", today, "clerk", "change", "station", "1002");  // reported before the reference
  sw.stand_in.AnnounceAt("9:15", today, "clerk", "change", "station", "1003");  // made after it was taken
  nim::protocol::CContext since;
  since.Set("type1", "korvathStation");
  since.Set("_timestamp", reference);
  EXPECT_EQ(ReadAll(sw.driver->GetIterator(&since)), (std::vector<std::string>{"1002", "1003"})) << sw.messages.All();
}

// The host names the changes it had passed to the router in that minute:
// a catch-up lists each of the others once and none of those.
TEST(KorvListenerTest, AnIncrementalListingLeavesOutWhatTheRouterHas) {
  Switch sw;
  for (const char* key : {"1001", "1002", "1003"}) sw.stand_in.Store().Put("station", key, {{kName, "Desk"}});
  const std::string today = HistoryDateToday();
  const std::string reference = ReferenceToday("09:15");
  sw.stand_in.AnnounceAt("9:10", today, "clerk", "change", "station", "1001");
  sw.stand_in.AnnounceAt("9:15", today, "clerk", "add", "station", "1002");
  sw.stand_in.AnnounceAt("9:15", today, "clerk", "change", "station", "1002");
  sw.stand_in.AnnounceAt("9:16", today, "clerk", "add", "station", "1003");
  const std::string r = reference;
  struct Case {
    std::string seen;
    std::vector<std::string> listed;
  };
  for (const Case& c : std::vector<Case>{
           {"", {"1002", "1002", "1003"}},
           // The add was taken; its later change of the same minute was not.
           {r + "|korvathStation::1002::add", {"1002", "1003"}},
           {r + "|korvathStation::1002::add," + r + "|korvathStation::1002::change", {"1003"}},
           // A later minute the router has too (changes sent after the
           // host came back, before its catch-up).
           {r + "|korvathStation::1002::add," + r.substr(0, r.size() - 2) + "16|korvathStation::1003::add", {"1002"}},
       }) {
    nim::protocol::CContext since;
    since.Set("type1", "korvathStation");
    since.Set("_timestamp", reference);
    if (!c.seen.empty()) since.Set("_seenIds", c.seen);
    EXPECT_EQ(ReadAll(sw.driver->GetIterator(&since)), c.listed) << c.seen << "\n" << sw.messages.All();
  }
}

// The stamp of the newest record of the stand-in's history, as the host
// keeps it.
std::string NewestStamp(PbxStandIn& stand_in) {
  const auto history = stand_in.History();
  return NormaliseTimestamp(BuildTimestamp(history.back().date, history.back().time, SystemLocalTime, nullptr));
}

// A refused history listing is a failed reading with the switch's text,
// never an empty history. A synchronisation from a time stamp fails; a
// re-read of an earlier run's changes keeps them held (the host hears of
// no end to them, so its mark stays) and is tried again, less often, while
// the changes behind it go on; once the switch lists its history the held
// change arrives and the host hears that nothing is held any more.
TEST(KorvListenerTest, ARefusedHistoryListingFailsTheReadingAndKeepsTheChangesHeld) {
  Switch sw;
  for (const char* key : {"4891", "4892"}) sw.stand_in.Store().Put("station", key, {{kName, "Desk"}});
  // Made while no host listened.
  sw.stand_in.Announce("clerk", "add", "station", "4891");
  const std::string since = NewestStamp(sw.stand_in);
  ASSERT_TRUE(sw.Listening());
  sw.stand_in.RefuseHistory("e1 00000000 2c0a History listing not allowed");

  nim::protocol::CContext sync;
  sync.Set("type1", "korvathStation");
  sync.Set("_timestamp", since);
  try {
    ReadAll(sw.driver->GetIterator(&sync));
    ADD_FAILURE() << "a refused history listed nothing and succeeded";
  } catch (const nim::protocol::DSProtocolException& e) {
    EXPECT_NE(std::string(e.Remarks()).find("History listing not allowed"), std::string::npos) << e.Remarks();
  }

  nim::protocol::CContext held;
  held.Set("_heldSince", since);
  ASSERT_EQ(sw.driver->ExecAgentCommand(kReadChangesCommand, &held), nim::protocol::DS_SUCCESS);
  EXPECT_TRUE(WaitFor([&] {
    return sw.messages.Count("could not be read from its history: The switch refused its history listing: History "
                             "listing not allowed",
                             nim::protocol::msg::MSG_ERROR) >= 2;
  })) << sw.messages.All();
  // The stream's changes do not wait for the refused re-read.
  sw.stand_in.Announce("clerk", "change", "station", "4892");
  EXPECT_TRUE(WaitFor([&] { return sw.host.Keys() == std::vector<std::string>{"4892"}; })) << sw.messages.All();
  // One more refused try of the re-read: the ones before it read nothing.
  const auto refusals = [&] {
    return sw.messages.Count("could not be read from its history: The switch refused its history listing: History "
                             "listing not allowed",
                             nim::protocol::msg::MSG_ERROR);
  };
  const auto tried = refusals();
  EXPECT_TRUE(WaitFor([&] { return refusals() > tried; })) << sw.messages.All();
  EXPECT_EQ(sw.messages.Count("were read again from its history"), 0) << sw.messages.All();
  for (const std::string& report : sw.host.Held()) EXPECT_FALSE(report.empty()) << "the held change was given up";

  sw.stand_in.RefuseHistory("");
  EXPECT_TRUE(WaitFor([&] { return sw.host.Keys() == std::vector<std::string>{"4892", "4891"}; }, 10s))
      << sw.messages.All();
  EXPECT_TRUE(WaitFor([&] {
    const auto reports = sw.host.Held();
    return !reports.empty() && reports.back().empty();
  })) << sw.messages.All();
}

// A switch that has forgotten its history back to the mark cannot give
// the changes again: a warning names the types and the time from which
// changes may be lost, and the host is told to leave the types for a full
// synchronisation; a synchronisation from the mark fails rather than
// report the types complete.
TEST(KorvListenerTest, AHistoryThatNoLongerReachesTheMarkWarnsAndLeavesTheTypesForAFullSynchronisation) {
  Switch sw;
  sw.stand_in.Store().Put("station", "4890", {{kName, "Desk"}});
  sw.stand_in.Announce("clerk", "add", "station", "4890");
  const std::string since = NewestStamp(sw.stand_in);
  sw.stand_in.ForgetHistory();
  ASSERT_TRUE(sw.Listening());

  nim::protocol::CContext held;
  held.Set("_heldSince", since);
  ASSERT_EQ(sw.driver->ExecAgentCommand(kReadChangesCommand, &held), nim::protocol::DS_SUCCESS);
  const std::string warning = "The switch's history no longer reaches back to " + since +
                              ": changes of korvathStation made since then may be lost";
  EXPECT_TRUE(WaitFor([&] { return sw.messages.Count(warning, nim::protocol::msg::MSG_WARNING) == 1; }))
      << sw.messages.All();
  EXPECT_TRUE(WaitFor([&] {
    const auto reports = sw.host.Held();
    return std::count_if(reports.begin(), reports.end(), [](const std::string& r) {
             return r.find("_unsyncedTypes=korvathStation") != std::string::npos;
           }) == 1;
  })) << sw.messages.All();

  nim::protocol::CContext sync;
  sync.Set("type1", "korvathStation");
  sync.Set("_timestamp", since);
  EXPECT_THROW(ReadAll(sw.driver->GetIterator(&sync)), nim::protocol::DSProtocolException);
  EXPECT_EQ(sw.messages.Count("no longer reaches back to " + since, nim::protocol::msg::MSG_WARNING), 2)
      << sw.messages.All();
  EXPECT_TRUE(sw.host.Keys().empty());
}

// Changes the switch reports while the command session is closed wait for
// it, also across a detach of the agent; beyond the queue's limit the
// history is read again from the first change that found it full, so that
// every change reaches the host.
TEST(KorvListenerTest, ChangesWaitForTheCommandSessionAndOverflowIsReadAgain) {
  Switch sw({}, {}, Link::kTelnet, 3);
  ASSERT_TRUE(sw.Listening());
  sw.driver->Disconnect();
  for (const char* key : {"1001", "1002"}) {
    sw.stand_in.Store().Put("station", key, {{kName, "Desk"}});
    sw.stand_in.Announce("clerk", "change", "station", key);
  }
  ASSERT_TRUE(WaitFor([&] { return sw.messages.Count("Received Notif:") == 2; })) << sw.messages.All();
  // The queue's worker has tried the first change and holds it.
  ASSERT_TRUE(WaitFor([&] { return sw.Count(nim::protocol::MT_HELD_CHANGES) == 1; })) << sw.messages.All();
  EXPECT_EQ(sw.Count(MT_CHANGE), 0u) << "nothing can be read back";
  sw.driver->DetachAgent();
  sw.driver->Connect();
  // The queue's gate is shut: no change runs before the next attach.
  ASSERT_NE(sw.korv_listener, nullptr);
  EXPECT_TRUE(sw.korv_listener->QueueHeld()) << "the changes would run while the agent is detached";
  EXPECT_EQ(sw.Count(MT_CHANGE), 0u) << "held while the agent is detached";
  ASSERT_TRUE(sw.Listening());
  EXPECT_TRUE(WaitFor([&] { return sw.Count(MT_CHANGE) == 2; })) << sw.messages.All();

  // Three wait at most: the next three are read again from the history.
  sw.driver->Disconnect();
  for (const char* key : {"2001", "2002", "2003", "2004", "2005", "2006"}) {
    sw.stand_in.Store().Put("station", key, {{kName, "Desk"}});
    sw.stand_in.Announce("clerk", "change", "station", key);
  }
  ASSERT_TRUE(WaitFor([&] { return sw.messages.Count("Received Notif:") == 8; })) << sw.messages.All();
  EXPECT_EQ(sw.messages.Count("OUT OF SYNC: 3 changes from the switch wait already; the change change of "
                              "korvathStation<2004>"),
            1)
      << sw.messages.All();
  sw.driver->Connect();
  EXPECT_TRUE(WaitFor([&] { return sw.messages.Count("were read again from its history") == 1; })) << sw.messages.All();
  // A change after the re-read arrives behind everything it brought.
  sw.stand_in.Store().Put("station", "2007", {{kName, "Desk"}});
  sw.stand_in.Announce("clerk", "change", "station", "2007");
  EXPECT_TRUE(WaitFor([&] { return !sw.host.Keys().empty() && sw.host.Keys().back() == "2007"; })) << sw.messages.All();
  // Everything of the minute before the overflow had been queued: only
  // what did not fit is taken from the history, each change once.
  EXPECT_EQ(sw.host.Keys(),
            (std::vector<std::string>{"1001", "1002", "2001", "2002", "2003", "2004", "2005", "2006", "2007"}))
      << sw.messages.All();
  EXPECT_EQ(sw.messages.Count("that did not fit the queue"), 0) << sw.messages.All();
  // Each time the host heard that changes were held, it hears in the end
  // that none are any more: the change that found the queue full left no
  // stamp behind.
  EXPECT_TRUE(WaitFor([&] { return sw.Count(nim::protocol::MT_HELD_CHANGES) == 4; }))
      << sw.Count(nim::protocol::MT_HELD_CHANGES) << "\n" << sw.messages.All();
}

// The host asks for an earlier run's changes each time its DSM runs again;
// while one re-read waits, another would pass the same changes on twice.
TEST(KorvListenerTest, AnEarlierRunsChangesAreReadAgainOnceHoweverOftenTheHostAsks) {
  Switch sw;
  ASSERT_TRUE(sw.Listening());
  sw.stand_in.Store().Put("station", "5001", {{kName, "Desk"}});
  sw.stand_in.Store().Put("station", "5002", {{kName, "Desk"}});
  sw.driver->Disconnect();
  sw.stand_in.Announce("clerk", "change", "station", "5001");
  // The listener logs the record before it queues it: the change counts as
  // held once its queue item exists.
  nim::protocol::CContext held;
  ASSERT_TRUE(WaitFor([&] {
    return sw.driver->ExecAgentCommand(kHeldChangesCommand, &held) == nim::protocol::DS_SUCCESS;
  })) << sw.messages.All();
  ASSERT_EQ(sw.messages.Count("Received Notif:"), 1) << sw.messages.All();
  // The stream's own change goes first; the earlier run's are those before it.
  sw.stand_in.Announce("clerk", "change", "station", "5002");
  ASSERT_TRUE(WaitFor([&] { return sw.messages.Count("Received Notif:") == 2; })) << sw.messages.All();
  for (int ask = 0; ask < 3; ++ask) {
    nim::protocol::CContext since;
    since.Set("_heldSince", held.Get("_heldSince"));
    EXPECT_EQ(sw.driver->ExecAgentCommand(kReadChangesCommand, &since), nim::protocol::DS_SUCCESS);
  }
  sw.driver->Connect();
  EXPECT_TRUE(WaitFor([&] { return sw.messages.Count("were read again from its history") == 1; })) << sw.messages.All();
  EXPECT_TRUE(WaitFor([&] { return sw.host.Keys().size() >= 2; })) << sw.messages.All();
  // A change made now arrives behind any further re-read the asks queued.
  sw.stand_in.Store().Put("station", "5003", {{kName, "Desk"}});
  sw.stand_in.Announce("clerk", "change", "station", "5003");
  EXPECT_TRUE(WaitFor([&] { return !sw.host.Keys().empty() && sw.host.Keys().back() == "5003"; })) << sw.messages.All();
  EXPECT_EQ(sw.messages.Count("that an earlier run held are read again"), 1) << sw.messages.All();
  EXPECT_EQ(sw.messages.Count("were read again from its history"), 1) << sw.messages.All();
  EXPECT_EQ(sw.host.Keys(), (std::vector<std::string>{"5001", "5002", "5003"})) << sw.messages.All();
}

// The history read again after an overflow skips the driver's own changes
// and the records that came after the queue had room again.
TEST(KorvListenerTest, TheOverflowReReadSkipsOwnChangesAndWhatCameAfterIt) {
  Switch sw({}, {}, Link::kTelnet, 2);
  ASSERT_TRUE(sw.Listening());
  for (const char* key : {"3001", "3002", "3003", "3004"}) sw.stand_in.Store().Put("station", key, {{kName, "Desk"}});
  sw.driver->Disconnect();
  for (const char* key : {"3001", "3002", "3003"}) sw.stand_in.Announce("clerk", "change", "station", key);
  // The driver's own change, as the history records it, among those that
  // did not fit; its echo is expected.
  ASSERT_TRUE(WaitFor([&] { return sw.messages.Count("Received Notif:") == 3; })) << sw.messages.All();
  sw.driver->Connect();
  EXPECT_EQ(sw.Station(nim::protocol::NODE_OP_MODIFY, "3004", "Moved"), nim::protocol::DS_SUCCESS)
      << sw.messages.All();
  EXPECT_TRUE(WaitFor([&] { return sw.messages.Count("were read again from its history") == 1; })) << sw.messages.All();
  // After the hand-over: queued as it comes, not read from the history.
  sw.stand_in.Announce("clerk", "change", "station", "3001");
  EXPECT_TRUE(WaitFor([&] { return sw.host.Keys().size() >= 4; })) << sw.messages.All();
  // One more change: what the re-read could still bring came before it.
  sw.stand_in.Store().Put("station", "3005", {{kName, "Desk"}});
  sw.stand_in.Announce("clerk", "change", "station", "3005");
  EXPECT_TRUE(WaitFor([&] { return !sw.host.Keys().empty() && sw.host.Keys().back() == "3005"; })) << sw.messages.All();
  EXPECT_EQ(sw.host.Keys(), (std::vector<std::string>{"3001", "3002", "3003", "3001", "3005"})) << sw.messages.All();
}

using nim::protocol::NODE_OP_ADD;
using nim::protocol::NODE_OP_MODIFY;

TEST(KorvOwnChangeTest, AChangeWaitsForItsEchoWhichNeverReachesTheHost) {
  OwnChanges::Instance().Clear();
  {
    // The change may wait a minute for its echo: back within half of it,
    // the echo ended the wait, however busy the machine.
    Switch sw({}, {}, Link::kTelnet, 10000, 60000);
    ASSERT_TRUE(sw.Listening());
    sw.stand_in.Store().Put("station", "1234", {{kName, "Lobby"}});
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sw.Station(NODE_OP_MODIFY, "1234", "Hall"), nim::protocol::DS_SUCCESS);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the echo ends the wait";
    // The listener's thread notes the echo it recognised a moment after the
    // change's wait ended.
    EXPECT_TRUE(WaitFor([&] {
      return sw.messages.Count("Preliminary processing change notification on station<1234>") == 1;
    })) << sw.messages.All();
  }

  Switch sw;
  ASSERT_TRUE(sw.Listening());
  sw.stand_in.Store().Put("station", "1234", {{kName, "Lobby"}});

  // An echo later than the wait is still the driver's own.
  PbxScript late = TwoLogins();
  late.own_change_delay = 600ms;
  sw.stand_in.SetScript(late);
  sw.driver->Connect();  // the command session takes the new script at its next login
  sw.driver->Disconnect();
  sw.driver->Connect();
  const auto slow = std::chrono::steady_clock::now();
  EXPECT_EQ(sw.Station(NODE_OP_MODIFY, "1234", "Gate"), nim::protocol::DS_SUCCESS);
  EXPECT_GE(std::chrono::steady_clock::now() - slow, 300ms) << "the wait is bounded by ExecutionTimeout";
  EXPECT_TRUE(WaitFor([&] { return sw.messages.Count("Preliminary processing change notification") == 1; }))
      << sw.messages.All();
  // Another login's change after the echo reaches the host, and alone.
  sw.stand_in.Announce("clerk", "change", "station", "1234");
  EXPECT_TRUE(WaitFor([&] { return sw.Count(MT_CHANGE) >= 1; })) << sw.messages.All();
  EXPECT_EQ(sw.Count(MT_CHANGE), 1u) << sw.messages.All();

  // A change whose answer is cut after the switch made it is indeterminate;
  // its echo, later than the wait, is the driver's own all the same.
  sw.stand_in.Store().FailNext(nim::sim::PbxFault::kDropAfterChange, "", 0, "cch station 1234");
  std::string message;
  EXPECT_EQ(sw.Station(NODE_OP_MODIFY, "1234", "Door", &message), nim::protocol::DS_INDETERMINATE) << message;
  EXPECT_TRUE(WaitFor([&] { return sw.messages.Count("Preliminary processing change notification") == 2; }))
      << sw.messages.All();
  // The cut answer took the command session: the next change is read back
  // once it is open again.
  sw.driver->Connect();
  sw.stand_in.Announce("clerk", "change", "station", "1234");
  EXPECT_TRUE(WaitFor([&] { return sw.Count(MT_CHANGE) >= 2; })) << sw.messages.All();
  EXPECT_EQ(sw.Count(MT_CHANGE), 2u) << sw.messages.All();
}

// An addition whose answer is lost right after the switch echoed the
// command, the switch making nothing, is sent again once the switch was
// read: its echo ends the wait of the command sent again, not the
// expectation the lost answer left; the echo wait is a minute, and the
// addition comes back within half of it, however busy the machine.
TEST(KorvOwnChangeTest, AnAdditionSentAgainAfterItsAnswerWasLostTakesTheEcho) {
  OwnChanges::Instance().Clear();
  Switch sw({}, {}, Link::kTelnet, 10000, 60000);
  ASSERT_TRUE(sw.Listening());
  sw.stand_in.Store().FailNext(nim::sim::PbxFault::kDrop, "", 0, "cadd station 1234");
  std::string message;
  EXPECT_EQ(sw.Station(nim::protocol::NODE_OP_ADD, "1234", "Lobby", &message), nim::protocol::DS_INDETERMINATE)
      << message;
  EXPECT_FALSE(sw.stand_in.Store().Has("station", "1234"));
  sw.driver->Connect();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sw.Station(nim::protocol::NODE_OP_ADD, "1234", "Lobby", &message), nim::protocol::DS_SUCCESS)
      << message << sw.messages.All();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the echo ends the wait";
  EXPECT_TRUE(sw.stand_in.Store().Has("station", "1234"));
  EXPECT_EQ(sw.Count(MT_CHANGE), 0u) << sw.messages.All();
}

TEST(KorvOwnChangeTest, AStationChangeWaitingForItsEchoLeavesTheSwitchToOtherReaders) {
  OwnChanges::Instance().Clear();
  Switch sw;
  ASSERT_TRUE(sw.Listening());
  sw.stand_in.Store().Put("station", "1234", {{kName, "Lobby"}});
  PbxScript silent = TwoLogins();
  silent.history_own_changes = false;
  sw.stand_in.SetScript(silent);
  sw.driver->Disconnect();
  sw.driver->Connect();

  // The echo never comes, so the change waits ExecutionTimeout for it;
  // meanwhile another thread (a notification) must be able to read the
  // switch.
  std::atomic<bool> finished{false};
  std::thread change([&] {
    sw.Station(NODE_OP_MODIFY, "1234", "Hall");
    finished = true;
  });
  bool taken = false;
  const auto until = std::chrono::steady_clock::now() + 2s;
  while (!taken && !finished && std::chrono::steady_clock::now() < until) {
    const auto sent = sw.stand_in.Commands();
    if (!sent.empty() && sent.back().rfind("cch station", 0) == 0) {
      std::unique_lock<std::recursive_mutex> lock(KorvObjectHandler::SwitchReadLock(), std::try_to_lock);
      taken = lock.owns_lock() && !finished;
    }
    std::this_thread::sleep_for(5ms);
  }
  change.join();
  EXPECT_TRUE(taken) << "the switch-read lock stayed held while the change waited for its echo";
}

TEST(KorvOwnChangeTest, AnAdditionWithNextLearnsItsKeyFromTheEcho) {
  OwnChanges::Instance().Clear();
  Switch sw({}, {"Entry1\t,korvExtension,,8003ff00,K R,next,", "NextFieldName\tkorvName"});
  ASSERT_TRUE(sw.Listening());
  sw.stand_in.Store().Put("station", "1", {{kName, "Taken"}});
  EXPECT_EQ(sw.Station(NODE_OP_ADD, "", "New"), nim::protocol::DS_SUCCESS_MODIFIED) << sw.messages.All();
  const auto sent = sw.stand_in.Commands();
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[sent.size() - 2].substr(0, 16), "cadd station nex");
  EXPECT_EQ(sent.back(), "cdisplay station 2") << "the read-back asks for the key the switch chose";
  EXPECT_EQ(sw.Count(MT_CHANGE), 0u);

  // An addition whose answer is lost after the switch made it is not sent
  // again, which would make a second station: its echo says it was made,
  // and at which key.
  std::string message;
  sw.stand_in.Store().FailNext(nim::sim::PbxFault::kDropAfterChange, "", 0, "cadd station next");
  EXPECT_EQ(sw.Station(NODE_OP_ADD, "", "Cut", &message), nim::protocol::DS_SUCCESS_MODIFIED) << message;
  EXPECT_EQ(sw.messages.Count("was lost (Connection lost), but its echo says it made korvathStation<"), 1)
      << sw.messages.All();
  EXPECT_EQ(sw.stand_in.Store().Count("station"), 3u) << "Taken, New and Cut, each once";
  EXPECT_EQ(sw.Count(MT_CHANGE), 0u) << sw.messages.All();
  sw.driver->Connect();

  // Without the echo the addition fails with its own message.
  PbxScript silent = TwoLogins();
  silent.history_own_changes = false;
  sw.stand_in.SetScript(silent);
  sw.driver->Disconnect();
  sw.driver->Connect();
  EXPECT_NE(sw.Station(NODE_OP_ADD, "", "Other", &message), nim::protocol::DS_SUCCESS);
  EXPECT_EQ(sw.messages.Count("Timeout waiting for add notification."), 1) << sw.messages.All();
  // So does one whose answer was lost too: nothing tells what it made.
  sw.stand_in.Store().FailNext(nim::sim::PbxFault::kDropAfterChange, "", 0, "cadd station next");
  EXPECT_EQ(sw.Station(NODE_OP_ADD, "", "Fourth", &message), nim::protocol::DS_FAILURE) << message;
  EXPECT_NE(message.find("its echo did not come: it is not sent again"), std::string::npos) << message;
  sw.driver->Connect();

  // With the listener off, no key can be learned.
  sw.driver->DetachAgent();
  EXPECT_NE(sw.Station(NODE_OP_ADD, "", "Third"), nim::protocol::DS_SUCCESS);
  EXPECT_EQ(sw.messages.Count("Cannot add object korvathStation without a key while listener is off."), 1);
}

}  // namespace
}  // namespace nim::pbx
