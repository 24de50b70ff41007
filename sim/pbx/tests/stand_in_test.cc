// The switch stand-in from a plain TCP client, in process and as a program
// driven through its control port.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <utility>

#include "net/tcp.h"
#include "pbx_stand_in.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace nim::sim {
namespace {

using std::chrono::milliseconds;

// Reads until the text has arrived; false when the peer went or 5 s passed.
bool ReadUntil(int fd, const std::string& text, std::string* got) {
  // The deadline is looked at between waits of at most 50 ms, so a false on a silent peer can come
  // slightly after the 5 s.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The whole of got is searched, including what was there before the call: a text already present
  // returns true without reading. Bytes behind the text stay in got too, so a caller that compares
  // exactly has to clear it first.
  while (got->find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > until) return false;
    if (nim::net::WaitReadable(fd, 50) <= 0) continue;
    char buffer[256];
    int error = 0;
    const long n = nim::net::ReceiveSome(fd, buffer, sizeof buffer, &error);
    // What arrived before the end stays in got, which lets a caller examine a broken-off reply.
    if (n <= 0) return false;
    got->append(buffer, static_cast<size_t>(n));
  }
  return true;
}

// ASSERT_EQ needs a void function and leaves only this helper, so after a failure the calling test
// runs on. The text goes out in one call, and a short send counts as a failure.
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
  // Nothing is read between sending the terminal type and this point, so the line end sent in
  // answer to it still lands in got. The first test therefore expects a leading "\r\n".
  got.clear();
  // The extra "t" line gives the reading an end mark. The command itself must not end in "t",
  // because its echo is followed by "\r\n" and would match too early.
  Send(c.fd, command + "\rt\r");
  // The result is not checked here, since a dropped reply never brings the end mark; the callers
  // judge the returned text.
  ReadUntil(c.fd, "t\r\n", &got);
  nim::net::CloseDescriptor(c.fd);
  return got;
}

TEST(PbxStandInTest, AnswersCommandsWithEchoAndReplyAndRecordsEveryByte) {
  PbxScript script;
  // The scripted reply carries the "t\r\n" that LoginAndAsk waits for.
  script.replies["clist station"] = "d8005ff00 4711\r\nt\r\n";
  PbxStandIn stand_in(script);
  ASSERT_GT(stand_in.Port(), 0);
  EXPECT_EQ(LoginAndAsk(stand_in.Port(), "clist station"), "\r\nclist station\r\nd8005ff00 4711\r\nt\r\n");
  EXPECT_EQ(stand_in.TerminalType(), "zepl3");
  // Login, password, terminal type and the closing "t" are not listed as commands, though the
  // received text below holds them all.
  EXPECT_EQ(stand_in.Commands(), std::vector<std::string>{"clist station"});
  const std::string text = stand_in.ReceivedText();
  EXPECT_EQ(text, "admin\rsecret\rzepl3\rclist station\rt\r");
  const auto bytes = stand_in.Received();
  // Arrival times may be equal but must not go backwards.
  for (size_t i = 1; i < bytes.size(); ++i) EXPECT_GE(bytes[i].at, bytes[i - 1].at);
}

TEST(PbxStandInTest, ADroppedReplyEndsTheSession) {
  PbxScript script;
  script.drop_mid_reply = true;
  PbxStandIn stand_in(script);
  const std::string got = LoginAndAsk(stand_in.Port(), "cdisplay x");
  // The echo arrives but the end mark does not, so the session broke off between the two.
  EXPECT_EQ(got.find("t\r\n"), std::string::npos);
  EXPECT_NE(got.find("cdisplay x"), std::string::npos);
}

TEST(PbxStandInProgramTest, ServesAndAnswersItsControlPort) {
  const int control_port = nim::test::FreeLoopbackPort();
  // Port 0 leaves the choice to the system, so the real port has to be read from the program's
  // output; the control port is picked here and is known beforehand.
  nim::test::ChildProcess program({PBX_STAND_IN_PROGRAM, "--port", "0", "--control-port",
                                   std::to_string(control_port)});
  program.WaitForOutput("pbx stand-in on 127.0.0.1:", std::chrono::seconds(10));
  const std::string output = program.Output();
  const int port = std::stoi(output.substr(output.find("127.0.0.1:") + 10));
  program.WaitForPort(control_port, std::chrono::seconds(10));
  EXPECT_NE(LoginAndAsk(port, "clist hunt-group").find("ok"), std::string::npos);

  // A control connection that stays open and silent keeps no other waiting.
  const nim::net::ConnectResult silent = nim::net::ConnectTcp("127.0.0.1", control_port);
  ASSERT_GE(silent.fd, 0);
  const nim::net::ConnectResult control = nim::net::ConnectTcp("127.0.0.1", control_port);
  ASSERT_GE(control.fd, 0);
  std::string got;
  Send(control.fd, "connections\n");
  EXPECT_TRUE(ReadUntil(control.fd, "\n", &got));
  // Only the login above is counted; the two open control connections are not.
  EXPECT_EQ(got, "1\n");
  got.clear();
  Send(control.fd, "commands\n");
  // This answer has several lines and ends with a line holding one ".", so a wait for "\n" alone
  // could stop too early.
  EXPECT_TRUE(ReadUntil(control.fd, ".\n", &got));
  EXPECT_EQ(got, "clist hunt-group\n.\n");
  Send(control.fd, "quit\n");
  // The program has to end although both control connections are still open.
  EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0);
  nim::net::CloseDescriptor(control.fd);
  nim::net::CloseDescriptor(silent.fd);
}

// The program with the driver's configuration, sample objects and control
// commands that change the switch as another login would.
TEST(PbxStandInProgramTest, ControlCommandsChangeTheObjectsAndTheHistory) {
  nim::test::TempDir dir;
  {
    // The inner block closes both files, and so writes them out, before the program starts and
    // reads them.
    std::ofstream config(dir.File("P.ini"));
    config << "[_Root_]\nType1=korvathStation\n[korvathStation]\nKeys=korvExtension\nZEPLName=station\n"
              "Entry1=,korvExtension,,8003ff00,K R,,\nEntry2=,korvName,,8005ff00,,,\nEntry3=,korvType,,8004ff00,,8410,\n";
    std::ofstream commands(dir.File("stations.txt"));
    commands << "# samples\nput station 4101 korvName=Front Desk\n";
  }
  const int control_port = nim::test::FreeLoopbackPort();
  nim::test::ChildProcess program({PBX_STAND_IN_PROGRAM, "--port", "0", "--control-port", std::to_string(control_port),
                                   "--config", dir.File("P.ini"), "--commands", dir.File("stations.txt")});
  program.WaitForOutput("control port", std::chrono::seconds(10));
  const std::string output = program.Output();
  const int port = std::stoi(output.substr(output.find("127.0.0.1:") + 10));
  EXPECT_NE(LoginAndAsk(port, "cdisplay station 4101").find("d4101\tFront Desk\t"), std::string::npos);

  const nim::net::ConnectResult control = nim::net::ConnectTcp("127.0.0.1", control_port);
  ASSERT_GE(control.fd, 0);
  // Fits only commands answered with a single line, whose line end is cut off. If nothing came,
  // size() - 1 wraps to the largest value and substr still gives an empty string.
  auto ask = [&](const std::string& line) {
    std::string got;
    Send(control.fd, line + "\n");
    EXPECT_TRUE(ReadUntil(control.fd, "\n", &got)) << line;
    return got.substr(0, got.size() - 1);
  };
  // The order matters, as each row works on the objects the earlier ones left: one station from
  // the file plus 4103 makes 2, and removing 4101 makes 1.
  const std::pair<const char*, const char*> rows[] = {
      {"add station 4103 korvName=Alan Kay", "ok"},
      {"count station", "2"},
      {"add station 4103", "error: station 4103 exists"},
      {"change station 4103 korvName=Ada", "ok"},
      {"change station 9 korvName=x", "error: no station 9"},
      {"add station 5 bogus=1", "error: the type station has no field bogus"},
      {"add hunt 1", "error: no type hunt"},
      {"remove station 4101", "ok"},
      {"count station", "1"},
      {"streams", "0"},
      {"jump", "unknown"}};
  for (const auto& [line, answer] : rows) EXPECT_EQ(ask(line), answer) << line;
  const std::string station = LoginAndAsk(port, "cdisplay station 4103");
  // No command gave 4103 a type; the 8410 comes from Entry3 of the configuration.
  EXPECT_NE(station.find("d4103\tAda\t8410"), std::string::npos) << "the type's default filled in: " << station;
  // The history, newest first, records the changes as the login "craft".
  const std::string history = LoginAndAsk(port, "clist history\rf3\t5\t6\t7\t8\t2");
  const size_t removed = history.find("\tcraft\tremove\tstation\t4101\t");
  const size_t changed = history.find("\tcraft\tchange\tstation\t4103\t");
  const size_t added = history.find("\tcraft\tadd\tstation\t4103\t");
  // Newest first means the removal has the smallest offset. A missing entry gives npos, the
  // largest size_t, which already fails the comparisons for the first two; only the last needs its
  // own check.
  EXPECT_TRUE(removed < changed && changed < added && added != std::string::npos) << history;
  Send(control.fd, "quit\n");
  EXPECT_EQ(program.Wait(std::chrono::seconds(10)), 0);
  nim::net::CloseDescriptor(control.fd);
}

}  // namespace
}  // namespace nim::sim
