// The switch session over SSH: the login against the stand-in's SSH mode
// with the real client, the event codes through a scripted client, the
// connection probe, and the session's lifecycle.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "pbx_stand_in.h"
#include "pbx_test_support.h"
#include "scripted_ssh_client.h"
#include "session/korv_connector.h"
#include "session/ssh_messages.h"
#include "support/temp_dir.h"
#include "support/this_process.h"

using nim::protocol::CWinConfigEx;
using nim::protocol::DSProtocolStatus;
using nim::protocol::MT_DEVICE_CLOSED;
namespace msg = nim::protocol::msg;

namespace nim::pbx {
namespace {

using nim::sim::PbxScript;
using nim::sim::PbxStandIn;
using nim::ssh::SshFailure;
using nim::test::MessageRecord;
using nim::test::SshShared;
using std::chrono::milliseconds;

// Polls the predicate every 10 ms on the calling thread until it holds or the limit runs out. The
// predicate may run many times, so it should only look at state, and what it reads must tolerate
// being changed by other threads meanwhile.
template <class Predicate>
bool Eventually(Predicate predicate, milliseconds limit = milliseconds(5000)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (predicate()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One last look after the deadline, so a condition that came true during the final sleep, or
  // with a limit of zero, still counts.
  return predicate();
}

using nim::test::ThreadCount;

// A file that can't be opened gives an empty string rather than an error, so a check that some
// text is absent means something only beside one that finds text in the same file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Gathers a command's reply for a test. Each access takes the mutex, so the test thread can read
// the text while a reply is still arriving on another thread.
class CollectingSink : public nim::dsdriver::ReplySink {
 public:
  size_t OnReply(const char* text, size_t length, bool& done) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null text carries no data but marks the reply as lost; it ends the command with nothing
    // consumed, and the text gathered before stays readable.
    if (text == nullptr) {
      lost_ = true;
      done = true;
      return 0;
    }
    text_.append(text, length);
    // The end mark is sought in everything gathered, not just the new piece, so a reply split as
    // "ok\n" and "t\n" still ends. The leading newline is part of the mark: a "t" that ends a
    // longer line does not finish the reply.
    done = text_.find("\nt\n") != std::string::npos;
    return length;
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }
  bool Lost() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
  bool lost_ = false;
};

// Shortens the waits so that the tests run quickly; fields not set here keep their defaults. The
// folder is a parameter because the tests give each session its own directory.
KorvTimings Fast(const std::string& folder) {
  KorvTimings t;
  t.ready_wait = milliseconds(1000);
  t.logoff_pause = milliseconds(10);
  t.ssh.read_wait = milliseconds(20);
  t.ssh.probe_interval = milliseconds(100);
  t.ssh.folder = folder;
  return t;
}

// A session over SSH to `port`, with the real client or a scripted one.
struct SshSession {
  SshSession(const std::string& host, int port, const std::vector<std::string>& extra = {},
             std::shared_ptr<SshShared> scripted = nullptr)
      : owner({"phone"}) {
    std::vector<std::string> lines = {"_connection_\tProtocol\tSSH",        "_connection_\tserver\t" + host,
                                      "_connection_\tport\t" + std::to_string(port),
                                      "_connection_\tlogin\tadmin",         "_connection_\tpassword\tsecret",
                                      "_connection_\tPromptTimeout\t2000",  "_connection_\tSSHDelayLogin\t20",
                                      "_connection_\tZEPL\t3",              "_connection_\tTestSSHConnect\t0",
                                      "_variables_\tDSID\tPBX7"};
    // The extra lines go in after the defaults, so a test can repeat a setting, such as
    // TestSSHConnect 1 after the 0 above, and relies on the later line winning.
    for (const auto& line : extra) lines.push_back("_connection_\t" + line);
    config = nim::test::ConfigFrom(lines);
    KorvTimings timings = Fast(dir.path());
    // Without a script the factory is left alone and the real client is used. The factory holds
    // its own reference to the shared state, so that state lives as long as any connector that may
    // still make a client.
    if (scripted) {
      timings.ssh.client_factory = [scripted]() -> std::unique_ptr<nim::ssh::SshClient> {
        return std::make_unique<nim::test::ScriptedSshClient>(scripted);
      };
    }
    owner.driver->AttachListener(&listener);
    connector = std::make_unique<KorvConnector>(owner.driver.get(), config.get(), "_connection_", timings);
  }
  // The connector goes first because it was built on raw pointers to the driver and the config and
  // may still raise events while it closes. The listener is detached only afterwards, while it
  // still exists.
  ~SshSession() {
    connector.reset();
    owner.driver->DetachListener(&listener);
  }

  // Declared first and therefore destroyed last: the directory outlasts the connector, whose SSH
  // folder it is.
  nim::test::TempDir dir;
  nim::test::ScriptedDriver owner;
  nim::test::RecordingListener listener;
  std::unique_ptr<CWinConfigEx> config;
  std::unique_ptr<KorvConnector> connector;
};

// The stand-in's SSH mode with a host key made for the test.
struct SshStandIn {
  // The key directory is passed to WithKey while the members are being set up, which works only
  // because key_dir is declared before stand_in. Swapping the two would hand over a directory that
  // is not yet constructed.
  explicit SshStandIn(PbxScript script = PbxScript()) : stand_in(WithKey(script, key_dir)) {}
  // Takes the script by value, so the caller's copy keeps its own ssh_host_key. A failed key
  // generation is recorded as a test failure, but construction goes on.
  static PbxScript WithKey(PbxScript script, const nim::test::TempDir& dir) {
    script.ssh_host_key = dir.File("host_key");
    EXPECT_TRUE(nim::sim::GenerateSshHostKey(script.ssh_host_key));
    return script;
  }
  nim::test::TempDir key_dir;
  PbxStandIn stand_in;
};

TEST(SshSessionTest, LogsInOverSshAndCarriesCommandsAndTheLogoff) {
  MessageRecord messages;
  SshStandIn ssh;
  SshSession session("127.0.0.1", ssh.stand_in.Port());
  ASSERT_TRUE(session.connector->Connect()) << messages.All();
  EXPECT_EQ(session.connector->GetState(), KorvConnector::kReady);
  EXPECT_EQ(ssh.stand_in.TerminalType(), "zepl3");
  EXPECT_EQ(messages.Count("Password Confirm successful."), 1);
  EXPECT_EQ(messages.Count("...login & password submitted for SSH connectivity."), 1);

  for (const std::string command : {"cdisplay st 100\rt\r", "cadd st 101 name=Ada\rt\r"}) {
    CollectingSink sink;
    ASSERT_TRUE(session.connector->SendCommand(&sink, command));
    // SendCommand can return before the reply is complete. Waiting for kReady keeps the sink, a
    // local of this loop, alive until the reply has ended, and makes the text below complete.
    ASSERT_TRUE(Eventually([&] { return session.connector->GetState() == KorvConnector::kReady; }));
    EXPECT_NE(sink.Text().find("ok\nt\n"), std::string::npos) << sink.Text();
  }
  session.connector->Disconnect();
  EXPECT_TRUE(Eventually([&] { return ssh.stand_in.Commands().size() == 3; }));
  EXPECT_EQ(ssh.stand_in.Commands(),
            (std::vector<std::string>{"cdisplay st 100", "cadd st 101 name=Ada", "clogoff"}));
  EXPECT_NE(ssh.stand_in.ReceivedText().find("clogoff\rt\r"), std::string::npos);
}

TEST(SshSessionTest, RealClientFailuresEndTheLoginWithTheirTexts) {
  struct Row {
    const char* name;
    std::function<void(PbxScript&)> script;
    std::string host;
    bool close_port;
    std::vector<std::string> settings;
    // The number whose SshErrorText must appear in the message, so the rows check which failure
    // was recognised without repeating its wording.
    int code;
  };
  const Row rows[] = {
      {"wrong password", [](PbxScript&) {}, "127.0.0.1", false, {"password\twrong"}, 30016},
      {"closed port", [](PbxScript&) {}, "127.0.0.1", true, {}, 10061},
      {"unknown host", [](PbxScript&) {}, "no-such-host.invalid", false, {}, 11001},
      {"terminal refused", [](PbxScript& s) { s.ssh_refuse_pty = true; }, "127.0.0.1", false, {}, 30017},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MessageRecord messages;
    PbxScript script;
    row.script(script);
    SshStandIn ssh(script);
    if (row.close_port) ssh.stand_in.ClosePort();
    SshSession session(row.host, ssh.stand_in.Port(), row.settings);
    EXPECT_FALSE(session.connector->Connect());
    const std::string text = ssh_messages::SshErrorText(row.code);
    EXPECT_EQ(messages.Count("Error trying to establish SSH connection:  " + text, msg::MSG_ERROR), 1)
        << messages.All();
    EXPECT_EQ(session.connector->GetState(), KorvConnector::kFailed);
    // The failure is told once, not again as a missing connection.
    EXPECT_EQ(messages.Count("NO SSH Connection"), 0) << messages.All();
    // One password at most: no second attempt.
    EXPECT_LE(ssh.stand_in.SshPasswords().size(), 1u);
  }
  // A find from the end limited to position 0 is a prefix test: it gives 0 only if the text starts
  // with these words.
  EXPECT_EQ(ssh_messages::SshErrorText(10061).rfind("Connection refused.", 0), 0u);
  EXPECT_EQ(ssh_messages::SshErrorText(11001).rfind("Host not found.", 0), 0u);
  // A number without a text of its own falls back to the general wording.
  EXPECT_EQ(ssh_messages::SshErrorText(1234), "Unknown SSH Error occurred");
}

// The first login meets an unknown key and goes through with a warning. The same session, with the
// same folder, then meets a different key at the same address and must refuse it.
TEST(SshSessionTest, AChangedHostKeyIsRefusedWithoutSendingThePassword) {
  MessageRecord messages;
  SshStandIn ssh;
  SshSession session("127.0.0.1", ssh.stand_in.Port());
  ASSERT_TRUE(session.connector->Connect());
  EXPECT_EQ(messages.Count("seen for the first time", msg::MSG_WARNING), 1) << messages.All();
  session.connector->Disconnect();
  ASSERT_EQ(ssh.stand_in.SshPasswords().size(), 1u);

  PbxScript changed;
  changed.ssh_host_key = ssh.key_dir.File("other_key");
  ASSERT_TRUE(nim::sim::GenerateSshHostKey(changed.ssh_host_key));
  ssh.stand_in.SetScript(changed);
  EXPECT_FALSE(session.connector->Connect());
  EXPECT_EQ(messages.Count(ssh_messages::SshErrorText(30019)), 1) << messages.All();
  // The count runs over both connects, so it still being 1 shows that the second attempt stopped
  // before the password was sent.
  EXPECT_EQ(ssh.stand_in.SshPasswords().size(), 1u);
}

TEST(SshSessionTest, ScriptedConnectFailuresGiveTheirMessages) {
  struct Row {
    const char* name;
    std::function<void(nim::test::SshScript&)> script;
    bool no_client;
    const char* message;
  };
  // The last two rows show how a failure is worded: SshFailure(1, "socket exploded") shows its
  // text and not the 1, while SshFailure(77, "") has no text and shows "SSH error 77" instead.
  const Row rows[] = {
      {"no client", [](nim::test::SshScript&) {}, true, "Error Connecting to PBX using SSH protocol."},
      {"state 0 after connect", [](nim::test::SshScript& s) { s.state_zero_after_connect = true; }, false,
       "unexpectedly dropped right after connecting"},
      {"connect failure with text",
       [](nim::test::SshScript& s) { s.connect_failure = SshFailure(1, "socket exploded"); }, false,
       "establish SSH Connection to PBX. COM Error: socket exploded \n."},
      {"connect failure with a bare code", [](nim::test::SshScript& s) { s.connect_failure = SshFailure(77, ""); },
       false, "establish SSH Connection to PBX. COM Error:  SSH error 77 ."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MessageRecord messages;
    auto shared = std::make_shared<SshShared>();
    row.script(shared->script);
    SshSession session("127.0.0.1", 1, {}, shared);
    // The fixture can only supply a scripted client, so for a factory that yields null the
    // connector is replaced. The new one is built on the same driver and config before the old one
    // is destroyed.
    if (row.no_client) {
      KorvTimings timings = Fast(session.dir.path());
      timings.ssh.client_factory = [] { return std::unique_ptr<nim::ssh::SshClient>(); };
      session.connector =
          std::make_unique<KorvConnector>(session.owner.driver.get(), session.config.get(), "_connection_", timings);
    }
    EXPECT_FALSE(session.connector->Connect());
    EXPECT_EQ(messages.Count(row.message, msg::MSG_ERROR), 1) << messages.All();
  }
}

TEST(SshSessionTest, AChallengeIsReportedAndIgnored) {
  MessageRecord messages;
  auto shared = std::make_shared<SshShared>();
  shared->script.challenge_on_connect = true;
  SshSession session("127.0.0.1", 1, {"PromptTimeout\t200"}, shared);
  // The result is left unchecked because only the trace message matters here; the PromptTimeout of
  // 200 keeps a login that gets no further from holding up the test.
  session.connector->Connect();
  EXPECT_EQ(messages.Count("SSH Login challenge received...ignoring.", msg::MSG_TRACE), 1) << messages.All();
}

// A logged-in session over the scripted client.
struct ScriptedLogin {
  // Builds the session and sets the responder that plays the switch, but does not connect. Tests
  // call Connect themselves, and can then change the script through `shared` so that a fault
  // strikes only after the login.
  explicit ScriptedLogin(const std::vector<std::string>& extra = {}) : shared(std::make_shared<SshShared>()) {
    shared->script.responder = nim::test::SwitchAnswer;
    session = std::make_unique<SshSession>("127.0.0.1", 1, extra, shared);
  }
  std::shared_ptr<SshShared> shared;
  std::unique_ptr<SshSession> session;
};

TEST(SshSessionTest, TransportFailuresGiveTheirCodesAndCloseTheDevice) {
  struct Row {
    const char* name;
    std::function<void(SshShared&)> fault;
    const char* message;
  };
  // Turns a change of the script into a fault that holds the shared mutex while it is made, since
  // by then the connected session may be using the script from another thread.
  auto set = [](std::function<void(nim::test::SshScript&)> change) {
    return [change](SshShared& shared) {
      std::lock_guard<std::mutex> lock(shared.mutex);
      change(shared.script);
    };
  };
  const Row rows[] = {
      {"send failure with text", set([](auto& s) { s.send_failure = SshFailure(1, "pipe gone"); }),
       "sending data to PBX. COM Error:  pipe gone"},
      {"send failure with a bare code", set([](auto& s) { s.send_failure = SshFailure(42, ""); }),
       "sending data to PBX. COM Error:  SSH error 42"},
      {"read failure with text", set([](auto& s) { s.receive_failure = SshFailure(1, "bad mac"); }),
       "reading data received from PBX. COM Error:  bad mac"},
      {"read failure with a bare code", set([](auto& s) { s.receive_failure = SshFailure(43, ""); }),
       "reading data received from PBX. COM Error:  SSH error 43"},
      {"drop without notice", [](SshShared& s) { s.Drop(); },
       "Error occurred while reading data received from PBX.  NO SSH Connection."},
      {"disconnected notice", [](SshShared& s) { s.Notifications()->OnDisconnected(); },
       "SSH Connection to PBX was dropped by your network!"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MessageRecord messages;
    ScriptedLogin login;
    ASSERT_TRUE(login.session->connector->Connect()) << messages.All();
    row.fault(*login.shared);
    CollectingSink sink;
    // The send failures need something to send, hence the command. Its result is ignored because
    // some faults may already have closed the session by now, and then the command cannot go out.
    login.session->connector->SendCommand(&sink, "cdisplay st 1\rt\r");
    EXPECT_TRUE(Eventually([&] { return !login.session->listener.Types().empty(); })) << messages.All();
    // Comparing the whole list also catches a second notice: one fault must give exactly one
    // MT_DEVICE_CLOSED, even where reading and sending could both run into it.
    EXPECT_EQ(login.session->listener.Types(), std::vector<int>{MT_DEVICE_CLOSED});
    EXPECT_EQ(messages.Count(row.message, msg::MSG_ERROR), 1) << messages.All();
    EXPECT_FALSE(login.session->connector->IsOpen());
  }
}

TEST(SshSessionTest, DisconnectFailuresAreReportedWithTheirTexts) {
  for (const auto& [failure, message] :
       {std::make_pair(SshFailure(1, "busy"), "disconnect SSH connection to PBX. COM Error:  busy"),
        std::make_pair(SshFailure(9, ""), "disconnect SSH connection to PBX. COM Error:  SSH error 9")}) {
    MessageRecord messages;
    ScriptedLogin login;
    ASSERT_TRUE(login.session->connector->Connect());
    {
      // Set after the login so that only the closing disconnect fails. The inner block gives the
      // mutex back before Close, which works on the same shared state.
      std::lock_guard<std::mutex> lock(login.shared->mutex);
      login.shared->script.disconnect_failure = failure;
    }
    login.session->connector->Close();
    EXPECT_EQ(messages.Count(message, msg::MSG_ERROR), 1) << messages.All();
  }
}

TEST(SshSessionTest, AfterADropEveryReadReportsNoConnection) {
  auto shared = std::make_shared<SshShared>();
  std::vector<int> codes;
  std::mutex mutex;
  // The callback captures nothing and reaches its list through the user pointer, which carries the
  // mutex and the vector together. The mutex is needed because codes may be reported from another
  // thread.
  KorvTransport::Callback record = [](void* user, const char*, size_t length, int code) -> size_t {
    auto* list = static_cast<std::pair<std::mutex*, std::vector<int>*>*>(user);
    std::lock_guard<std::mutex> lock(*list->first);
    list->second->push_back(code);
    return length;
  };
  std::pair<std::mutex*, std::vector<int>*> user{&mutex, &codes};
  SshSettings settings;
  // Without the probe, no other connection check can add codes to the list that is compared at the
  // end.
  settings.test_connect = false;
  SshOptions options;
  options.client_factory = [shared] { return std::make_unique<nim::test::ScriptedSshClient>(shared); };
  nim::test::TempDir dir;
  options.folder = dir.path();
  // The worker is given the sink's address, so the sink is declared first and destroyed after it.
  SshEventSink sink(record, &user, settings, nullptr);
  SshControlWorker worker(settings, options, record, &user, &sink);
  ASSERT_TRUE(worker.Execute());
  char buffer[64];
  EXPECT_GT(worker.Receive(buffer, sizeof buffer), 0u);
  shared->Drop();
  // Each read after the drop returns 0 bytes and reports again instead of falling silent after the
  // first, which accounts for the three 14s that end the expected list.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(worker.Receive(buffer, sizeof buffer), 0u);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(codes, (std::vector<int>{1, 18, 14, 14, 14}));
}

TEST(SshSessionTest, TheProbeReportsAClosedPortAndTheDeviceCloses) {
  MessageRecord messages;
  SshStandIn ssh;
  SshSession session("127.0.0.1", ssh.stand_in.Port(), {"TestSSHConnect\t1"});
  ASSERT_TRUE(session.connector->Connect());
  // A raw pointer that is good only while the session is up: after a Disconnect CurrentSink gives
  // null, as the next test checks.
  SshEventSink* sink = session.connector->Ssh()->CurrentSink();
  ASSERT_NE(sink, nullptr);
  EXPECT_TRUE(sink->ProbeRunning());
  // The session itself goes on over the closed port: only the probe, which
  // connects anew, can see it.
  ssh.stand_in.ClosePort();
  // The limit is far above the 100 ms probe interval, so a slow machine does not fail the test;
  // the wait ends as soon as the notice arrives.
  ASSERT_TRUE(Eventually([&] { return !session.listener.Types().empty(); }, milliseconds(30000)));
  EXPECT_EQ(messages.Count("ERROR! SSH network connection to switch is down.", msg::MSG_ERROR), 1);
  EXPECT_EQ(session.listener.Types(), std::vector<int>{MT_DEVICE_CLOSED});
  EXPECT_EQ(session.owner.driver->GetStatus().ConnectionStatus(), DSProtocolStatus::CONN_CLOSED);
}

TEST(SshSessionTest, TheProbeStartsOnlyWhenAskedAndEndsWithTheSession) {
  SshStandIn ssh;
  {
    // The inner scope destroys this session completely before the threads are counted for the next
    // one.
    SshSession off("127.0.0.1", ssh.stand_in.Port(), {"TestSSHConnect\t0"});
    ASSERT_TRUE(off.connector->Connect());
    EXPECT_FALSE(off.connector->Ssh()->CurrentSink()->ProbeRunning());
    off.connector->Disconnect();
  }
  SshSession on("127.0.0.1", ssh.stand_in.Port(), {"TestSSHConnect\t1"});
  // Counted after the session is built but before it connects, so only threads started by
  // connecting can push the number above it.
  const long threads = ThreadCount();
  ASSERT_TRUE(on.connector->Connect());
  EXPECT_TRUE(on.connector->Ssh()->CurrentSink()->ProbeRunning());
  on.connector->Disconnect();
  EXPECT_EQ(on.connector->Ssh()->CurrentSink(), nullptr);
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads; })) << ThreadCount() << " threads, " << threads << " before";
}

TEST(SshSessionTest, AProbeFailureAfterADisconnectedNoticeStaysSilent) {
  SshStandIn ssh;
  std::vector<int> codes;
  std::mutex mutex;
  KorvTransport::Callback record = [](void* user, const char*, size_t length, int code) -> size_t {
    auto* list = static_cast<std::pair<std::mutex*, std::vector<int>*>*>(user);
    std::lock_guard<std::mutex> lock(*list->first);
    list->second->push_back(code);
    return length;
  };
  std::pair<std::mutex*, std::vector<int>*> user{&mutex, &codes};
  SshSettings settings;
  settings.server = "127.0.0.1";
  settings.port = ssh.stand_in.Port();
  settings.test_interval = milliseconds(50);
  SshEventSink sink(record, &user, settings, nullptr);
  // The sink is driven by hand, with no client behind it. These two calls account for the expected
  // codes, 1 for the connect and 8 for the notice; a report from the probe would add a third.
  sink.OnConnected(0);
  sink.OnDisconnected();
  ssh.stand_in.ClosePort();
  // Waiting for the probe to end makes the comparison final: nothing it might have reported can
  // still be on its way.
  EXPECT_TRUE(Eventually([&] { return !sink.ProbeRunning(); }));
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(codes, (std::vector<int>{1, 8}));
}

TEST(SshSessionTest, AnEmptyLoginNeverConnects) {
  MessageRecord messages;
  SshStandIn ssh;
  // The empty Login line comes after the fixture's login of admin and has to replace it, although
  // the name is written with a capital.
  SshSession session("127.0.0.1", ssh.stand_in.Port(), {"Login\t", "PromptTimeout\t200"});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(session.connector->Connect());
  // The connect does not fail at once but waits out the whole PromptTimeout of 200 ms, and then
  // reports a timeout although the server was never contacted.
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(200));
  EXPECT_EQ(messages.Count("Timeout connecting to SSH server.", msg::MSG_ERROR), 1) << messages.All();
  EXPECT_EQ(ssh.stand_in.Connections(), 0);
}

TEST(SshSessionTest, OpenDuringACloseFailsAtOnce) {
  auto shared = std::make_shared<SshShared>();
  nim::thread::Event entered(nim::thread::Event::Reset::kManual, false);
  nim::thread::Event release(nim::thread::Event::Reset::kManual, false);
  std::atomic<bool> close_went_on{false};
  // Holds the close inside the client's disconnect until the test releases it. The flag is set
  // only after the wait, so it tells whether the close has moved on. The captured locals must
  // outlive the closer thread, which is why it is joined below.
  shared->script.on_disconnect = [&] {
    entered.Set();
    // The bound lets a run that goes wrong end by itself: an open that did wait for the close
    // would come back after at most about a minute, find the flag set and fail the check.
    release.Wait(std::chrono::milliseconds(60000));
    close_went_on = true;
  };
  nim::test::TempDir dir;
  SshOptions options;
  options.folder = dir.path();
  options.client_factory = [shared] { return std::make_unique<nim::test::ScriptedSshClient>(shared); };
  SshStream stream(nullptr, nullptr, options);
  ASSERT_TRUE(stream.Open());
  nim::thread::WorkerThread closer;
  closer.Start([&] { stream.Close(); });
  // Only when the event is set is the close known to be under way; an open tried earlier might
  // meet a stream that is still simply open.
  ASSERT_TRUE(entered.Wait(std::chrono::milliseconds(2000)));
  // The close is held until released: an open that waited for it would
  // come back only after it went on.
  EXPECT_FALSE(stream.Open());
  EXPECT_FALSE(close_went_on) << "the open waited for the close";
  release.Set();
  // Joined before the last check, so the close has finished and IsClosed sees its result.
  closer.Join();
  EXPECT_TRUE(stream.IsClosed());
}

TEST(SshSessionTest, CloseReopenCyclesLeaveNoThreadAndCloseQuickly) {
  SshStandIn ssh;
  SshSession session("127.0.0.1", ssh.stand_in.Port(), {"TestSSHConnect\t1"});
  const long threads = ThreadCount();
  // Repetition makes a small leak plain: one thread left behind per cycle would put the count 20
  // above the start. Close is called without the Disconnect used elsewhere, and must be quick
  // although the probe is switched on.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(session.connector->Open()) << i;
    ASSERT_TRUE(session.connector->Login()) << i;
    const auto start = std::chrono::steady_clock::now();
    session.connector->Close();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000)) << i;
  }
  // The stand-in may still be ending the last session on its own threads.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() <= threads; })) << ThreadCount() << " threads, " << threads << " before";
}

TEST(SshSessionTest, DebugFilesTraceTheSessionWithoutThePassword) {
  SshStandIn ssh;
  nim::test::TempDir home;
  // Set before the connector is built and removed once the session is gone, so that later tests in
  // the process do not inherit it.
  setenv("NIMBREL_HOME", home.path().c_str(), 1);
  {
    SshSession session("127.0.0.1", ssh.stand_in.Port(), {"DEBUG\t1", "DEBUG_DoLogger\t1"});
    // The fixture points the SSH folder at its own temporary directory, so the connector is
    // rebuilt without that setting; the logs are then looked for under NIMBREL_HOME.
    KorvTimings timings = Fast("");
    session.connector =
        std::make_unique<KorvConnector>(session.owner.driver.get(), session.config.get(), "_connection_", timings);
    ASSERT_TRUE(session.connector->Connect());
    session.connector->Disconnect();
  }
  unsetenv("NIMBREL_HOME");
  // The PBX7 in both file names is the DSID from the fixture's settings. The files are read after
  // the session's scope has ended, when nothing more is written to them.
  const std::string client = ReadFile(home.File("SSH_debug_PBX7.log"));
  const std::string busy = ReadFile(home.File("ssh_busy_debug_PBX7.txt"));
  // These two finds prove that both files were really written; without them, the checks that the
  // fixture's password is absent would also pass on empty or missing files.
  EXPECT_NE(client.find("authenticated"), std::string::npos);
  EXPECT_NE(busy.find("SSH DEBUG: LOGIN() STEP9"), std::string::npos) << busy;
  EXPECT_EQ(client.find("secret"), std::string::npos);
  EXPECT_EQ(busy.find("secret"), std::string::npos);
}

}  // namespace
}  // namespace nim::pbx
