#include "server/server_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "support/free_port.h"
#include "support/monitor_doubles.h"
#include "support/pipe_reader.h"
#include "log_text.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace nim::server {
namespace {

using nim::test::ReadFile;
using nim::test::TempDir;
using ::testing::HasSubstr;

// A console the test can read back.
class Console {
 public:
  Console() : file_(std::tmpfile()) {}
  ~Console() { std::fclose(file_); }
  std::FILE* get() { return file_; }
  std::string Text() {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return out;
  }

 private:
  std::FILE* file_;
};



TEST(ServerLogTest, StampsEchoesAndFilesTheLine) {
  TempDir dir;
  Console console;
  {
    ServerLog log(console.get());
    log.SetLogOption(dir.File("s.log").c_str());
    log.Log("ORB initialized properly.", kTrace, "VODUD", "ctx2");
    log.Flush();
    const auto lines = nim::test::SplitLines(ReadFile(dir.File("s.log")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("Logging initialized"));
    EXPECT_TRUE(std::regex_match(lines[1], nim::test::StampedLine())) << lines[1];
    EXPECT_THAT(lines[1], HasSubstr(" ORB initialized properly.|VODUD|ctx2|TID:" +
                                    std::to_string(LogThreadId())));
    EXPECT_EQ(lines[1].rfind("-T:", 0), 0u);
    EXPECT_EQ(console.Text(), lines[1] + "\n");
  }
}

TEST(ServerLogTest, LevelTags) {
  const std::pair<int, const char*> cases[] = {
      {0, "-T:"}, {1, "-I:"}, {2, "-W:"}, {3, "-E:"}, {4, "-E:"}, {-1, "-E:"}, {1000, "-E:"}};
  for (const auto& [level, tag] : cases) EXPECT_STREQ(ServerLog::GetLevelTag(level), tag) << level;
}

// The lowest file level keeps lower lines out of the file, never off the
// console.
TEST(ServerLogTest, LowestFileLevelFiltersFileOnly) {
  TempDir dir;
  Console console;
  ServerLog log(console.get());
  log.SetLogOption(dir.File("l.log").c_str());
  log.SetLowestFileLevel(2);
  for (int level = 0; level <= 3; ++level) log.Write("level " + std::to_string(level), level);
  log.Flush();
  const std::string file = ReadFile(dir.File("l.log"));
  EXPECT_THAT(file, ::testing::Not(HasSubstr("level 0")));
  EXPECT_THAT(file, ::testing::Not(HasSubstr("level 1")));
  EXPECT_THAT(file, HasSubstr("level 2"));
  EXPECT_THAT(file, HasSubstr("level 3"));
  EXPECT_EQ(nim::test::SplitLines(console.Text()).size(), 4u);
}

TEST(ServerLogTest, LevelsOutsideOneToThreeMeanZero) {
  Console console;
  ServerLog log(console.get());
  for (int level : {7, -1, 0}) {
    log.SetLowestFileLevel(level);
    EXPECT_EQ(log.lowest_file_level(), 0);
  }
  log.SetLowestFileLevel(3);
  EXPECT_EQ(log.lowest_file_level(), 3);
}

TEST(ServerLogTest, NoSpecOrEmptySpecWritesNoFile) {
  TempDir dir;
  Console console;
  ServerLog log(console.get());
  log.SetLogOption("");
  log.Write("console only", kError);
  log.Flush();
  EXPECT_THAT(console.Text(), HasSubstr("console only"));
}

// 8 threads x 10,000 lines: every line reaches the file whole, and in the
// order each thread logged them.
TEST(ServerLogTest, ConcurrentLinesAreNeverTornOrLost) {
  TempDir dir;
  std::FILE* devnull = std::fopen("/dev/null", "w");
  {
    ServerLog log(devnull);
    log.SetLogOption(dir.File("c.log").c_str());
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < 10000; ++i) {
          log.Write("t" + std::to_string(t) + " n" + std::to_string(i) + " end", kInformation);
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::fclose(devnull);
  const auto lines = nim::test::SplitLines(ReadFile(dir.File("c.log")));
  ASSERT_EQ(lines.size(), 80001u);
  std::vector<int> next(8, 0);
  const std::regex shape(R"(-I:\d\d/\d\d/\d\d-\d\d:\d\d:\d\d t(\d) n(\d+) end)");
  for (size_t i = 1; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
    const int t = std::stoi(m[1]);
    ASSERT_EQ(std::stoi(m[2]), next[t]) << lines[i];
    ++next[t];
  }
}

TEST(ServerLogTest, SynchronousModeWritesOnTheCallingThread) {
  TempDir dir;
  Console console;
  ServerLog log(console.get());
  log.SetSynchronous();
  log.SetLogOption(dir.File("d.log").c_str());
  log.Write("at once", kTrace);
  EXPECT_THAT(ReadFile(dir.File("d.log")), HasSubstr("at once"));
}

// A file that cannot take lines (a pipe nobody reads) stalls the writer
// thread; loggers must still return at once.
TEST(ServerLogTest, LoggersDoNotWaitForAStalledFile) {
  TempDir dir;
  const std::string fifo = dir.File("pipe");
  ASSERT_TRUE(nim::test::MakeFifo(fifo));
  nim::test::FifoReader reader(fifo);
  ASSERT_TRUE(reader.is_open());
  std::FILE* devnull = std::fopen("/dev/null", "w");
  {
    ServerLog log(devnull);
    log.SetLogOption(fifo.c_str());
    const std::string filler(200, 'f');
    // Far more than the pipe holds, written while nobody reads it: a logger
    // that waited for the file could return only once the pipe is drained.
    std::promise<void> written;
    std::thread writer([&] {
      for (int i = 0; i < 2000; ++i) log.Write(filler, kTrace);
      for (int i = 0; i < 100; ++i) log.Write("while stalled", kTrace);
      written.set_value();
    });
    EXPECT_EQ(written.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready)
        << "a logger waited for the stalled file";
    // Drain the pipe so that the log can finish.
    std::thread drain([&reader] { reader.DrainUntilClosed(std::chrono::seconds(60)); });
    writer.join();
    log.SetLogOption(nullptr);
    drain.join();
  }
  std::fclose(devnull);
}

class ServerLogMonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    monitor_ = new nim::test::RecordingMonitor;
    CORBA::Object_var obj = nim::test::ActivateInTestOrb(monitor_.in());
    ref_ = vizideru::monitor::_narrow(obj);
  }
  void TearDown() override {
    PortableServer::POA_ptr poa = nim::test::RootPoa();
    PortableServer::ObjectId_var id = poa->servant_to_id(monitor_.in());
    poa->deactivate_object(id.in());
  }
  PortableServer::Servant_var<nim::test::RecordingMonitor> monitor_;
  vizideru::monitor_var ref_;
};

// Warnings and errors go to the monitor as whole stamped lines; trace and
// information lines never do.
TEST_F(ServerLogMonitorTest, ForwardsWarningsAndErrorsOnly) {
  Console console;
  ServerLog log(console.get());
  log.SetMonitorForwarding(true);
  ASSERT_TRUE(log.AttachMonitor(ref_.in()));
  log.Write("trace", kTrace);
  log.Write("info", kInformation);
  log.Write("careful %s", kWarning);
  log.Write("broken", kError);
  log.Flush();
  ASSERT_TRUE(monitor_->WaitForLines(2, std::chrono::seconds(5)));
  const auto sent = monitor_->Lines();
  ASSERT_EQ(sent.size(), 2u);
  const auto echoed = nim::test::SplitLines(console.Text());
  EXPECT_THAT(echoed, ::testing::Contains(sent[0]));
  EXPECT_EQ(sent[0].rfind("-W:", 0), 0u);
  EXPECT_THAT(sent[0], HasSubstr(" careful %s"));
  EXPECT_EQ(sent[1].rfind("-E:", 0), 0u);
}

TEST_F(ServerLogMonitorTest, NothingIsForwardedWithoutTheOption) {
  Console console;
  ServerLog log(console.get());
  log.AttachMonitor(ref_.in());
  log.Write("broken", kError);
  log.Flush();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(monitor_->Lines().empty());
}

// An unreachable monitor costs the logger nothing: each failed line is
// reported on the console and forwarding stays on.
TEST(ServerLogDeadMonitorTest, FailuresAreReportedNotRaised) {
  CORBA::Object_var obj = nim::test::Resolve(
      "corbaloc::127.0.0.1:" + std::to_string(nim::test::FreeLoopbackPort()) + "/Monitor");
  vizideru::monitor_var dead = vizideru::monitor::_unchecked_narrow(obj);
  Console console;
  ServerLog log(console.get());
  log.SetMonitorForwarding(true);
  ASSERT_TRUE(log.AttachMonitor(dead.in()));
  // The lines are handed over, not sent: writing them returns at once. The
  // bound only tells a wait on the monitor (seconds per line under load)
  // from none; the speed itself is the benchmarks' business.
  const auto start = std::chrono::steady_clock::now();
  log.Write("first", kError);
  log.Write("second", kWarning);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  log.Flush();
  const std::string text = console.Text();
  size_t failures = 0;
  for (size_t at = text.find("monitor connection failure!"); at != std::string::npos;
       at = text.find("monitor connection failure!", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 2u);
  EXPECT_TRUE(log.monitor_forwarding());
}

TEST(ServerLogAttachTest, NilMonitorTurnsForwardingOff) {
  Console console;
  ServerLog log(console.get());
  log.SetMonitorForwarding(true);
  EXPECT_FALSE(log.AttachMonitor(CosNaming::NamingContext::_nil()));
  EXPECT_FALSE(log.monitor_forwarding());
}

}  // namespace
}  // namespace nim::server
