#include "poll/poke_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <string>

#include "ldap_test_support.h"
#include "net/tcp.h"
#include "poll/poke_message.h"
#include "support/this_process.h"

using nim::um::PokeListener;
using namespace std::chrono_literals;

namespace {

// A peer of the poke port: sends bytes, then gathers what comes back until
// the listener closes or the wait ends.
struct PokeReply {
  std::string bytes;
  bool closed = false;
};

PokeReply Poke(int port, const std::string& bytes, std::chrono::milliseconds wait = 3000ms) {
  PokeReply reply;
  const nim::net::ConnectResult connection = nim::net::ConnectTcp("127.0.0.1", port);
  if (connection.fd < 0) return reply;
  int error = 0;
  if (!bytes.empty()) nim::net::SendSome(connection.fd, bytes.data(), bytes.size(), &error);
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (nim::net::WaitReadable(connection.fd, 50) <= 0) continue;
    char buffer[64];
    const long n = nim::net::ReceiveSome(connection.fd, buffer, sizeof buffer, &error);
    if (n <= 0) {
      reply.closed = true;
      break;
    }
    reply.bytes.append(buffer, static_cast<size_t>(n));
    // The failure answer is complete with its zero byte: the closing byte goes back.
    if (reply.bytes.size() >= 4 && reply.bytes.back() == '\0') nim::net::SendSome(connection.fd, "x", 1, &error);
  }
  nim::net::CloseDescriptor(connection.fd);
  return reply;
}

const std::string kFailureAnswer("\x64\x03\x52\x00", 4);

class PokeListenerTest : public ::testing::Test {
 protected:
  void Listen(PokeListener::Options options = {}) {
    options.read_timeout = 300ms;
    options.close_timeout = 300ms;
    listener_ = std::make_unique<PokeListener>(options);
    ASSERT_TRUE(listener_->Start([this] {
      ++polls_;
      return true;
    }, 0));
    ASSERT_GT(listener_->Port(), 0);
  }
  nim::test::MessageRecord messages_;
  std::atomic<int> polls_{0};
  std::unique_ptr<PokeListener> listener_;
};

TEST_F(PokeListenerTest, PokeTable) {
  Listen();
  struct Row {
    std::string bytes;
    int polls;           // polls the poke starts
    const char* logged;  // a text it logs
    bool failure_answer;
  };
  const Row rows[] = {
      {std::string("11quillopoke\0", 13), 1, "I have been poked by Quillo", false},
      {std::string("11QUILLOPOKE\0", 13), 1, "I have been poked by Quillo", false},
      {std::string("10quillopoke", 12), 1, "I have been poked by Quillo", false},
      {"05hello", 0, "Invalid Quillo Poke", false},
      {"00", 0, "Invalid Quillo Poke", false},
      {std::string("20quillopoke\0", 13), 0, "Error reading from socket", true},
      {"x1", 0, "Error reading from socket", true},
      {"", 0, "Error reading from socket", true},
  };
  for (const Row& row : rows) {
    messages_.Clear();
    const int before = polls_;
    const PokeReply reply = Poke(listener_->Port(), row.bytes);
    EXPECT_TRUE(reply.closed) << row.bytes;
    EXPECT_EQ(polls_ - before, row.polls) << row.bytes;
    EXPECT_TRUE(messages_.Contains(row.logged)) << row.bytes << ": " << messages_.All();
    EXPECT_EQ(reply.bytes, row.failure_answer ? kFailureAnswer : std::string()) << row.bytes;
  }
  // A silent peer was dropped after the read time-out; the port still serves.
  EXPECT_EQ(Poke(listener_->Port(), std::string("11quillopoke\0", 13)).bytes, "");
  EXPECT_EQ(polls_, 4);
}

TEST_F(PokeListenerTest, APeerOutsideTheAgentHostIsClosedUnread) {
  PokeListener::Options options;
  options.agent_addresses = {"192.0.2.1"};
  Listen(options);
  const PokeReply reply = Poke(listener_->Port(), std::string("11quillopoke\0", 13));
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(polls_, 0);
  EXPECT_TRUE(messages_.Contains("refused")) << messages_.All();
}

// A program that holds the port while the listener starts: the listener
// says so at error level, naming the port and the program, takes the port
// once it is free, and a poke then starts a poll.
TEST_F(PokeListenerTest, APortHeldAtStartIsTakenOnceItIsFree) {
  const nim::net::ListenResult held = nim::net::ListenTcp(0, "127.0.0.1");
  ASSERT_GE(held.fd, 0);
  std::promise<void> listening;
  PokeListener::Options options;
  options.claim_timing.first_retry = 10ms;
  options.claim_timing.longest_retry = 100ms;
  options.listening = [&] { listening.set_value(); };
  PokeListener listener(options);
  EXPECT_FALSE(listener.Start([this] {
    ++polls_;
    return true;
  }, held.local_port));
  EXPECT_FALSE(listener.Listening());
  EXPECT_EQ(listener.Port(), 0);
  EXPECT_EQ(messages_.CountAt(nim::log::kError, "****** PokeListener: Error creating the sockets  ******"), 1);
  // The directory driver's listener is no part of this host.
  EXPECT_EQ(messages_.CountAt(nim::log::kError, "TriggerConnector"), 0) << messages_.All();
  EXPECT_EQ(messages_.CountAt(nim::log::kError, "****** DSM will not listen to TslMsg!  ******"), 1);
  EXPECT_EQ(messages_.CountAt(nim::log::kError, "cannot take port " + std::to_string(held.local_port)), 1)
      << messages_.All();
  EXPECT_EQ(messages_.CountAt(nim::log::kError, "process " + std::to_string(nim::test::ProcessId())), 1)
      << "the holder is named: " << messages_.All();

  nim::net::CloseDescriptor(held.fd);
  // Bounded only against a hang: the retries come every 100 ms.
  ASSERT_EQ(listening.get_future().wait_for(60s), std::future_status::ready) << messages_.All();
  EXPECT_TRUE(listener.Listening());
  EXPECT_EQ(listener.Port(), held.local_port);
  EXPECT_TRUE(Poke(held.local_port, std::string("11quillopoke\0", 13)).closed);
  EXPECT_EQ(polls_, 1);
}

TEST_F(PokeListenerTest, StopDoesNotWaitForASilentPeer) {
  PokeListener::Options options;
  // The peer would hold the listener for an hour: a stop that ends at all
  // did not wait for it.
  options.read_timeout = std::chrono::hours(1);
  listener_ = std::make_unique<PokeListener>(options);
  ASSERT_TRUE(listener_->Start([] { return true; }, 0));
  const nim::net::ConnectResult silent = nim::net::ConnectTcp("127.0.0.1", listener_->Port());
  ASSERT_GE(silent.fd, 0);
  // Gives the accepting thread a moment to take the connection; when it has
  // not yet, the stop is shown on a waiting connection instead.
  std::this_thread::sleep_for(100ms);
  auto stopped = std::async(std::launch::async, [&] { listener_.reset(); });
  EXPECT_EQ(stopped.wait_for(60s), std::future_status::ready) << "the stop waited for the silent peer";
  nim::net::CloseDescriptor(silent.fd);
  stopped.wait();
}

TEST(PokeMessageTest, LengthAndWord) {
  EXPECT_EQ(nim::um::PokeBodyLength("11", 2), 11);
  EXPECT_EQ(nim::um::PokeBodyLength("99", 2), 99);
  EXPECT_EQ(nim::um::PokeBodyLength("x1", 2), -1);
  EXPECT_EQ(nim::um::PokeBodyLength("-1", 2), -1);
  EXPECT_EQ(nim::um::PokeBodyLength("1", 1), -1);
  EXPECT_TRUE(nim::um::IsPoke(std::string("QuilloPoke\0pad", 14)));
  EXPECT_FALSE(nim::um::IsPoke(std::string("quillopokes\0", 12)));
  EXPECT_FALSE(nim::um::IsPoke(""));
}

}  // namespace
