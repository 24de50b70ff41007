#include "ini/ini_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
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

// Another process holding an exclusive lock on a folder for a purpose of
// its own, as the run script holds its run folder: started, and holding the
// lock, when the constructor returns.
class FolderHolder {
 public:
  explicit FolderHolder(const std::string& folder) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
      if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
      if (write(ready[1], "h", 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    held_ = pid_ > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
  }
  ~FolderHolder() { End(); }
  bool held() const { return held_; }
  void End() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool held_ = false;
};

// A lock another program holds on the file's folder is none of the writers'
// concern: the write is made at once and leaves nothing beside the file.
TEST(IniFileTest, AWriteDoesNotWaitForALockOnTheFolder) {
  test::TempDir dir;
  const std::string path = dir.Write("Varnel.ini", "[MessageLog]\nclass=All\n");
  FolderHolder holder(dir.path());
  ASSERT_TRUE(holder.held());
  auto write = std::async(std::launch::async, [&] { return Set(path, "MessageLog", "class", "DSM"); });
  // A writer that waits for the folder's lock waits as long as its holder
  // lives: the holder is ended then, so that the test ends either way.
  if (write.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    holder.End();
    write.wait();
    FAIL() << "the write waited for the lock another process holds on the folder";
  }
  EXPECT_TRUE(write.get());
  EXPECT_EQ(Get(path, "MessageLog", "class"), "DSM");
  EXPECT_EQ(system(("test $(ls -A '" + dir.path() + "' | wc -l) -eq 1").c_str()), 0) << "a lock file was left";
}

// A writer that hangs while it holds the file's lock: another write waits
// for it only as long as the bound, then fails, says why, and the file keeps
// what it held; once the hung writer lets go, writes are made again.
TEST(IniFileTest, AWriteBehindAHungWriterFailsWithinTheBoundAndLeavesTheFile) {
  test::TempDir dir;
  const std::string path = dir.Write("Varnel.ini", "[MessageLog]\nclass=All\n");
  const auto bound = WriteLockBound();
  SetWriteLockBound(std::chrono::milliseconds(200));
  std::promise<void> inside;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::thread hung([&] {
    EXPECT_TRUE(UpdateDocument(path, [&](IniDocument& doc) {
      inside.set_value();
      released.wait();
      return doc.SetValue("MessageLog", "type", "Error");
    }));
  });
  inside.get_future().wait();
  std::string error;
  EXPECT_FALSE(UpdateDocument(path, [](IniDocument& doc) { return doc.SetValue("MessageLog", "class", "DSM"); },
                              &error));
  EXPECT_NE(error.find("cannot write " + path), std::string::npos) << error;
  EXPECT_NE(error.find("another writer"), std::string::npos) << error;
  EXPECT_EQ(test::ReadFile(path), "[MessageLog]\nclass=All\n");
  release.set_value();
  hung.join();
  EXPECT_TRUE(UpdateDocument(path, [](IniDocument& doc) { return doc.SetValue("MessageLog", "class", "DSM"); },
                             &error))
      << error;
  EXPECT_EQ(test::ReadFile(path), "[MessageLog]\nclass=DSM\ntype=Error\n");
  SetWriteLockBound(bound);
}

// A lock file left by a writer that died holding it stops nobody.
TEST(IniFileTest, ALockFileLeftByADeadWriterIsTakenOver) {
  test::TempDir dir;
  const std::string path = dir.Write("a.ini", "[s]\nk=1\n");
  dir.Write("a.ini.lock", "");
  std::string error;
  EXPECT_TRUE(UpdateDocument(path, [](IniDocument& doc) { return doc.SetValue("s", "k", "2"); }, &error)) << error;
  EXPECT_EQ(Get(path, "s", "k"), "2");
  EXPECT_FALSE(FileExists(path + ".lock"));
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
