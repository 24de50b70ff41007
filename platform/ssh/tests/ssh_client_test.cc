// The libssh client against the switch stand-in's SSH mode: login, text
// both ways, host keys, the failure codes and the debug file.
#include "ssh/ssh_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "pbx_stand_in.h"
#include "support/temp_dir.h"

namespace nim::ssh {
namespace {

using nim::sim::PbxScript;
using nim::sim::PbxStandIn;

class Recorder : public SshNotifications {
 public:
  void OnConnected(int error) override { Add("connected " + std::to_string(error)); }
  void OnDisconnected() override { Add("disconnected"); }
  void OnLoginChallenge() override { Add("challenge"); }
  void OnNotice(int number) override { Add("notice " + std::to_string(number)); }
  void OnWarning(const std::string& text) override { Add("warning " + text); }
  // Returns a copy made under the lock, so the caller can index it while further events are added.
  std::vector<std::string> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
  }
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// The listing itself holds a descriptor while it counts; both counts include it, so it cancels out
// in a comparison.
size_t OpenDescriptors() {
  size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++n;
  }
  return n;
}

// A missing file reads as an empty string, so a search for expected text fails instead of
// throwing.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SshClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = dir_.path() + "/host_key";
    ASSERT_TRUE(nim::sim::GenerateSshHostKey(key_));
    script_.ssh_host_key = key_;
  }

  std::unique_ptr<SshClient> Client(int port, const std::string& password = "secret") {
    auto client = CreateLibsshClient();
    client->SetHost("127.0.0.1");
    client->SetPort(port);
    client->SetLogin("admin");
    client->SetPassword(password);
    client->SetKnownHostsFile(dir_.path() + "/known_hosts");
    client->SetNotifications(&recorder_);
    return client;
  }

  // Reads until the text arrived or two seconds passed.
  static std::string ReadUntil(SshClient& client, const std::string& text) {
    std::string got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // The state is checked before each read because Receive throws once the session is lost. The
    // result may run past the text sought, or lack it after a time-out.
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < until &&
           client.GetState() == SshClient::kConnected)
      got += client.Receive(4096, 20);
    return got;
  }

  nim::test::TempDir dir_;
  std::string key_;
  PbxScript script_;
  Recorder recorder_;
};

TEST_F(SshClientTest, LogsInAndCarriesTheDialogueAndRecordsANewHostKeyWithAWarning) {
  PbxStandIn stand_in(script_);
  auto client = Client(stand_in.Port());
  client->Connect();
  ASSERT_EQ(client->GetState(), SshClient::kConnected);
  auto events = recorder_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[0].find("warning"), std::string::npos);
  EXPECT_NE(events[0].find("SHA256:"), std::string::npos);
  EXPECT_EQ(events[1], "connected 0");
  EXPECT_NE(ReadFile(dir_.path() + "/known_hosts").find("127.0.0.1"), std::string::npos);

  // This prompt belongs to the switch's own dialogue inside the shell, after the SSH login has
  // already succeeded; hence the password is sent again as text.
  EXPECT_NE(ReadUntil(*client, "Password: ").find("Password: "), std::string::npos);
  client->Send("secret\r");
  EXPECT_NE(ReadUntil(*client, "[zepl]: ").find("Terminal Type"), std::string::npos);
  client->Send("zepl3\r");
  ReadUntil(*client, "\n");
  client->Send("cdisplay st 100\rt\r");
  EXPECT_NE(ReadUntil(*client, "t\r\n").find("ok"), std::string::npos);
  EXPECT_EQ(stand_in.TerminalType(), "zepl3");
  EXPECT_EQ(stand_in.Commands(), std::vector<std::string>{"cdisplay st 100"});
  client->Disconnect();
  EXPECT_EQ(client->GetState(), SshClient::kDisconnected);
  EXPECT_THROW(client->Send("x"), SshFailure);

  // The key is known now: no second warning.
  auto again = Client(stand_in.Port());
  again->Connect();
  EXPECT_EQ(recorder_.Events().back(), "connected 0");
  // Three in all: the warning and "connected 0" of the first client, then "connected 0" of the
  // second. Disconnect adds no event.
  EXPECT_EQ(recorder_.Events().size(), 3u);
}

TEST_F(SshClientTest, FailuresReportTheirCodes) {
  struct Case {
    const char* name;
    std::function<void(PbxScript&)> script;
    std::string password;
    int code;
  };
  const std::vector<Case> cases = {
      {"wrong password", [](PbxScript&) {}, "wrong", kBadCredentials},
      {"terminal refused", [](PbxScript& s) { s.ssh_refuse_pty = true; }, "secret", kNoPty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes its own copy, so a refused terminal does not carry over into another case.
    PbxScript script = script_;
    c.script(script);
    PbxStandIn stand_in(script);
    Recorder recorder;
    auto client = Client(stand_in.Port(), c.password);
    client->SetNotifications(&recorder);
    client->Connect();
    // Only the last event is compared, since a host-key warning may come before it.
    EXPECT_EQ(recorder.Events().back(), "connected " + std::to_string(c.code));
    EXPECT_EQ(client->GetState(), SshClient::kDisconnected);
    // One password, never a second attempt.
    EXPECT_EQ(stand_in.SshPasswords().size(), 1u);
  }
}

TEST_F(SshClientTest, SocketFailuresCarryTheSocketCodes) {
  int closed_port = 0;
  {
    PbxStandIn stand_in(script_);
    closed_port = stand_in.Port();
  }
  auto refused = Client(closed_port);
  refused->Connect();
  EXPECT_EQ(recorder_.Events().back(), "connected 10061");
  auto unknown = Client(closed_port);
  // The .invalid domain is reserved and never resolves, so the name lookup fails before the port
  // matters.
  unknown->SetHost("no-such-host.invalid");
  unknown->Connect();
  EXPECT_EQ(recorder_.Events().back(), "connected 11001");
}

TEST_F(SshClientTest, AChangedHostKeyIsRefusedBeforeAnyPasswordIsSent) {
  PbxStandIn stand_in(script_);
  // The temporary client is destroyed at the end of this statement, which ends its session but
  // leaves the key recorded in known_hosts.
  Client(stand_in.Port())->Connect();
  ASSERT_EQ(recorder_.Events().back(), "connected 0");
  ASSERT_EQ(stand_in.SshPasswords().size(), 1u);

  const std::string other = dir_.path() + "/other_key";
  ASSERT_TRUE(nim::sim::GenerateSshHostKey(other));
  PbxScript changed = script_;
  changed.ssh_host_key = other;
  stand_in.SetScript(changed);
  auto client = Client(stand_in.Port());
  client->Connect();
  EXPECT_EQ(recorder_.Events().back(), "connected " + std::to_string(kHostKeyRejected));
  // Still the one password from the first connection: the second client stopped at the key.
  EXPECT_EQ(stand_in.SshPasswords().size(), 1u);
}

TEST_F(SshClientTest, ConnectsAndDisconnectsLeaveNoDescriptorOpen) {
  {
    // libssh opens what it keeps for the process on first use.
    PbxStandIn warm_up(script_);
    Client(warm_up.Port())->Connect();
  }
  const size_t before = OpenDescriptors();
  {
    PbxStandIn stand_in(script_);
    for (int i = 0; i < 3; ++i) {
      // Rounds 0 and 2 log in and round 1 fails, so Disconnect is also tried after Connect has
      // already released everything.
      auto client = Client(stand_in.Port(), i == 1 ? "wrong" : "secret");
      client->Connect();
      client->Disconnect();
    }
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(SshClientTest, AServerDropIsNotifiedOnceAndLaterReadsAreRefused) {
  PbxStandIn stand_in(script_);
  auto client = Client(stand_in.Port());
  client->Connect();
  ReadUntil(*client, "Password: ");
  stand_in.Drop();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // The client notices a drop only while reading, so the loop keeps calling Receive, 20 ms at a
  // time, until the state changes.
  while (client->GetState() == SshClient::kConnected && std::chrono::steady_clock::now() < until)
    client->Receive(4096, 20);
  EXPECT_EQ(client->GetState(), SshClient::kDisconnected);
  EXPECT_EQ(recorder_.Events().back(), "disconnected");
  try {
    client->Receive(10, 10);
    ADD_FAILURE() << "a read without a session must fail";
  } catch (const SshFailure& failure) {
    EXPECT_EQ(failure.Code(), kReceiveNotConnected);
    EXPECT_FALSE(failure.HasText());
  }
}

TEST_F(SshClientTest, TheDebugFileTracesTheSessionWithoutThePassword) {
  PbxStandIn stand_in(script_);
  const std::string log = dir_.path() + "/SSH_debug_PBX1.log";
  auto client = Client(stand_in.Port(), "s3cr3t-Value");
  PbxScript script = script_;
  script.password = "s3cr3t-Value";
  stand_in.SetScript(script);
  client->SetDebugFile(log);
  client->Connect();
  ASSERT_EQ(recorder_.Events().back(), "connected 0");
  // The password goes out once as login and once as text, so both paths are covered by the search
  // of the log.
  client->Send("s3cr3t-Value\r");
  client->Disconnect();
  const std::string text = ReadFile(log);
  // Shows that the log was written; without it the next check would also pass on an empty file.
  EXPECT_NE(text.find("authenticated"), std::string::npos);
  EXPECT_EQ(text.find("s3cr3t-Value"), std::string::npos);
}

}  // namespace
}  // namespace nim::ssh
