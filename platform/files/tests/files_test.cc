/*
 * Runs the file helpers against real files, folders, FIFOs and links, each test in a temporary
 * folder of its own. The cases cover telling files from folders, reading whole files or exact
 * ranges, and replacing a file's contents. Failures are provoked for real, with absent paths,
 * FIFOs that have no writer and a limit on file size, and several checks then look at errno or the
 * reason given.
 */
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "files/file_descriptor.h"
#include "files/file_system.h"
#include "files/regular_file.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;

TEST(FilesTest, StatusAndListingTellFilesFromFolders) {
  nim::test::TempDir dir;
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so
  // the three bytes are in the file before anything looks at it.
  std::ofstream(dir.File("a.txt")) << "abc";
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);
  EXPECT_TRUE(nim::files::IsRegularFile(dir.File("a.txt")));
  EXPECT_FALSE(nim::files::IsRegularFile(dir.File("sub")));
  EXPECT_FALSE(nim::files::IsRegularFile(dir.File("absent")));
  EXPECT_THAT(nim::files::FolderEntries(dir.path()), ::testing::IsSupersetOf({"a.txt", "sub"}));
  EXPECT_TRUE(nim::files::FolderEntries(dir.File("absent")).empty());

  std::FILE* stream = std::fopen(dir.File("a.txt").c_str(), "ab");
  ASSERT_NE(stream, nullptr);
  // Nothing has been written through this stream: the 3 is the size of the file already there, not
  // a count of bytes appended.
  EXPECT_EQ(nim::files::OpenFileSize(stream), 3u);
  std::fclose(stream);
  EXPECT_EQ(nim::files::OpenFileSize(nullptr), 0u);
}

TEST(FilesTest, OnlyRegularFilesAreRead) {
  nim::test::TempDir dir;
  std::ofstream(dir.File("lexer.cfg")) << "line one\nline two\n";
  std::string content;
  std::string error;
  ASSERT_TRUE(nim::files::ReadRegularFile(dir.File("lexer.cfg"), &content, &error)) << error;
  EXPECT_EQ(content, "line one\nline two\n");

  // A FIFO without a writer would block a plain open for ever.
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
  EXPECT_FALSE(nim::files::ReadRegularFile(dir.File("pipe"), &content, &error));
  EXPECT_THAT(error, HasSubstr("is not a regular file"));
  EXPECT_FALSE(nim::files::ReadRegularFile(dir.File("absent"), &content, &error));
  EXPECT_THAT(error, HasSubstr("cannot open"));
}

TEST(FilesTest, ReadingAtAnOffsetTakesExactlyTheBytesAskedOrFails) {
  nim::test::TempDir dir;
  std::ofstream(dir.File("journal"), std::ios::binary) << "0123456789";
  EXPECT_TRUE(nim::files::PathExists(dir.File("journal")));
  EXPECT_TRUE(nim::files::PathExists(dir.path()));
  EXPECT_FALSE(nim::files::PathExists(dir.File("absent")));

  const int fd = nim::files::OpenForReading(dir.File("journal"));
  ASSERT_GE(fd, 0);
  char bytes[4] = {};
  // Offset 6 plus 4 bytes ends exactly at the file's size of 10, the furthest a read of four can
  // start and still succeed.
  ASSERT_TRUE(nim::files::ReadAllAt(fd, 6, bytes, 4));
  EXPECT_EQ(std::string(bytes, 4), "6789");
  // Going back to offset 0 on the same descriptor shows that the offset passed in decides what is
  // read, not where the last read ended.
  ASSERT_TRUE(nim::files::ReadAllAt(fd, 0, bytes, 2));
  EXPECT_EQ(std::string(bytes, 2), "01");
  // Fewer bytes than asked are there: a failure, never a short answer.
  EXPECT_FALSE(nim::files::ReadAllAt(fd, 8, bytes, 4));
  // Offset 10 is the end of the file itself, so not even one byte is there.
  EXPECT_FALSE(nim::files::ReadAllAt(fd, 10, bytes, 1));
  nim::files::CloseFile(fd);

  EXPECT_LT(nim::files::OpenForReading(dir.File("absent")), 0);
  EXPECT_EQ(errno, ENOENT);
  // A FIFO without a writer: the open returns at once, and reading it at an
  // offset fails.
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
  EXPECT_TRUE(nim::files::PathExists(dir.File("pipe")));
  const int pipe = nim::files::OpenForReading(dir.File("pipe"));
  ASSERT_GE(pipe, 0);
  EXPECT_FALSE(nim::files::ReadAllAt(pipe, 0, bytes, 2));
  nim::files::CloseFile(pipe);
}

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The mask drops the file type and keeps the permission bits with set-id and sticky. A file that
// cannot be examined gives 0, which matches none of the modes expected below.
unsigned Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

using nim::test::FileSizeLimit;

TEST(FilesTest, AReplacedFileIsEitherTheOldOrTheNewOneWhole) {
  nim::test::TempDir dir;
  const std::string path = dir.File("export.ini");
  std::ofstream(path) << "[old]\nkey=value\n";
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  // At 256 KB this is four times the limit set below, so the first replacement runs out of room
  // while the second, made after the block, fits.
  const std::string big(256 * 1024, 'x');
  {
    FileSizeLimit limit(64 * 1024);
    // Cleared first, so that the EFBIG seen afterwards comes from this call and not from an
    // earlier one.
    errno = 0;
    EXPECT_FALSE(nim::files::ReplaceFileContents(path, big));
    EXPECT_EQ(errno, EFBIG);
  }
  EXPECT_EQ(Contents(path), "[old]\nkey=value\n");
  EXPECT_EQ(Mode(path), 0640u);
  // The test made only export.ini here; a count of three fits a listing that also gives "." and
  // "..".
  EXPECT_EQ(nim::files::FolderEntries(dir.path()).size(), 3u) << "nothing is left beside the file";

  ASSERT_TRUE(nim::files::ReplaceFileContents(path, big));
  EXPECT_EQ(Contents(path), big);
  EXPECT_EQ(Mode(path), 0640u) << "the replaced file keeps its permissions";

  // A new file takes the mode asked for; a link is written through.
  ASSERT_TRUE(nim::files::ReplaceFileContents(dir.File("private"), "p", 0600));
  EXPECT_EQ(Mode(dir.File("private")), 0600u);
  ASSERT_EQ(::symlink(path.c_str(), dir.File("link").c_str()), 0);
  ASSERT_TRUE(nim::files::ReplaceFileContents(dir.File("link"), "through"));
  EXPECT_EQ(Contents(path), "through");
  struct stat st {};
  // lstat looks at the link itself; stat would follow it to export.ini and could not show whether
  // the link had been replaced by a plain file.
  ASSERT_EQ(::lstat(dir.File("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // Something that is not a regular file is not replaced by one.
  ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0600), 0);
  errno = 0;
  EXPECT_FALSE(nim::files::ReplaceFileContents(dir.File("pipe"), "x"));
  EXPECT_EQ(errno, EINVAL);
  // Here the folder that would hold the file is missing, so there is nowhere to create it.
  EXPECT_FALSE(nim::files::ReplaceFileContents(dir.File("absent/x"), "x"));
}

}  // namespace
