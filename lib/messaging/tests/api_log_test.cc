/*
 * Drives the log through its public functions and checks what ends up in the files or the
 * mailslot. Each test builds an ApiLogSettings, passes it to ConfigureApiLog and only then opens
 * the log, because the settings name the output. Lines are then written in groups that end with
 * api_log_rotate, the point where the log may switch between its two files. The log is shared by
 * the whole process, so the fixture puts the default settings back after each test.
 */
#include "messaging/api_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/mailslot_recorder.h"
#include "support/temp_dir.h"
#include "thread/worker_thread.h"

namespace nim::fennor {
namespace {

using namespace std::chrono_literals;

// A file that cannot be opened gives an empty string and no error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The newline at the end of the text adds no empty entry, so the size is the number of lines
// written.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One operation's worth of lines, ended by the rotation check.
void Operation(const char* tag, int lines) {
  // The \"enter\" line counts too, so the loop starts at 1 and the total is exactly `lines`.
  api_log_text(__LINE__, tag, "enter");
  for (int i = 1; i < lines; ++i) api_log_int(__LINE__, tag, "succeeded", i);
  api_log_rotate();
}

class ApiLogTest : public ::testing::Test {
 protected:
  // Runs before dir_ is destroyed, so the log stops using the folder before it is removed.
  void TearDown() override { ConfigureApiLog(ApiLogSettings()); }
  test::TempDir dir_;
};

// With a limit of 3, the first operation leaves 2 lines and the file stays. The second is written
// whole, making 4, and only then does the log switch. The third brings file 2 to exactly 3, which
// is already enough to switch back.
TEST_F(ApiLogTest, FilesTakeTurnsAndAnOperationStaysInOneFile) {
  ApiLogSettings settings;
  settings.logfile_prefix = dir_.path() + "/logs_stem";
  settings.logfile_maxlines = "3";
  ConfigureApiLog(settings);
  const std::string one = dir_.path() + "/logs_stem1.txt", two = dir_.path() + "/logs_stem2.txt";
  std::ofstream(two) << "old content\n";
  api_log_open();
  EXPECT_TRUE(api_log_is_active());
  Operation("first", 2);
  EXPECT_EQ(Lines(Slurp(one)).size(), 2u);
  Operation("second", 2);  // 4 lines: past the limit, switches after the operation
  EXPECT_EQ(Lines(Slurp(one)).size(), 4u);
  EXPECT_EQ(Slurp(two), "");  // emptied when opened
  Operation("third", 3);
  EXPECT_EQ(Lines(Slurp(two)).size(), 3u);
  EXPECT_NE(Slurp(two).find("third"), std::string::npos);
  Operation("fourth", 1);
  EXPECT_EQ(Lines(Slurp(one)).size(), 1u);  // file 1 again, emptied
  EXPECT_NE(Slurp(one).find("fourth"), std::string::npos);
  // A second open keeps the open file.
  api_log_open();
  Operation("fifth", 1);
  EXPECT_EQ(Lines(Slurp(one)).size(), 2u);
}

// The source line is padded to three places, and integers appear in decimal with hexadecimal
// behind. A null text is written as NULL, and each line ends with the thread id.
TEST_F(ApiLogTest, LineForms) {
  ApiLogSettings settings;
  settings.logfile_prefix = dir_.path() + "/forms";
  ConfigureApiLog(settings);
  api_log_open();
  api_log_text(12, "add_sub", "enter");
  api_log_int(345, "add_sub", "failed", -1);
  api_log_int2(7, "get_admin", "  API_COS_ADMIN  cos_number  cos_change_type", 3, 16);
  api_log_str(8, "add_sub", "ERR_INV_ARG", "Invalid argument");
  api_log_str(9, "add_sub", "  name", nullptr);
  // Too large for a signed 32-bit number, so it would come out negative if it were formatted as
  // one.
  api_log_ulong(10, "hdr", "  msg_id", 4000000000ul);
  // Here the tag is made from the path: folder and extension are dropped, leaving vomax_clnt, and
  // the text is indented by two spaces.
  api_log_printf(11, "/src/lib/vomax_clnt.cc", "call %d of %s", 4, "x");
  const std::vector<std::string> lines = Lines(Slurp(dir_.path() + "/forms1.txt"));
  ASSERT_EQ(lines.size(), 7u);
  const std::string tid = R"( TID=0x[0-9a-f]+$)";
  EXPECT_TRUE(std::regex_search(lines[0], std::regex("^       0  12 add_sub:\tenter" + tid))) << lines[0];
  EXPECT_TRUE(std::regex_search(lines[1], std::regex(R"(^       0 345 add_sub:	failed -1\(0xffffffff\))" + tid)))
      << lines[1];
  EXPECT_TRUE(std::regex_search(lines[2], std::regex(R"(cos_change_type 3\(0x3\) 16\(0x10\))" + tid))) << lines[2];
  EXPECT_TRUE(std::regex_search(lines[3], std::regex("ERR_INV_ARG Invalid argument" + tid))) << lines[3];
  EXPECT_TRUE(std::regex_search(lines[4], std::regex("  name NULL" + tid))) << lines[4];
  EXPECT_TRUE(std::regex_search(lines[5], std::regex(R"(msg_id 4000000000\(0xee6b2800\))" + tid))) << lines[5];
  EXPECT_TRUE(std::regex_search(lines[6], std::regex("^       0  11 vomax_clnt:\t  call 4 of x" + tid))) << lines[6];
}

// 4000 and 999 lines stay below 5000 and share file 1. One more line reaches the limit, so the
// next operation lands in file 2.
TEST_F(ApiLogTest, LimitsThatAreNotPositiveNumbersGive5000) {
  for (const char* limit : {"0", "-4", "abc", ""}) {
    ApiLogSettings settings;
    settings.logfile_prefix = dir_.path() + "/limit";
    settings.logfile_maxlines = limit;
    ConfigureApiLog(settings);
    api_log_open();
    Operation("op", 4000);
    Operation("op", 999);
    EXPECT_EQ(Lines(Slurp(dir_.path() + "/limit1.txt")).size(), 4999u) << limit;
    Operation("op", 1);
    EXPECT_EQ(Lines(Slurp(dir_.path() + "/limit1.txt")).size(), 5000u) << limit;
    Operation("op", 1);
    EXPECT_EQ(Lines(Slurp(dir_.path() + "/limit2.txt")).size(), 1u) << limit;
  }
}

// With no output the log must not even format a line, which the counter of formatted lines shows.
TEST_F(ApiLogTest, WithoutPrefixOrReaderNothingIsWrittenOrFormatted) {
  ApiLogSettings settings;
  settings.mailslot_path = dir_.path() + "/mailslot/fenlib432";
  ConfigureApiLog(settings);
  api_log_open();
  api_log_open_mailslot();
  EXPECT_FALSE(api_log_is_active());
  const long before = ApiLogFormattedLines();
  Operation("op", 5);
  api_log_printf(1, "x.cc", "%s", "text");
  EXPECT_EQ(ApiLogFormattedLines(), before);

  // A reader made later gets the next operation's lines.
  test::MailslotRecorder recorder(settings.mailslot_path);
  // The slot exists only from here on, so it has to be opened again; the attempt above found no
  // reader.
  ASSERT_TRUE(recorder.Made());
  api_log_open_mailslot();
  EXPECT_TRUE(api_log_is_active());
  Operation("later", 2);
  ASSERT_TRUE(recorder.WaitForCount(2, 5s));
  const std::vector<std::string> messages = recorder.Messages();
  EXPECT_NE(messages[0].find("later:\tenter"), std::string::npos) << messages[0];
  EXPECT_EQ(messages[0].back(), '\n');
}

// The limit is far above the 8000 lines written and nothing calls api_log_rotate, so all of them
// must be in file 1.
TEST_F(ApiLogTest, ConcurrentWritersNeverTearALine) {
  ApiLogSettings settings;
  settings.logfile_prefix = dir_.path() + "/threads";
  settings.logfile_maxlines = "100000";
  ConfigureApiLog(settings);
  api_log_open();
  {
    // The inner block ends the group before the file is read; the line count holds only once all
    // workers are done.
    thread::WorkerGroup group;
    for (int t = 0; t < 16; ++t) {
      group.Start([t] {
        const std::string tag = "thread" + std::to_string(t);
        for (int i = 0; i < 500; ++i) api_log_str(i, tag.c_str(), "  value", std::string(40, 'a' + t % 26).c_str());
      });
    }
  }
  const std::vector<std::string> lines = Lines(Slurp(dir_.path() + "/threads1.txt"));
  ASSERT_EQ(lines.size(), 16u * 500u);
  // Each line whole: its tag's letter 40 times, then the thread id and the end.
  for (const std::string& line : lines) {
    const size_t tag = line.find("thread");
    const size_t colon = line.find(":\t  value ");
    ASSERT_NE(tag, std::string::npos) << line;
    ASSERT_NE(colon, std::string::npos) << line;
    const int t = std::stoi(line.substr(tag + 6, colon - tag - 6));
    const std::string expected = std::string(40, static_cast<char>('a' + t % 26)) + " TID=0x";
    // The separator \":\\t  value \" is 10 characters long, so the value begins at colon + 10.
    ASSERT_EQ(line.compare(colon + 10, expected.size(), expected), 0) << line;
    // Only hexadecimal digits may follow, so a piece of another thread's line would be noticed.
    ASSERT_EQ(line.find_first_not_of("0123456789abcdef", colon + 10 + expected.size()), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace nim::fennor
