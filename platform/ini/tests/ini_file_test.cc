#include "ini/ini_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace nim::ini {
namespace {

bool Set(const std::string& path, const std::string& section, const std::string& key, const std::string& value) {
  return UpdateDocument(path, [&](IniDocument& doc) { return doc.SetValue(section, key, value); });
}

std::string Get(const std::string& path, const std::string& section, const std::string& key) {
  IniDocument doc;
  if (LoadDocument(path, &doc) != ReadStatus::kOk) return "<unread>";
  std::string value;
  return doc.GetValue(section, key, &value) ? value : "<missing>";
}

TEST(IniFileTest, UpdateCreatesRewritesAndLeavesNoTempFiles) {
  test::TempDir dir;
  const std::string path = dir.File("app.ini");
  IniDocument doc;
  EXPECT_EQ(LoadDocument(path, &doc), ReadStatus::kMissing);
  EXPECT_FALSE(FileExists(path));
  ASSERT_TRUE(Set(path, "s", "k", "v1"));
  ASSERT_TRUE(Set(path, "s", "k", "v2"));
  EXPECT_EQ(Get(path, "S", "K"), "v2");
  EXPECT_EQ(test::ReadFile(path), "[s]\nk=v2\n");
  ASSERT_EQ(system(("test $(ls -A '" + dir.path() + "' | wc -l) -eq 1").c_str()), 0);
}

TEST(IniFileTest, RewriteKeepsPermissionsAndSymlink) {
  test::TempDir dir;
  const std::string real = dir.Write("real.ini", "[s]\r\nk=1\r\n");
  ASSERT_EQ(chmod(real.c_str(), 0600), 0);
  const std::string link = dir.File("link.ini");
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_TRUE(Set(link, "s", "k", "2"));
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(test::ReadFile(real), "[s]\r\nk=2\r\n");
}

TEST(IniFileTest, FailuresAreReportedAndLeaveTheFileAlone) {
  test::TempDir dir;
  EXPECT_FALSE(Set(dir.File("no/such/folder.ini"), "s", "k", "v"));
  const std::string path = dir.Write("a.ini", "[s]\nk=1\n");
  EXPECT_FALSE(Set(path, "s", "k", "two\nlines"));
  EXPECT_FALSE(UpdateDocument("", [](IniDocument&) { return true; }));
  EXPECT_EQ(test::ReadFile(path), "[s]\nk=1\n");
  // A folder where the file should be cannot be read: that is an error, not an empty file.
  const std::string folder = dir.File("sub.ini");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  IniDocument doc;
  EXPECT_EQ(LoadDocument(folder, &doc), ReadStatus::kError);
  EXPECT_FALSE(DeleteEntry(folder, "s", "k"));
}

TEST(IniFileTest, DeleteEntryRemovesKeysAndSections) {
  test::TempDir dir;
  const std::string path = dir.Write("a.ini", "[s]\nk=1\nj=2\n[t]\nx=1\n");
  EXPECT_TRUE(DeleteEntry(path, "S", "k"));
  EXPECT_TRUE(DeleteEntry(path, "s", "nosuch"));
  EXPECT_TRUE(DeleteEntry(path, "t", ""));
  EXPECT_TRUE(DeleteEntry(dir.File("missing.ini"), "t", ""));
  EXPECT_EQ(test::ReadFile(path), "[s]\nj=2\n");
}

// Writers in several threads each add their own keys: none may be lost to
// another's read-modify-write.
TEST(IniFileTest, ConcurrentWritersLoseNothing) {
  test::TempDir dir;
  const std::string path = dir.File("shared.ini");
  constexpr int kThreads = 4;
  constexpr int kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int k = 0; k < kKeys; ++k) {
        ASSERT_TRUE(Set(path, "s", "t" + std::to_string(t) + "k" + std::to_string(k), std::to_string(k)));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  IniDocument doc;
  ASSERT_EQ(LoadDocument(path, &doc), ReadStatus::kOk);
  std::vector<IniEntry> entries;
  ASSERT_TRUE(doc.GetSection("s", &entries));
  EXPECT_EQ(entries.size(), static_cast<size_t>(kThreads * kKeys));
}

TEST(IniFileTest, SameFileFollowsIdentityAndCase) {
  test::TempDir dir;
  const std::string lower = dir.Write("a.ini", "");
  const std::string upper = dir.Write("A.ini", "");
  EXPECT_TRUE(SameFile(lower, dir.path() + "/./a.ini"));
  EXPECT_FALSE(SameFile(lower, upper));
  EXPECT_FALSE(SameFile(dir.File("x.ini"), dir.File("X.ini")));
  EXPECT_TRUE(SameFile(dir.File("x.ini"), dir.File("x.ini")));
}

}  // namespace
}  // namespace nim::ini
