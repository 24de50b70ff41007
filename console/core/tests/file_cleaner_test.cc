/*
 * Checks the wildcard matcher by itself, then deletes real files in a temporary folder made afresh
 * for each test. A deletion call yields two things, a result number and report text, and the tests
 * compare both with what is left on disk. Failures that are hard to provoke on a real disk come
 * from a subclass that overrides the single removal step and answers with a chosen error number.
 * The rest of the cleaner runs unchanged around that step.
 */
#include "file_cleaner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace nim::varnel {
namespace {

namespace fs = std::filesystem;

// Fails the removal of the files it names with their error number.
class FailingCleaner : public CFileCleaner {
 public:
  // Keyed by the bare file name, without its folder, because RemoveFile looks up only the last
  // part of the path.
  std::map<std::string, int> failures;
  // Holds the paths in the order they were tried, including those whose removal is made to fail.
  std::vector<std::string> asked;

 protected:
  int RemoveFile(const std::string& path) override {
    asked.push_back(path);
    auto it = failures.find(fs::path(path).filename().string());
    // A file without an entry goes to the real removal, so it does disappear from disk.
    return it != failures.end() ? it->second : CFileCleaner::RemoveFile(path);
  }
};

class FileCleanerTest : public ::testing::Test {
 protected:
  // The temporary stream is closed at the end of the statement, so the file is complete before the
  // next call looks for it.
  void Touch(const std::string& name) { std::ofstream(dir_.File(name)) << "x"; }
  bool Exists(const std::string& name) const { return fs::exists(dir_.File(name)); }
  nim::test::TempDir dir_{"cleaner"};
};

TEST(WildcardMatch, StarsQuestionMarksAndCase) {
  struct Case {
    const char* pattern;
    const char* name;
    bool match;
  } cases[] = {
      {"mailer_temp_*.bat", "mailer_temp_12.bat", true},
      {"mailer_temp_*.bat", "mailer_temp_.bat", true},
      {"mailer_temp_*.bat", "MAILER_TEMP_3.BAT", true},
      {"mailer_temp_*.bat", "mailer_temp_3.bat.old", false},
      {"mailer_temp_*.bat", "old_mailer_temp_3.bat", false},
      {"TERVAK.dat", "TERVAK.dat", true},
      {"TERVAK.dat", "TERVAK_dat", false},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"*a*b", "xxaxxab", true},
      {"*", "", true},
      {"", "x", false},
  };
  // The pattern must cover the whole name: "mailer_temp_3.bat.old" and "old_mailer_temp_3.bat"
  // both fail. A star may stand for nothing, a question mark needs exactly one character, and a
  // dot is only a dot. For "*a*b" on "xxaxxab" the first star can take "xx" and the second "xxa".
  for (const Case& c : cases) EXPECT_EQ(WildcardMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST_F(FileCleanerTest, DeletesOnlyTheMatchesInTheFolderAndReportsEach) {
  for (const char* name : {"mailer_temp_1.bat", "mailer_temp_22.bat", "mailer_temp_1.txt", "keep.bat"}) Touch(name);
  // A folder whose name fits the pattern must be neither removed nor reported.
  fs::create_directories(dir_.File("mailer_temp_dir.bat"));
  const fs::path before = fs::current_path();
  CFileCleaner cleaner;
  std::string report;
  // The result is 1 although two files go, so it means success and is not a count.
  EXPECT_EQ(cleaner.DeleteFiles("mailer_temp_*.bat", report, dir_.path() + "/"), 1);
  EXPECT_EQ(report, "mailer_temp_1.bat :deleted successfully\nmailer_temp_22.bat :deleted successfully\n");
  EXPECT_FALSE(Exists("mailer_temp_1.bat"));
  EXPECT_FALSE(Exists("mailer_temp_22.bat"));
  EXPECT_TRUE(Exists("mailer_temp_1.txt"));
  EXPECT_TRUE(Exists("keep.bat"));
  EXPECT_TRUE(fs::is_directory(dir_.File("mailer_temp_dir.bat")));
  // The current folder belongs to the whole process, so a deletion must leave it as it was.
  EXPECT_EQ(fs::current_path(), before);
}

TEST_F(FileCleanerTest, NoMatchAndMissingFolderAnswerZero) {
  Touch("other.bat");
  CFileCleaner cleaner;
  std::string report;
  EXPECT_EQ(cleaner.DeleteFiles("mailer_temp_*.bat", report, dir_.path() + "/"), 0);
  EXPECT_EQ(report, "No files found matching criteria specified");

  const std::string missing = dir_.File("gone") + "/";
  // Emptied so that the next comparison sees only what the second call reports.
  report.clear();
  EXPECT_EQ(cleaner.DeleteFiles("mailer_temp_*.bat", report, missing), 0);
  EXPECT_EQ(report, "Unable to locate the directory: " + missing);
  EXPECT_TRUE(Exists("other.bat"));
}

TEST_F(FileCleanerTest, AFailingMiddleFileOnlyGetsItsLine) {
  for (const char* name : {"mailer_temp_1.bat", "mailer_temp_2.bat", "mailer_temp_3.bat"}) Touch(name);
  FailingCleaner cleaner;
  cleaner.failures["mailer_temp_2.bat"] = EACCES;
  std::string report;
  // One failure among the matches doesn't turn the result into 0. The folder is also passed
  // without its closing slash here.
  EXPECT_EQ(cleaner.DeleteFiles("mailer_temp_*.bat", report, dir_.path()), 1);
  EXPECT_EQ(report,
            "mailer_temp_1.bat :deleted successfully\n"
            "mailer_temp_2.bat :Could not delete. File is locked, access is denied\n"
            "mailer_temp_3.bat :deleted successfully\n");
  // Three requests show that the loop went on to the third file after the second one failed.
  EXPECT_EQ(cleaner.asked.size(), 3u);
  EXPECT_FALSE(Exists("mailer_temp_1.bat"));
  EXPECT_TRUE(Exists("mailer_temp_2.bat"));
  EXPECT_FALSE(Exists("mailer_temp_3.bat"));
}

TEST_F(FileCleanerTest, ErrorNumbersGiveTheirTexts) {
  struct Case {
    int error;
    const char* line;
  } cases[] = {
      {ENOENT, " :Could not delete. File does not exist\n"},
      {EACCES, " :Could not delete. File is locked, access is denied\n"},
      {EPERM, " :Could not delete. File is locked, access is denied\n"},
      {EIO, " :Could not delete, Unknown error\n"},
  };
  for (const Case& c : cases) {
    // The file exists each time, so the reported error can only be the injected number, even for
    // ENOENT.
    Touch("f.bat");
    FailingCleaner cleaner;
    cleaner.failures["f.bat"] = c.error;
    std::string report;
    EXPECT_EQ(cleaner.DeleteFile(dir_.File("f.bat"), report), 0);
    // DeleteFile reports the path as it was passed, while DeleteFiles reports bare names.
    EXPECT_EQ(report, dir_.File("f.bat") + c.line) << c.error;
  }
  // A real removal of a file that is not there.
  CFileCleaner cleaner;
  std::string report;
  EXPECT_EQ(cleaner.DeleteFile(dir_.File("never.bat"), report), 0);
  EXPECT_EQ(report, dir_.File("never.bat") + " :Could not delete. File does not exist\n");
}

TEST_F(FileCleanerTest, WithoutAFolderThePatternIsResolvedAgainstTheCurrentFolder) {
  fs::create_directories(dir_.File("sub"));
  Touch("sub/mailer_temp_9.bat");
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  CFileCleaner cleaner;
  std::string report;
  const int result = cleaner.DeleteFiles("sub/mailer_temp_*.bat", report, "");
  const fs::path after = fs::current_path();
  // Put back before the checks, since the change would otherwise carry over into later tests. The
  // result and the folder seen after the call were saved first.
  fs::current_path(before);
  EXPECT_EQ(result, 1);
  EXPECT_EQ(report, "mailer_temp_9.bat :deleted successfully\n");
  EXPECT_EQ(after, fs::path(dir_.path()));
  EXPECT_FALSE(Exists("sub/mailer_temp_9.bat"));
}

}  // namespace
}  // namespace nim::varnel
