#include "server/log_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace nim::server {
namespace {

using nim::test::ReadFile;
using nim::test::TempDir;

const std::string kBanner =
    "************************** Logging initialized **************************\n";

long SizeOnDisk(const std::string& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  return error ? -1 : static_cast<long>(size);
}

std::string NumberedLine(int i) {
  std::string line = "line " + std::to_string(i) + " ";
  line.resize(99, 'x');  // 100 bytes with the line end
  return line;
}

TEST(LogFileTest, WritesBannerAndAppendsAcrossOpenings) {
  TempDir dir;
  const std::string path = dir.File("a.log");
  {
    LogFile file(path, -1, -1);
    ASSERT_TRUE(file.is_open());
    file.Write("first");
  }
  {
    LogFile file(path, -1, -1);
    file.Write("second");
  }
  EXPECT_EQ(ReadFile(path), kBanner + "first\n" + kBanner + "second\n");
}

struct BoundsCase {
  int cap_in, percent_in, cap_out, percent_out;
};

class LogFileBoundsTest : public ::testing::TestWithParam<BoundsCase> {};

TEST_P(LogFileBoundsTest, BoundsCapAndPercentage) {
  TempDir dir;
  const BoundsCase& c = GetParam();
  LogFile file(dir.File("b.log"), c.cap_in, c.percent_in);
  EXPECT_EQ(file.cap_kb(), c.cap_out);
  EXPECT_EQ(file.percent(), c.percent_out);
}

INSTANTIATE_TEST_SUITE_P(Values, LogFileBoundsTest,
                         ::testing::Values(BoundsCase{100, 5, 100, 10},
                                           BoundsCase{100, 150, 100, 10},
                                           BoundsCase{100, 0, 100, 10},
                                           BoundsCase{100, -3, 100, 10},
                                           BoundsCase{100, 100, 100, 100},
                                           BoundsCase{99999, 50, 10000, 50},
                                           BoundsCase{10000, 10, 10000, 10},
                                           BoundsCase{-5, 10, -1, 10},
                                           BoundsCase{-1, -1, -1, 10}));

// 2,000 lines of 100 bytes with a cap of 100 KB and 50 percent: the file
// never grows past the cap by more than a line, and each trim halves it at
// a line boundary.
TEST(LogFileTest, TrimKeepsFileNearCapAtLineBoundaries) {
  TempDir dir;
  const std::string path = dir.File("trim.log");
  long largest = 0;
  {
    LogFile file(path, 100, 50);
    for (int i = 0; i < 2000; ++i) {
      file.Write(NumberedLine(i));
      file.Flush();
      largest = std::max(largest, SizeOnDisk(path));
    }
  }
  EXPECT_LE(largest, 100 * 1024 + 100);
  const std::string content = ReadFile(path);
  EXPECT_GE(content.size(), 50u * 1024 - 100);
  EXPECT_LE(content.size(), 100u * 1024 + 100);
  EXPECT_NE(content.find(NumberedLine(1999) + "\n"), std::string::npos);
  // Whole lines only: the file starts at a line start and every line is
  // one of those written.
  EXPECT_EQ(content.rfind("line ", 0), 0u);
  size_t start = 0;
  int lines = 0;
  while (start < content.size()) {
    const size_t end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(end - start, 99u) << content.substr(start, end - start);
    start = end + 1;
    ++lines;
  }
  EXPECT_GT(lines, 500);
}

TEST(LogFileTest, FullPercentageLeavesOnlyTheNewLine) {
  TempDir dir;
  const std::string path = dir.File("full.log");
  LogFile file(path, 1, 100);
  for (int i = 0; i < 11; ++i) file.Write(NumberedLine(i));
  file.Flush();
  EXPECT_EQ(ReadFile(path), NumberedLine(10) + "\n");
}

TEST(LogFileTest, UnopenableFileLosesLinesQuietly) {
  TempDir dir;
  LogFile file(dir.path(), 100, 10);  // a folder cannot be opened for appending
  EXPECT_FALSE(file.is_open());
  file.Write("nowhere");
  LogFile unnamed("", 100, 10);
  EXPECT_FALSE(unnamed.is_open());
}

// When the file cannot be rewritten the cap is switched off, but the line
// that met the cap is still written.
TEST(LogFileTest, FailedTrimKeepsTheLineAndDropsTheCap) {
  TempDir dir;
  // A name so long that the rewrite's temporary name is refused.
  const std::string path = dir.File(std::string(251, 'n'));
  LogFile file(path, 1, 50);
  ASSERT_TRUE(file.is_open());
  for (int i = 0; i < 12; ++i) file.Write(NumberedLine(i));
  file.Flush();
  EXPECT_EQ(file.cap_kb(), -1);
  const std::string content = ReadFile(path);
  EXPECT_EQ(content.rfind(kBanner, 0), 0u);
  EXPECT_NE(content.find(NumberedLine(11)), std::string::npos);
  EXPECT_NE(content.find(NumberedLine(0)), std::string::npos);
}

}  // namespace
}  // namespace nim::server
