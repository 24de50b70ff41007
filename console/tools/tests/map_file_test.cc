#include "map_file.h"

#include <gtest/gtest.h>


#include "files/file_system.h"
#include "recording_prompt.h"
#include "scripted_files.h"
#include "support/temp_dir.h"

namespace nim::varnel {
namespace {

using nim::test::ReadFile;
using testing::ScriptedFiles;

TEST(MapTextTest, CuttingDropsEmptyLinesAndKeepsEveryCharacter) {
  using Lines = std::vector<std::string>;
  EXPECT_EQ(CutMapText("a\r\n\r\nb"), (Lines{"a", "b"}));
  EXPECT_EQ(CutMapText("\r\r\r"), Lines{});
  EXPECT_EQ(CutMapText(""), Lines{});
  EXPECT_EQ(CutMapText("\r\nfirst\r\n"), Lines{"first"});
  // A lone CR or LF is a break; it never swallows the next character.
  EXPECT_EQ(CutMapText("a\rb\nc"), (Lines{"a", "b", "c"}));
}

class MapEditorTest : public ::testing::Test {
 protected:
  MapEditorTest() : dir_("mapedit"), editor_(prompt_, files_, dir_.File("varnel.ini"), dir_.File("maps")) {}
  std::vector<std::string> Shown() const {
    std::vector<std::string> texts;
    for (const auto& asked : prompt_.asked) texts.push_back(asked.text);
    return texts;
  }

  nim::test::TempDir dir_;
  testing::RecordingPrompt prompt_;
  ScriptedFiles files_;
  CMapEditor editor_;
};

TEST_F(MapEditorTest, OpenKeepsTheEmptyLineAndSaveWritesOnlyTheOthers) {
  const std::string path = dir_.Write("rules.map", "a\n\nb\n");
  files_.answers = {path};
  ASSERT_TRUE(editor_.Open());
  EXPECT_EQ(files_.startedAt[0], dir_.File("maps") + "/*.map");
  EXPECT_EQ(editor_.text, "a\r\n\r\nb");
  EXPECT_EQ(editor_.currentFilePath(), path);
  EXPECT_EQ(editor_.displayName(), "rules.map");
  ASSERT_TRUE(editor_.Save());
  EXPECT_EQ(ReadFile(path), "a\r\nb\r\n");
  // Without a final break, and with CR LF, the file reads the same.
  files_.answers = {dir_.Write("bare.map", "a\r\n\r\nb")};
  ASSERT_TRUE(editor_.Open());
  EXPECT_EQ(editor_.text, "a\r\n\r\nb");
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(MapEditorTest, TheMapsFolderComesFromTheSettings) {
  dir_.Write("varnel.ini", "[initial]\nmaps=/srv/maps/\n");
  files_.answers = {""};
  EXPECT_FALSE(editor_.Open());
  EXPECT_EQ(files_.startedAt[0], "/srv/maps/*.map");
}

TEST_F(MapEditorTest, SaveWithoutAFileIsSaveAsAndEmptyTextsAreHandledApart) {
  editor_.text = "x = y";
  files_.answers = {dir_.File("new")};
  ASSERT_TRUE(editor_.Save());
  EXPECT_EQ(files_.startedAt[0], dir_.File("maps") + "/*.map");
  EXPECT_EQ(editor_.currentFilePath(), dir_.File("new.map"));
  EXPECT_EQ(ReadFile(dir_.File("new.map")), "x = y\r\n");
  // Save of an empty text leaves the file alone, and asks nothing.
  editor_.text = "\r\n";
  EXPECT_FALSE(editor_.Save());
  EXPECT_EQ(ReadFile(dir_.File("new.map")), "x = y\r\n");
  EXPECT_EQ(files_.startedAt.size(), 1u);
  // Save As of an empty text creates an empty file.
  files_.answers = {dir_.File("empty.map")};
  ASSERT_TRUE(editor_.SaveAs());
  EXPECT_EQ(files_.startedAt[1], dir_.File("new.map"));
  ASSERT_TRUE(nim::files::IsRegularFile(dir_.File("empty.map")));
  EXPECT_EQ(ReadFile(dir_.File("empty.map")), "");
  EXPECT_EQ(editor_.displayName(), "empty.map");
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(MapEditorTest, FailuresAreShownAndChangeNothing) {
  const std::string path = dir_.Write("rules.map", "old\n");
  files_.answers = {path};
  ASSERT_TRUE(editor_.Open());
  // The file beside it cannot be made: the save fails and the old file stays whole.
  ASSERT_EQ(::mkdir((path + ".new").c_str(), 0700), 0);
  editor_.text = "new one";
  EXPECT_FALSE(editor_.Save());
  EXPECT_EQ(ReadFile(path), "old\n");
  // A file that cannot be opened, and a folder in place of a file.
  files_.answers = {dir_.File("missing.map"), dir_.path()};
  EXPECT_FALSE(editor_.Open());
  EXPECT_FALSE(editor_.Open());
  EXPECT_EQ(editor_.text, "new one");
  EXPECT_EQ(editor_.currentFilePath(), path);
  EXPECT_EQ(Shown(), (std::vector<std::string>{"Error writing file!", "Error opening file!", "Error opening file!"}));
  for (const auto& asked : prompt_.asked) {
    EXPECT_EQ(asked.caption, "Error!");
    EXPECT_EQ(asked.icon, PromptIcon::kWarning);
  }
  // Cancelled dialogs change nothing and show nothing.
  files_.answers = {""};
  EXPECT_FALSE(editor_.SaveAs());
  EXPECT_EQ(editor_.currentFilePath(), path);
}

}  // namespace
}  // namespace nim::varnel
