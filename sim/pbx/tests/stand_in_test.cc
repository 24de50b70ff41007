// The switch stand-in from a plain TCP client, in process and as a program
// driven through its control port.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/tcp.h"
#include "pbx_stand_in.h"
#include "support/child_process.h"
#include "support/free_port.h"

namespace nim::sim {
namespace {

using std::chrono::milliseconds;

// Reads until the text has arrived; false when the peer went or 5 s passed.
bool ReadUntil(int fd, const std::string& text, std::string* got) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (got->find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (nim::net::WaitReadable(fd, 50) <= 0) continue;
    char buffer[256];
    int error = 0;
    const long n = nim::net::ReceiveSome(fd, buffer, sizeof buffer, &error);
    if (n <= 0) return false;
    got->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

void Send(int fd, const std::string& text) {
  int error = 0;
  ASSERT_EQ(nim::net::SendSome(fd, text.data(), text.size(), &error), static_cast<long>(text.size()));
}

// Logs in as admin/secret and asks one command; answers what came back.
std::string LoginAndAsk(int port, const std::string& command) {
  const nim::net::ConnectResult c = nim::net::ConnectTcp("127.0.0.1", port);
  EXPECT_GE(c.fd, 0);
  std::string got;
  EXPECT_TRUE(ReadUntil(c.fd, "Login: ", &got));
  Send(c.fd, "admin\r");
  EXPECT_TRUE(ReadUntil(c.fd, "Password: ", &got));
  Send(c.fd, "secret\r");
  EXPECT_TRUE(ReadUntil(c.fd, "[zepl]: ", &got));
  Send(c.fd, "zepl3\r");
  got.clear();
  Send(c.fd, command + "\rt\r");
  ReadUntil(c.fd, "t\r\n", &got);
  nim::net::CloseDescriptor(c.fd);
  return got;
}

TEST(PbxStandInTest, AnswersCommandsWithEchoAndReplyAndRecordsEveryByte) {
  PbxScript script;
  script.replies["clist station"] = "d8005ff00 4711\r\nt\r\n";
  PbxStandIn stand_in(script);
  ASSERT_GT(stand_in.Port(), 0);
  EXPECT_EQ(LoginAndAsk(stand_in.Port(), "clist station"), "\r\nclist station\r\nd8005ff00 4711\r\nt\r\n");
  EXPECT_EQ(stand_in.TerminalType(), "zepl3");
  EXPECT_EQ(stand_in.Commands(), std::vector<std::string>{"clist station"});
  const std::string text = stand_in.ReceivedText();
  EXPECT_EQ(text, "admin\rsecret\rzepl3\rclist station\rt\r");
  const auto bytes = stand_in.Received();
  for (size_t i = 1; i < bytes.size(); ++i) EXPECT_GE(bytes[i].at, bytes[i - 1].at);
}

TEST(PbxStandInTest, ADroppedReplyEndsTheSession) {
  PbxScript script;
  script.drop_mid_reply = true;
  PbxStandIn stand_in(script);
  const std::string got = LoginAndAsk(stand_in.Port(), "cdisplay x");
  EXPECT_EQ(got.find("t\r\n"), std::string::npos);
  EXPECT_NE(got.find("cdisplay x"), std::string::npos);
}

TEST(PbxStandInProgramTest, ServesAndAnswersItsControlPort) {
  const int control_port = nim::test::FreeLoopbackPort();
  nim::test::ChildProcess program({PBX_STAND_IN_PROGRAM, "--port", "0", "--control-port",
                                   std::to_string(control_port)});
  program.WaitForOutput("pbx stand-in on 127.0.0.1:", std::chrono::seconds(10));
  const std::string output = program.Output();
  const int port = std::stoi(output.substr(output.find("127.0.0.1:") + 10));
  program.WaitForPort(control_port, std::chrono::seconds(10));
  EXPECT_NE(LoginAndAsk(port, "clist hunt-group").find("ok"), std::string::npos);

  const nim::net::ConnectResult control = nim::net::ConnectTcp("127.0.0.1", control_port);
  ASSERT_GE(control.fd, 0);
  std::string got;
  Send(control.fd, "connections\n");
  EXPECT_TRUE(ReadUntil(control.fd, "\n", &got));
  EXPECT_EQ(got, "1\n");
  got.clear();
  Send(control.fd, "commands\n");
  EXPECT_TRUE(ReadUntil(control.fd, ".\n", &got));
  EXPECT_EQ(got, "clist hunt-group\n.\n");
  Send(control.fd, "quit\n");
  EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0);
  nim::net::CloseDescriptor(control.fd);
}

}  // namespace
}  // namespace nim::sim
