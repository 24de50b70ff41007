#include "driver/names_memory.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "files/record_log.h"
#include "support/temp_dir.h"

namespace nim::um {
namespace {

struct Opened {
  std::unique_ptr<NamesMemory> memory = std::make_unique<NamesMemory>();
  std::vector<std::string> reports;
  bool ok = false;
};

Opened Open(const std::string& path) {
  Opened opened;
  opened.ok = opened.memory->Open(path, [&reports = opened.reports](const std::string& text) { reports.push_back(text); });
  return opened;
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(NamesMemoryTest, NamesOutliveTheProcessAndAForgottenOneStaysForgotten) {
  nim::test::TempDir dir("names");
  const std::string path = dir.File("UM.names");
  {
    Opened first = Open(path);
    ASSERT_TRUE(first.ok);
    first.memory->Put("id-1", "Old Sub");
    first.memory->Put("id-2", "Kim Keep");
    first.memory->Put("id-2", "");
    // A name may hold any character; only the id is cut at a tab.
    first.memory->Put("id-3", "Tab\tand\nline");
  }
  Opened second = Open(path);
  ASSERT_TRUE(second.ok);
  EXPECT_TRUE(second.reports.empty());
  EXPECT_EQ(second.memory->Find("id-1"), "Old Sub");
  EXPECT_EQ(second.memory->Find("id-2"), std::nullopt);
  EXPECT_EQ(second.memory->Find("id-3"), "Tab\tand\nline");
}

// A damaged record costs that record only: what follows it is read, the
// file as it was is kept aside, and the operator is told.
TEST(NamesMemoryTest, ADamagedRecordLosesItselfOnlyAndTheFileIsKeptAside) {
  nim::test::TempDir dir("names");
  const std::string path = dir.File("UM.names");
  {
    std::ofstream out(path, std::ios::binary);
    out << nim::files::EncodeRecord('N', "id-1\tFirst") << "damaged line\n"
        << nim::files::EncodeRecord('N', "id-2\tAfter") << "torn";
  }
  Opened opened = Open(path);
  ASSERT_TRUE(opened.ok);
  EXPECT_EQ(opened.memory->Find("id-1"), "First");
  EXPECT_EQ(opened.memory->Find("id-2"), "After");
  ASSERT_EQ(opened.reports.size(), 1u);
  EXPECT_NE(opened.reports[0].find(path + ": "), std::string::npos) << opened.reports[0];
  EXPECT_NE(opened.reports[0].find("could not be read"), std::string::npos) << opened.reports[0];
  EXPECT_NE(opened.reports[0].find("kept as"), std::string::npos) << opened.reports[0];
  opened.memory->Put("id-3", "Later");
  Opened again = Open(path);
  EXPECT_TRUE(again.reports.empty()) << again.reports[0];
  EXPECT_EQ(again.memory->Find("id-2"), "After");
  EXPECT_EQ(again.memory->Find("id-3"), "Later");
}

// The file is written anew once it has grown past its bound, whatever the
// memory holds: with more than half a megabyte of names it stays within
// twice what it holds.
TEST(NamesMemoryTest, TheFileStaysBoundedByWhatItHolds) {
  nim::test::TempDir dir("names");
  const std::string path = dir.File("UM.names");
  Opened opened = Open(path);
  ASSERT_TRUE(opened.ok);
  constexpr int kIds = 300;
  uint64_t largest = 0;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < kIds; ++i) {
      opened.memory->Put("id-" + std::to_string(i), std::string(2000, static_cast<char>('a' + round)) + std::to_string(i));
      largest = std::max<uint64_t>(largest, std::filesystem::file_size(path));
    }
  }
  const uint64_t held = kIds * (2000 + 16 + 24);
  EXPECT_GT(held, 512u * 1024u);
  EXPECT_LE(largest, 2 * held) << "the file grew past twice what it holds";
  EXPECT_TRUE(opened.reports.empty());
  Opened again = Open(path);
  EXPECT_EQ(again.memory->Find("id-7"), std::string(2000, 'd') + "7");
  EXPECT_TRUE(Bytes(path).size() <= 2 * held);
}

}  // namespace
}  // namespace nim::um
