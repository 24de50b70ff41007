// The voice-mail listener's registrations against the stand-in: renewed on
// a live session, closed before the session ends, and no thread left by
// repeated attaching and detaching.
#include "driver/vomax_listener.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver/vomax_driver.h"
#include "driver/vomax_object_handler.h"
#include "net/datagram.h"
#include "net/ipv4_socket.h"
#include "net/tcp.h"
#include "protocol/context.h"
#include "support/client_ports.h"
#include "support/voicemail_server.h"
#include "support/this_process.h"
#include "voicemail_test_support.h"

namespace nim::voicemail {
namespace {

using namespace std::chrono_literals;
using test::WaitFor;

using nim::test::ThreadCount;

class VomaxListenerTest : public ::testing::Test {
 protected:
  VomaxListenerTest() : vm_(vmsim::Profile::kG44) {}

  std::unique_ptr<VomaxDriver> MakeDriver(const std::vector<std::string>& listener) {
    std::vector<std::string> lines = {"_ROOT_\tConnectorSection\tconn", "_ROOT_\tListenerSection\tlisten",
                                      "_ROOT_\tType1\tsolvaneSubscriber", "conn\tServer\t127.0.0.1",
                                      "conn\tlogin\tsysadm", "conn\tpassword\tsecret", "listen\tServer\t127.0.0.1",
                                      "listen\tlogin\tlistener", "listen\tpassword\tsecret",
                                      "solvaneSubscriber\tKey\tsolvyExtension"};
    lines.insert(lines.end(), listener.begin(), listener.end());
    auto config = test::ConfigFrom(lines);
    auto driver = std::make_unique<VomaxDriver>("VM1", config.get(), kDriverName);
    config.release();  // adopted
    return driver;
  }

  // The registrations the stand-in received: session and flag of each.
  std::vector<std::pair<int, int>> Registrations() {
    static const std::regex pattern("p64 .*access_key=(-?[0-9]+).*notification_flag=([0-9]+)");
    std::vector<std::pair<int, int>> found;
    for (const std::string& line : vm_->Journal()) {
      std::smatch m;
      if (std::regex_search(line, m, pattern)) found.emplace_back(std::stoi(m[1]), std::stoi(m[2]));
    }
    return found;
  }

  // The sessions the stand-in ended, in order.
  std::vector<int> Logouts() {
    static const std::regex pattern("p39 .*access_key=(-?[0-9]+)");
    std::vector<int> found;
    for (const std::string& line : vm_->Journal()) {
      std::smatch m;
      if (std::regex_search(line, m, pattern)) found.push_back(std::stoi(m[1]));
    }
    return found;
  }

  test::Messages messages_;
  // The listener's event socket binds a port no other test's stand-in
  // sends to.
  nim::test::PrivateClientPorts client_ports_;
  nim::test::VoicemailServerFixture vm_;
};

TEST_F(VomaxListenerTest, TheSectionsTimeoutsAreRead) {
  auto driver = MakeDriver({"listen\tRegistrationTimeout\t1000", "listen\tPollTimeout\t20", "listen\tLatencyTimeout\t-4"});
  VomaxListener listener(driver.get(), driver->Config(), "listen");
  EXPECT_EQ(listener.RegistrationTimeout(), 1000u);
  EXPECT_EQ(listener.PollTimeout(), 20u);
  EXPECT_EQ(listener.LatencyTimeout(), 500u) << "a negative value keeps the default";
  VomaxListener defaults(driver.get(), nullptr, "none");
  EXPECT_EQ(defaults.RegistrationTimeout(), 43200000u);
  EXPECT_EQ(defaults.PollTimeout(), 2000u);
  EXPECT_EQ(listener.GetState(), 0);
}

TEST_F(VomaxListenerTest, RenewalsGoOnTheLiveSessionAndTheCloseBeforeItsEnd) {
  auto driver = MakeDriver({"listen\tRegistrationTimeout\t100", "listen\tPollTimeout\t20"});
  ASSERT_TRUE(test::Explained([&] { driver->AttachAgent(nullptr, 1); }));
  ASSERT_TRUE(driver->IsListening());
  auto flags = [&](int flag) {
    const auto all = Registrations();
    return std::count_if(all.begin(), all.end(), [&](const auto& r) { return r.second == flag; });
  };
  ASSERT_TRUE(WaitFor([&] { return flags(2) >= 2 && flags(3) >= 2; })) << vm_->Journal().size();
  // One session registered and renewed, and it is still open.
  const auto before = Registrations();
  std::set<int> sessions;
  for (const auto& [session, flag] : before) sessions.insert(session);
  ASSERT_EQ(sessions.size(), 1u);
  const int session = *sessions.begin();
  EXPECT_EQ(before.front().second, 4);
  EXPECT_TRUE(Logouts().empty());
  EXPECT_EQ(vm_->Command("registrations"), "1");

  driver->DetachAgent();
  EXPECT_FALSE(driver->IsListening());
  const auto after = Registrations();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2], std::make_pair(session, 1));
  EXPECT_EQ(after.back(), std::make_pair(session, 5));
  EXPECT_EQ(Logouts(), std::vector<int>{session}) << "closed first, then the session ends";
  EXPECT_EQ(vm_->Command("registrations"), "0");
}

// A renewal that finds the session gone opens a new one and registers on
// it; the listener goes on hearing changes.
TEST_F(VomaxListenerTest, ALostSessionIsReopenedAndRegisteredAnew) {
  auto driver = MakeDriver({"listen\tRegistrationTimeout\t100", "listen\tPollTimeout\t20"});
  ASSERT_TRUE(test::Explained([&] { driver->AttachAgent(nullptr, 1); }));
  ASSERT_TRUE(WaitFor([&] { return Registrations().size() >= 3; }));
  vm_->Command("drop");
  ASSERT_TRUE(WaitFor([&] {
    std::set<int> registered;
    for (const auto& [session, flag] : Registrations()) {
      if (flag == 4) registered.insert(session);
    }
    return registered.size() >= 2;
  })) << "registered again on a new session";
  EXPECT_GE(messages_.Count("T_vomax_register_event_notification", nim::protocol::msg::MSG_WARNING), 1);
  driver->DetachAgent();
}

// A driver whose host records the changes handed to it.
class RecordingDriver : public VomaxDriver {
 public:
  explicit RecordingDriver(nim::protocol::CWinConfigEx* config) : VomaxDriver("VM1", config, kDriverName) {}
  long NotifyChange(nim::protocol::CNode* node, nim::protocol::CContext* context) override {
    std::unique_ptr<nim::protocol::CNode> owned(node);
    delete context;
    std::lock_guard<std::mutex> hold(lock_);
    changes_.push_back(std::to_string(owned->GetOpType()) + " " + owned->GetValue("solvyExtension") + " " +
                       owned->GetValue("solvyName") + " " + owned->GetValue("Replicate"));
    return 0;
  }
  std::vector<std::string> Changes() {
    std::lock_guard<std::mutex> hold(lock_);
    return changes_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> changes_;
};

// A recording driver connected to the stand-in, its listener registered for
// administration events; null when the registration was not seen.
std::unique_ptr<RecordingDriver> ListeningDriver(nim::test::VoicemailServerFixture& vm) {
  auto config = test::ConfigFrom({"_ROOT_\tConnectorSection\tconn", "_ROOT_\tListenerSection\tlisten",
                                  "_ROOT_\tType1\tsolvaneSubscriber", "conn\tServer\t127.0.0.1", "conn\tlogin\tsysadm",
                                  "listen\tServer\t127.0.0.1", "listen\tlogin\tlistener", "listen\tPollTimeout\t20",
                                  "listen\tLatencyTimeout\t20", "solvaneSubscriber\tKey\tsolvyExtension"});
  auto driver = std::make_unique<RecordingDriver>(config.get());
  config.release();  // adopted
  const ::testing::AssertionResult started = test::Explained([&] {
    driver->Connect();
    driver->AttachAgent(nullptr, 1);
  });
  EXPECT_TRUE(started);
  if (!started) return nullptr;
  if (!WaitFor([&] { return vm->Command("registrations") == "1"; })) return nullptr;
  return driver;
}

// A change is read back through the driver's session; one that cannot be
// read is tried four times in all, then reported with its key.
TEST_F(VomaxListenerTest, NotificationsAreReadBackOrReportedWithTheirKey) {
  vmsim::Subscriber bob;
  bob.extension = "4711";
  bob.name = "Bob";
  const int32_t sid = vm_->AddSubscriber(bob);
  std::unique_ptr<RecordingDriver> listening = ListeningDriver(vm_);
  ASSERT_TRUE(listening);
  RecordingDriver& driver = *listening;
  vm_->Command("subscriber change 4711 Robert");
  ASSERT_TRUE(WaitFor([&] { return driver.Changes().size() == 1; })) << messages_.All();
  EXPECT_EQ(driver.Changes()[0], "2 4711 Robert true");

  // A change whose subscriber no longer exists when it is read was removed
  // since: the removal's own notice carries it. It is read once, nothing is
  // passed on, and nothing is taken as lost; the next change follows at once.
  vm_->Command("answer 89 23 -1 1");
  vm_->Command("subscriber change 4711 Rob");
  ASSERT_TRUE(WaitFor([&] {
    return messages_.Count("A change of solvaneSubscriber<4711> (id=" + std::to_string(sid) +
                               ") was reported, but the subscriber no longer exists; its removal follows.",
                           nim::protocol::msg::MSG_INFO) == 1;
  })) << messages_.All();
  vm_->Command("subscriber change 4711 Robby");
  ASSERT_TRUE(WaitFor([&] { return driver.Changes().size() == 2; })) << messages_.All();
  EXPECT_EQ(driver.Changes()[1], "2 4711 Robby true");
  EXPECT_EQ(messages_.Count("Failed processing notification on solvaneSubscriber<4711>", nim::protocol::msg::MSG_ERROR),
            0);

  // A read that fails is tried again, and given up after four attempts.
  vm_->Command("answer 89 3 -1 4");
  vm_->Command("subscriber change 4711 Bob");
  EXPECT_TRUE(WaitFor([&] {
    return messages_.Count("The notification solvaneSubscriber::4711 could not be processed after 4 attempts.",
                           nim::protocol::msg::MSG_ERROR) == 1;
  }));
  EXPECT_EQ(messages_.Count("Failed processing notification on solvaneSubscriber<4711> : Access denied.",
                            nim::protocol::msg::MSG_ERROR),
            4);
  EXPECT_EQ(driver.Changes().size(), 2u);
  driver.DetachAgent();
}

// A removal is believed only when the subscriber no longer reads back,
// whichever address of the server's host sent it; a confirmed one carries
// the name the subscriber was last read with, by which stores know it.
TEST_F(VomaxListenerTest, RemovalsAreConfirmedAndCarryTheLastKnownName) {
  vmsim::Subscriber bob;
  bob.extension = "4711";
  bob.name = "Bob";
  const int32_t sid = vm_->AddSubscriber(bob);
  std::unique_ptr<RecordingDriver> listening = ListeningDriver(vm_);
  ASSERT_TRUE(listening);
  RecordingDriver& driver = *listening;
  vm_->Command("subscriber change 4711 Robert");
  ASSERT_TRUE(WaitFor([&] { return driver.Changes().size() == 1; })) << messages_.All();

  // A removal event of vmsim's format from another address of the server's
  // host (the server is reached at 127.0.0.1 and this comes from
  // 127.0.0.2): it arrives, and since the subscriber still reads back it
  // goes on as a change.
  const std::string listener = vm_->Command("listeners");
  const size_t colon = listener.rfind(':');
  ASSERT_NE(colon, std::string::npos) << listener;
  uint8_t datagram[44] = {};
  datagram[0] = 2;
  datagram[4] = 1;
  std::memcpy(datagram + 24, "4711", 4);
  for (int i = 0; i < 4; ++i) datagram[36 + i] = static_cast<uint8_t>(static_cast<uint32_t>(sid) >> (24 - 8 * i));
  datagram[43] = 2;
  int error = 0;
  const int other_address = net::NewUdpSocket(&error);
  ASSERT_GE(other_address, 0);
  ASSERT_EQ(net::BindIPv4(other_address, net::ParseDottedAddress("127.0.0.2"), 0), 0);
  const uint32_t to = net::ParseDottedAddress(listener.substr(0, colon).c_str());
  ASSERT_EQ(
      net::SendDatagram(other_address, to, std::stoi(listener.substr(colon + 1)), datagram, sizeof datagram, &error),
      44);
  net::CloseDescriptor(other_address);
  ASSERT_TRUE(WaitFor([&] { return driver.Changes().size() == 2; })) << messages_.All();
  EXPECT_EQ(driver.Changes()[1], "2 4711 Robert true");
  EXPECT_EQ(messages_.Count("<4711> (id=" + std::to_string(sid) + ") was reported, but the subscriber still exists",
                            nim::protocol::msg::MSG_WARNING),
            1);

  // A real removal goes as one, with the name last read.
  vm_->Command("subscriber delete 4711");
  ASSERT_TRUE(WaitFor([&] { return driver.Changes().size() == 3; })) << messages_.All();
  EXPECT_EQ(driver.Changes()[2], "3 4711 Robert true");
  driver.DetachAgent();
}

TEST_F(VomaxListenerTest, AttachAndDetachLeaveNoThread) {
  auto driver = MakeDriver({"listen\tPollTimeout\t20"});
  // The first cycle starts what lives as long as the process (the queue's
  // worker group, the library's own threads).
  driver->AttachAgent(nullptr, 1);
  driver->DetachAgent();
  const long threads = ThreadCount();
  for (int i = 0; i < 20; ++i) {
    driver->AttachAgent(nullptr, 1);
    ASSERT_TRUE(driver->IsListening()) << i;
    driver->DetachAgent();
    ASSERT_FALSE(driver->IsListening()) << i;
  }
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threads; })) << ThreadCount() << " threads, " << threads << " before";
  EXPECT_EQ(vm_->Command("registrations"), "0");
}

}  // namespace
}  // namespace nim::voicemail
