// The DSM and sync-engine definition dialogs on Qt's offscreen platform:
// what OK refuses and why, the modes, and the values read back.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "definition_dlgs.h"
#include "recording_prompt.h"

namespace nim::varnel {
namespace {

// Lists the entries in display order, so the tests can check sorting as well as content.
std::vector<std::string> Items(const QComboBox* combo) {
  std::vector<std::string> out;
  for (int i = 0; i < combo->count(); ++i) out.push_back(combo->itemText(i).toStdString());
  return out;
}

class DSMDefinitionDlgTest : public ::testing::Test {
 protected:
  // These presets stand for what a caller supplies before the dialog opens; the first test checks
  // that host and marker come back unchanged.
  DSMDefinitionDlgTest() : dlg_(prompt_) {
    DSMDefinition presets;
    presets.marker = "*";
    presets.host = "n/a";
    presets.server = "n/a";
    dlg_.SetValues(presets);
  }
  // OK with the name and the configuration chosen; the box it gave, if any.
  std::string Ok(const std::string& name, int configuration) {
    // Cleared on each call so that asked[0] can only be a box from this OK; an empty result means
    // that none appeared.
    prompt_.asked.clear();
    dlg_.nameEdit()->setText(QString::fromStdString(name));
    dlg_.configurationList()->setCurrentIndex(configuration);
    dlg_.OnOK();
    return prompt_.asked.empty() ? "" : prompt_.asked[0].caption + ": " + prompt_.asked[0].text;
  }

  // Declared before dlg_, which is constructed with a reference to it: members are built in this
  // order and destroyed in reverse, so the prompt outlives the dialog.
  testing::RecordingPrompt prompt_;
  CDSMDefinitionDlg dlg_;
};

TEST_F(DSMDefinitionDlgTest, OkRefusesBadNamesAndConfigurationsNotOffered) {
  // Added in reverse alphabetical order, so the expected "alpha", "zeta" proves that the list
  // sorts.
  dlg_.AddConfiguration("zeta");
  dlg_.AddConfiguration("alpha");
  dlg_.show();
  // isVisible() is true only once the dialog itself is shown, so the visibility checks need this
  // first.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&dlg_));
  EXPECT_EQ(dlg_.windowTitle(), "DSM Definition");
  EXPECT_EQ(Items(dlg_.configurationList()), (std::vector<std::string>{"alpha", "zeta"}));
  EXPECT_TRUE(dlg_.registerCheck()->isChecked());
  EXPECT_TRUE(dlg_.registerCheck()->isVisible());
  EXPECT_FALSE(dlg_.Edit(1035)->isEnabled());
  EXPECT_FALSE(dlg_.Edit(1029)->isEnabled());
  EXPECT_FALSE(dlg_.Edit(1034)->isVisible());

  struct Case {
    std::string name;
    int configuration;
    std::string box;
  };
  // Each row passes the checks before the one it targets. "ABCDEFGHIJKL" has 12 characters and
  // fails on length; "ABCDEFGHIJK" has exactly 11, passes, and is stopped by the index -1, which
  // selects no configuration. The reserved names appear once in capitals and once in small
  // letters. Texts are compared in full, so a wording change in the dialog must be repeated here.
  const Case cases[] = {
      {"", 0, "Error!: DSM Name must be provided!"},
      {"ABCDEFGHIJKL", 0, "Error!: DSM names are limited to 11 characters."},
      {"VODUD", 0, "Error!: This name belongs to one of the system's own servers; choose another DSM name."},
      {"mapmgr", 0, "Error!: This name belongs to one of the system's own servers; choose another DSM name."},
      {"ABCDEFGHIJK", -1, "Error!: Invalid Congfiguration ID!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ok(c.name, c.configuration), c.box);
    // 0 is also the result of a dialog that was never closed, so the visibility check that follows
    // is what shows it is still open.
    EXPECT_EQ(dlg_.result(), 0);
    EXPECT_TRUE(dlg_.isVisible());
  }
  // The name field itself takes the longer input.
  EXPECT_EQ(dlg_.nameEdit()->text(), "ABCDEFGHIJK");
  // The same 11-character name now succeeds. Index 1 refers to the sorted list and therefore means
  // "zeta", although that was added first.
  EXPECT_EQ(Ok("ABCDEFGHIJK", 1), "");
  EXPECT_EQ(dlg_.result(), QDialog::Accepted);
  EXPECT_EQ(dlg_.Values().name, "ABCDEFGHIJK");
  EXPECT_EQ(dlg_.Values().configuration, "zeta");
  EXPECT_EQ(dlg_.Values().host, "n/a");
  EXPECT_EQ(dlg_.Values().marker, "*");
  EXPECT_TRUE(dlg_.Values().registerWithImr);
}

TEST_F(DSMDefinitionDlgTest, WithNoStoredConfigurationOkIsRefused) {
  dlg_.show();
  EXPECT_EQ(dlg_.configurationList()->count(), 0);
  // The name is acceptable, so the refusal can come only from the empty configuration list.
  EXPECT_EQ(Ok("D1", -1), "Error!: Invalid Congfiguration ID!");
}

TEST_F(DSMDefinitionDlgTest, ModifyFixesTheNameAndHidesTheRegistration) {
  DSMDefinition row;
  row.name = "WOLVIN_A";
  row.type = "TEST";
  row.configuration = "acfg";
  row.comment = "";
  row.marker = "*";
  row.server = "n/a";
  row.host = "n/a";
  // The values are set while the configuration list is still empty. "acfg" is added afterwards and
  // must still end up as the current entry, so the dialog has to remember the wanted
  // configuration.
  dlg_.SetValues(row);
  dlg_.SetModify(true);
  dlg_.AddConfiguration("acfg");
  dlg_.show();
  EXPECT_FALSE(dlg_.nameEdit()->isEnabled());
  EXPECT_EQ(dlg_.nameEdit()->text(), "WOLVIN_A");
  EXPECT_FALSE(dlg_.registerCheck()->isVisible());
  EXPECT_EQ(dlg_.configurationList()->currentText(), "acfg");
  // Called directly rather than through Ok(), which would overwrite the name and the chosen
  // configuration under test.
  dlg_.OnOK();
  EXPECT_EQ(dlg_.result(), QDialog::Accepted);
  // An empty comment must come back empty and not be replaced by some default.
  EXPECT_EQ(dlg_.Values().comment, "");
  EXPECT_EQ(dlg_.Values().type, "TEST");
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST(SEDefinitionDlgTest, OnlyTheNameIsRequiredAndAnyConfigurationTextIsTaken) {
  testing::RecordingPrompt prompt;
  CSEDefinitionDlg dlg(prompt);
  SEDefinition presets;
  presets.host = "console-pc";
  presets.marker = "*";
  presets.server = "ZURA";
  dlg.SetValues(presets);
  dlg.AddConfiguration("seB");
  dlg.AddConfiguration("seA");
  dlg.show();
  // The title ends with a space, and the comparison includes it.
  EXPECT_EQ(dlg.windowTitle(), "SE Definition ");
  EXPECT_EQ(Items(dlg.configurationBox()), (std::vector<std::string>{"seA", "seB"}));
  EXPECT_EQ(dlg.hostEdit()->text(), "console-pc");
  // No name has been set so far, neither by the presets nor by typing, which makes this OK the
  // refused one.
  dlg.OnOK();
  // An assertion rather than an expectation, because the next lines index asked[0] and must not
  // run on an empty list.
  ASSERT_EQ(prompt.asked.size(), 1u);
  EXPECT_EQ(prompt.asked[0].text, "New SE name must be provided!");
  EXPECT_EQ(prompt.asked[0].caption, "Error!");
  EXPECT_EQ(dlg.result(), 0);

  dlg.nameEdit()->setText("SE9");
  // This text matches neither stored entry; the box is editable and its text is returned as typed.
  dlg.configurationBox()->setEditText("stored nowhere");
  dlg.OnOK();
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(dlg.Values().name, "SE9");
  EXPECT_EQ(dlg.Values().configuration, "stored nowhere");
  EXPECT_EQ(dlg.Values().server, "ZURA");
  EXPECT_EQ(dlg.Values().marker, "*");

  CSEDefinitionDlg modify(prompt);
  // Here the mode is set before the values, the opposite order to the DSM test, and no
  // configuration is added; the name must still be locked and "seA" still be shown.
  modify.SetModify(true);
  SEDefinition row = presets;
  row.name = "SE1";
  row.configuration = "seA";
  modify.SetValues(row);
  modify.show();
  EXPECT_FALSE(modify.nameEdit()->isEnabled());
  EXPECT_EQ(modify.configurationBox()->currentText(), "seA");
}

}  // namespace
}  // namespace nim::varnel
