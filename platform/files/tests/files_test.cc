#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "files/file_system.h"
#include "files/regular_file.h"
#include "support/temp_dir.h"

namespace {

using ::testing::HasSubstr;

TEST(FilesTest, StatusAndListingTellFilesFromFolders) {
  nim::test::TempDir dir;
  std::ofstream(dir.File("a.txt")) << "abc";
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);
  EXPECT_TRUE(nim::files::IsRegularFile(dir.File("a.txt")));
  EXPECT_FALSE(nim::files::IsRegularFile(dir.File("sub")));
  EXPECT_FALSE(nim::files::IsRegularFile(dir.File("absent")));
  EXPECT_THAT(nim::files::FolderEntries(dir.path()), ::testing::IsSupersetOf({"a.txt", "sub"}));
  EXPECT_TRUE(nim::files::FolderEntries(dir.File("absent")).empty());

  std::FILE* stream = std::fopen(dir.File("a.txt").c_str(), "ab");
  ASSERT_NE(stream, nullptr);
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

}  // namespace
