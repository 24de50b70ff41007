// The monitor program with two servers that forward to it and a listener
// process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/demo_client.h"
#include "support/child_process.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"

namespace {

using nim::test::ChildProcess;
using nim::test::NamingService;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::vector<std::string> ReceivedLines(ChildProcess& listener) {
  std::vector<std::string> out;
  std::istringstream in(listener.Output());
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("LINE ", 0) == 0) out.push_back(line.substr(5));
  }
  return out;
}

std::unique_ptr<ChildProcess> StartListener(NamingService& names) {
  auto listener = std::make_unique<ChildProcess>(
      std::vector<std::string>{MONITOR_LISTENER, "-ORBInitRef", names.InitRef()});
  listener->WaitForOutput("REGISTERED", 20s);
  return listener;
}

TEST(MonitorSystemTest, WarningsReachTheListenerAndSurviveFailures) {
  NamingService names;
  nim::test::TempDir dir;
  auto monitor = std::make_unique<ChildProcess>(std::vector<std::string>{
      MONITOR_PROGRAM, "-ORBInitRef", names.InitRef(), "-L" + dir.File("monitor.log")});
  monitor->WaitForOutput("Running server: MONITOR_POA", 20s);
  auto listener = StartListener(names);

  ChildProcess server_a({DEMO_SERVER, "-ORBInitRef", names.InitRef(), "-sDemoA", "-M"});
  ChildProcess server_b({DEMO_SERVER, "-ORBInitRef", names.InitRef(), "-sDemoB", "-M"});
  nimtest::Demo_var a = nim::test::WaitForDemo(names, "DemoA", server_a);
  nimtest::Demo_var b = nim::test::WaitForDemo(names, "DemoB", server_b);

  // Three warnings and two trace lines: only the warnings travel.
  a->LogLine(2, "warning one");
  b->LogLine(0, "trace one");
  b->LogLine(2, "warning two %s");
  a->LogLine(0, "trace two");
  a->LogLine(2, "warning three");
  // Each server forwards its lines in order: a last warning from each comes
  // after any trace line that would wrongly travel. Five lines stay below
  // the batch's threshold, so their arrival shows that the batch's wait
  // sends them.
  a->LogLine(2, "last of a");
  b->LogLine(2, "last of b");
  listener->WaitUntil([&] { return ReceivedLines(*listener).size() >= 5; }, 30s, "5 warnings");
  auto received = ReceivedLines(*listener);
  ASSERT_EQ(received.size(), 5u) << listener->Output();
  EXPECT_THAT(received, ::testing::Contains(HasSubstr(" last of a|")));
  EXPECT_THAT(received, ::testing::Contains(HasSubstr(" last of b|")));
  received.erase(std::remove_if(received.begin(), received.end(),
                                [](const std::string& line) { return line.find(" last of ") != std::string::npos; }),
                 received.end());
  ASSERT_EQ(received.size(), 3u) << listener->Output();
  std::vector<std::string> texts;
  for (const auto& line : received) {
    EXPECT_EQ(line.rfind("-W:", 0), 0u) << line;
    EXPECT_THAT(line, ::testing::ContainsRegex(R"(\|\|\|TID:[0-9]+$)"));
  }
  EXPECT_THAT(received, ::testing::Contains(HasSubstr(" warning one|")));
  EXPECT_THAT(received, ::testing::Contains(HasSubstr(" warning two %s|")));
  EXPECT_THAT(received, ::testing::Contains(HasSubstr(" warning three|")));
  EXPECT_THAT(nim::test::ReadFile(dir.File("monitor.log")), HasSubstr(" warning two %s|"));

  // The listener dies: the monitor goes on, and a new listener hears later
  // warnings.
  // A second listener beside it tells what the monitor has dispatched.
  auto witness = StartListener(names);
  const auto heard = [](ChildProcess& who, const std::string& text) {
    const auto lines = ReceivedLines(who);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  listener->Signal(SIGKILL);
  listener->Wait(5s);
  a->LogLine(3, "nobody hears this");
  witness->WaitUntil([&] { return heard(*witness, " nobody hears this|"); }, 30s, "the batch for the dead one");
  // One dispatcher sends the batches in turn: this one goes out once the
  // dead listener's delivery is over.
  a->LogLine(3, "after the dead one");
  witness->WaitUntil([&] { return heard(*witness, " after the dead one|"); }, 30s, "the next batch");
  ASSERT_TRUE(monitor->Running()) << monitor->Output();
  listener = StartListener(names);
  b->LogLine(3, "heard again");
  listener->WaitUntil([&] { return !ReceivedLines(*listener).empty(); }, 5s, "later batch");
  EXPECT_THAT(ReceivedLines(*listener), ::testing::ElementsAre(HasSubstr(" heard again|")));

  // Without the monitor the servers keep answering promptly.
  monitor->Signal(SIGKILL);
  monitor->Wait(5s);
  // The lines are handed to a thread of their own: a server that waited on
  // the monitor would take a forwarding's bound (5 s) per line; the bound
  // here tells that from no wait however busy the machine is.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) {
    a->LogLine(3, "monitor is gone");
    CORBA::String_var echoed = b->Echo("still here");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  server_a.WaitForOutput("monitor connection failure!", 30s);
}

// SIGTERM ends the monitor in order, with its log written out.
TEST(MonitorSystemTest, StopsOnTerminationSignal) {
  NamingService names;
  nim::test::TempDir dir;
  ChildProcess monitor({MONITOR_PROGRAM, "-ORBInitRef", names.InitRef(), "-sMONITOR_POA",
                        "-L" + dir.File("m.log") + ":3000.30"});
  monitor.WaitForOutput("Running server: MONITOR_POA", 20s);
  monitor.Signal(SIGTERM);
  ASSERT_EQ(monitor.Wait(10s), 0) << monitor.Output();
  const std::string text = nim::test::ReadFile(dir.File("m.log"));
  EXPECT_THAT(text, HasSubstr(" Server shutdown request received...exiting.|"));
}

}  // namespace
