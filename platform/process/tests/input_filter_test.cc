// A program filtering a file into this process: the file is its standard
// input, its output is read here, and nothing goes through a shell.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "process/input_filter.h"
#include "support/temp_dir.h"

namespace {

// The file name holds ';' and '>', which a shell would act on, so the content only comes back if
// the path is used as it stands. The read asks for 30000 bytes of a 20000-byte output: ReadFull
// has to stop at the end of the output and answer the count it got.
TEST(InputFilterTest, TheFileIsTheProgramsInputAndItsOutputComesBack) {
  const std::string content(20000, 'q');
  const nim::test::TempDir folder("filter");
  const std::string path = folder.Write("filter;echo x > y", content);
  nim::process::InputFilter filter;
  std::string error;
  ASSERT_TRUE(filter.Start({"cat"}, path, &error)) << error;
  std::vector<char> out(30000);
  EXPECT_EQ(filter.ReadFull(out.data(), out.size()), 20000);
  EXPECT_EQ(std::string(out.data(), 20000), content);
  EXPECT_EQ(filter.Finish(), 0);
}

// Both failures have to show in Start itself, each with its own wording, and Finish after a failed
// start answers -1 instead of an exit status.
TEST(InputFilterTest, AMissingFileOrProgramIsReportedAtTheStart) {
  const nim::test::TempDir folder("filter");
  const std::string path = folder.Write("filter-input", "abc");
  nim::process::InputFilter missing_file;
  std::string error;
  EXPECT_FALSE(missing_file.Start({"cat"}, path + ".none", &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos) << error;
  nim::process::InputFilter missing_program;
  EXPECT_FALSE(missing_program.Start({"/nonexistent/converter"}, path, &error));
  EXPECT_NE(error.find("cannot start"), std::string::npos) << error;
  EXPECT_EQ(missing_program.Finish(), -1);
}

TEST(InputFilterTest, AProgramStillWritingIsEndedWhenTheReaderGivesUp) {
  const nim::test::TempDir folder("filter");
  const std::string path = folder.Write("filter-endless", "");
  const auto start = std::chrono::steady_clock::now();
  {
    // yes never ends by itself, and Finish is not called: leaving this block with output still
    // unread makes the filter's destructor end the program. The clock started before the block, so
    // a destructor that waits for it counts too.
    nim::process::InputFilter filter;
    std::string error;
    ASSERT_TRUE(filter.Start({"yes"}, path, &error)) << error;
    char some[100];
    EXPECT_EQ(filter.ReadFull(some, sizeof some), 100);
  }
  // Bounded loosely: only a hang would take this long.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
