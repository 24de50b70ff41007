// The macro dialogs over the macro tables in the sandbox: the editor's item
// numbers, moves and name checks, the item editor's classes and names, and
// the macros dialog's selection checks and Run.
#include "macro_dialogs.h"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTreeWidget>

#include "client_view_model.h"
#include "macro_test_db.h"
#include "recording_prompt.h"
#include "report_list.h"

namespace nim::varnel {
namespace {

using testing::MacroTestDb;

// Both lists are out of order, so the sorted names the item editor shows cannot simply be the
// order given here.
const NameList kSE = {"SE2", "SE1"};
const NameList kDSM = {"WOLVIN_B", "WOLVIN_A"};

// Keeps the order of the list, so a comparison checks the sorting as well as the entries.
std::vector<std::string> Entries(const QComboBox* box) {
  std::vector<std::string> texts;
  for (int i = 0; i < box->count(); ++i) texts.push_back(box->itemText(i).toStdString());
  return texts;
}

// Picks an entry of a drop-down list as the operator does.
void Pick(QComboBox* box, const std::string& text) {
  const int index = box->findText(QString::fromStdString(text));
  // A failed ASSERT leaves this helper and not the test, so the box keeps its entry and the test
  // goes on with it.
  ASSERT_GE(index, 0) << text;
  box->setCurrentIndex(index);
  // setCurrentIndex() does not send activated(), which Qt keeps for the user's own choice, so it
  // is sent by hand for the handlers that wait for it.
  emit box->activated(index);
}

// No dialog runs modally here. A dialog that wants to open another hands it to runDialog, where
// the fixture plays the operator: it fills an item editor from nextItem_ and passes other dialogs
// to onDialog_. The tests call the dialogs' handlers directly and then look at the lists, the
// messages and the stored macros.
class MacroDialogsTest : public ::testing::Test {
 protected:
  MacroDialogsTest() {
    ports_.prompt = &prompt_;
    ports_.dataSource = MacroTestDb::DataSource();
    ports_.runDialog = [this](QDialog& dialog) {
      // Noted before anything else is done, so an empty opened_ shows that a check stopped the
      // command before it opened a dialog.
      opened_.push_back(dialog.windowTitle().toStdString());
      if (auto* item = dynamic_cast<CMacroItemEditorDlg*>(&dialog)) {
        // exec() is not called, so the set-up of the boxes has to be run by hand before any entry
        // can be picked.
        item->OnInitDialog();
        // With nothing queued the editor ends as if cancelled, since 0 is QDialog::Rejected.
        if (nextItem_.empty()) return 0;
        // The binding holds a copy of the tuple; a reference would be left dangling by the erase()
        // below.
        const auto [action, cls, name, args] = nextItem_.front();
        nextItem_.erase(nextItem_.begin());
        // The order matters: the action decides which classes are offered, and the class refills
        // the names, so the name is entered after both. An empty action or class leaves that box
        // as the dialog set it up.
        if (!action.empty()) Pick(item->actionBox(), action);
        if (!cls.empty()) Pick(item->classBox(), cls);
        item->nameBox()->setEditText(QString::fromStdString(name));
        item->argumentsBox()->setPlainText(QString::fromStdString(args));
        item->accept();
        return item->result();
      }
      return onDialog_ ? onDialog_(dialog) : 0;
    };
  }

  // The members are set between construction and OnInitDialog(), which carries them into the
  // boxes.
  std::unique_ptr<CMacroEditorDlg> NewEditor(bool isNew, const std::string& name = "", const std::string& desc = "") {
    auto editor = std::make_unique<CMacroEditorDlg>(kSE, kDSM, ports_);
    editor->m_bNewMacro = isNew;
    editor->name = name;
    editor->description = desc;
    editor->OnInitDialog();
    return editor;
  }
  // The rows come from top to bottom, so comparing a column checks the order of the items along
  // with their texts.
  static std::vector<std::string> Column(ReportList* list, int column) {
    std::vector<std::string> texts;
    for (int r = 0; r < list->RowCount(); ++r) texts.push_back(list->Text(r, column));
    return texts;
  }
  std::vector<std::string> Boxes() {
    std::vector<std::string> texts;
    for (const auto& asked : prompt_.asked) texts.push_back(asked.text);
    return texts;
  }

  MacroTestDb tables_;
  testing::RecordingPrompt prompt_;
  // Reads and writes the same tables as the dialogs but not through them, so tests can see what
  // was really stored. It is built from prompt_, which therefore has to be declared above it.
  CProfileStore store_{prompt_, MacroTestDb::DataSource()};
  MacroPorts ports_;
  // What the item editor is given next: action, class, name, arguments.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> nextItem_;
  // Plays the operator for dialogs other than the item editor; what it returns is taken as the
  // dialog's result. While it is unset, such a dialog ends with 0.
  std::function<int(QDialog&)> onDialog_;
  std::vector<std::string> opened_;
};

// Items are stored as they are added and not only at OK, so the macro needs its name before the
// first one. Both ways of going on without a name are refused, each with its own message.
TEST_F(MacroDialogsTest, ANewMacroNumbersItsItemsAndNeedsAName) {
  auto editor = NewEditor(true);
  editor->OnAddItem();
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"You must supply a name before adding items."}));
  EXPECT_TRUE(opened_.empty());
  editor->accept();
  EXPECT_EQ(Boxes().back(), "You must supply a name!");
  EXPECT_NE(editor->result(), QDialog::Accepted);

  prompt_.asked.clear();
  // The apostrophes have to get through the database unchanged: the macro is loaded under this
  // very name further down.
  editor->nameBox()->setText("O'Brien's");
  editor->descriptionBox()->setText("nightly");
  // The blank lines after "group" are dropped, so two arguments are stored.
  nextItem_ = {{"Activate", "DSM", "WOLVIN_A", ""}, {"Sync", "DSM", "WOLVIN_A", "user\ngroup\n\n"},
               {"Run", "DSM", "WOLVIN_A", ""}};
  editor->OnAddItem();
  // The first item has stored the macro under its name. From here on the name is the editor's own
  // and is not refused as taken when the next item is added.
  EXPECT_FALSE(editor->m_bNameNotStored);
  editor->OnAddItem();
  EXPECT_EQ(Column(editor->items(), 0), (std::vector<std::string>{"1", "2"}));
  // A deleted highest number is used again; a lower one is not.
  editor->items()->SelectRows({0});
  editor->OnDeleteItem();
  // With item 1 deleted the highest number is 2, so the next is 3, and the gap at 1 is not filled.
  EXPECT_EQ(editor->NextItemId(), 3);
  editor->OnAddItem();
  EXPECT_EQ(Column(editor->items(), 0), (std::vector<std::string>{"2", "3"}));
  // The list shows "Synch" for the action that the item editor offers as "Sync".
  EXPECT_EQ(Column(editor->items(), 1), (std::vector<std::string>{"Synch", "Run"}));
  EXPECT_EQ(Column(editor->items(), 4), (std::vector<std::string>{"No", "No"}));
  const ActionProfile stored = store_.LoadProfile("O'Brien's");
  EXPECT_EQ(stored.description, "nightly");
  ASSERT_TRUE(stored.FindItem(2));
  EXPECT_EQ(stored.FindItem(2)->args, (std::vector<std::string>{"user", "group"}));
  EXPECT_TRUE(prompt_.asked.empty());
  editor->accept();
  EXPECT_EQ(editor->result(), QDialog::Accepted);
}

// A save replaces the stored macro of its name whole: a new macro under a
// stored name (the macros list may be older) is refused at its first item
// and at OK, and the stored macro keeps its items.
TEST_F(MacroDialogsTest, ANewMacroUnderAStoredNameIsRefused) {
  ActionProfile stored;
  stored.name = "Restart";
  stored.description = "kept";
  ActionItem item;
  item.idNumber = 1;
  item.actionCode = 1;
  item.deviceClass = "DSM";
  item.deviceName = "WOLVIN_A";
  stored.items.push_back(item);
  ASSERT_TRUE(store_.SaveProfile(stored));
  auto editor = NewEditor(true);
  editor->nameBox()->setText("Restart");
  // Stays in the queue: the name is refused before an item editor opens, as the empty opened_
  // confirms.
  nextItem_ = {{"Run", "DSM", "WOLVIN_B", ""}};
  editor->OnAddItem();
  editor->accept();
  // One refusal comes from OnAddItem() and one from accept().
  EXPECT_EQ(Boxes(), std::vector<std::string>(2, CMacroEditorDlg::kNameStored));
  EXPECT_TRUE(opened_.empty());
  EXPECT_NE(editor->result(), QDialog::Accepted);
  const ActionProfile after = store_.LoadProfile("Restart");
  EXPECT_EQ(after.description, "kept");
  ASSERT_EQ(after.items.size(), 1u);
  EXPECT_EQ(after.items[0].deviceName, "WOLVIN_A");

  // A name that cannot be checked is refused too.
  prompt_.asked.clear();
  // Only editors made from now on get the source that fails; store_ was built on the working one.
  ports_.dataSource = MacroTestDb::BrokenDataSource();
  auto unchecked = NewEditor(true);
  unchecked->nameBox()->setText("Fresh");
  unchecked->accept();
  EXPECT_EQ(Boxes().back(), CMacroEditorDlg::kNameNotChecked);
  EXPECT_NE(unchecked->result(), QDialog::Accepted);
}

TEST_F(MacroDialogsTest, MovesSwapNumbersAndTheEndsWriteNothing) {
  auto editor = NewEditor(true, "M");
  nextItem_ = {{"Activate", "DSM", "A", ""}, {"Attach", "DSM", "B", ""}, {"Run", "DSM", "C", ""}};
  for (int i = 0; i < 3; ++i) editor->OnAddItem();
  // Taken before the moves past either end, because such a move must not write at all, not even
  // the same contents again.
  const int writes = tables_.ProfileWrites();
  editor->items()->SelectRows({2});
  editor->OnMoveItem(1);
  editor->items()->SelectRows({0});
  editor->OnMoveItem(-1);
  EXPECT_EQ(tables_.ProfileWrites(), writes);

  // Moving the first row down gives B, A, C, while the number column still reads 1, 2, 3, since
  // the two items trade numbers. The selection goes with the moved item, so the next move acts on
  // the same item and undoes the first.
  editor->items()->SelectRows({0});
  editor->OnMoveItem(1);
  EXPECT_EQ(Column(editor->items(), 2), (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(editor->items()->SelectedRows(), (std::vector<int>{1}));
  editor->OnMoveItem(-1);
  EXPECT_EQ(Column(editor->items(), 2), (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(editor->items()->SelectedRows(), (std::vector<int>{0}));
  EXPECT_EQ(Column(editor->items(), 0), (std::vector<std::string>{"1", "2", "3"}));

  // Modify keeps the item's place and number.
  editor->items()->SelectRows({1});
  // The empty class leaves the class box as the editor filled it from the item.
  nextItem_ = {{"Detach", "", "B2", "True"}};
  editor->OnModifyItem();
  EXPECT_EQ(Column(editor->items(), 2), (std::vector<std::string>{"A", "B2", "C"}));
  EXPECT_EQ(Column(editor->items(), 1), (std::vector<std::string>{"Activate", "Detach", "Run"}));
  // Read back from the tables under number 2, which shows that the change was stored as well as
  // listed.
  EXPECT_EQ(store_.LoadProfile("M").FindItem(2)->args, (std::vector<std::string>{"True"}));

  // Without a selection every item command asks for one.
  editor->items()->SelectRows({});
  editor->OnModifyItem();
  editor->OnDeleteItem();
  editor->OnMoveItem(1);
  EXPECT_EQ(Boxes(), std::vector<std::string>(3, "You must first select an Item."));
}

TEST_F(MacroDialogsTest, AnExistingMacroKeepsItsNameAndSavesADescriptionChangeOnOK) {
  ActionProfile stored;
  stored.name = "M";
  stored.description = "old";
  ASSERT_TRUE(store_.SaveProfile(stored));
  auto editor = NewEditor(false, "M", "old");
  // A macro is saved under its name, so the name of a stored one is locked; only its description
  // and items can change.
  EXPECT_FALSE(editor->nameBox()->isEnabled());
  editor->descriptionBox()->setText("new: text");
  // No item command ran, so the new description can have been written only by accept().
  editor->accept();
  EXPECT_EQ(editor->result(), QDialog::Accepted);
  EXPECT_EQ(store_.LoadProfile("M").description, "new: text");
}

TEST_F(MacroDialogsTest, TheItemEditorOffersClassesByActionAndNamesByClass) {
  // Activate, Run and Shutdown apply to both classes; Attach, Sync and Detach are offered for a
  // DSM alone.
  const struct {
    const char* action;
    std::vector<std::string> classes;
  } cases[] = {{"Activate", {"DSM", "Sync. Engine"}}, {"Run", {"DSM", "Sync. Engine"}},
               {"Shutdown", {"DSM", "Sync. Engine"}}, {"Attach", {"DSM"}},
               {"Sync", {"DSM"}},                     {"Detach", {"DSM"}}};
  for (const auto& c : cases) {
    // Each case has its own editor, so the classes found cannot be left over from the action
    // before.
    CMacroItemEditorDlg editor(kSE, kDSM, 4);
    editor.OnInitDialog();
    EXPECT_EQ(editor.numberBox()->text(), "4");
    EXPECT_FALSE(editor.numberBox()->isEnabled());
    Pick(editor.actionBox(), c.action);
    EXPECT_EQ(Entries(editor.classBox()), c.classes) << c.action;
  }
  CMacroItemEditorDlg editor(kSE, kDSM, 1);
  editor.OnInitDialog();
  EXPECT_EQ(Entries(editor.actionBox()),
            (std::vector<std::string>{"Activate", "Attach", "Detach", "Run", "Shutdown", "Sync"}));
  Pick(editor.actionBox(), "Shutdown");
  Pick(editor.classBox(), "Sync. Engine");
  EXPECT_EQ(Entries(editor.nameBox()), (std::vector<std::string>{"SE1", "SE2"}));
  Pick(editor.classBox(), "DSM");
  EXPECT_EQ(Entries(editor.nameBox()), (std::vector<std::string>{"WOLVIN_A", "WOLVIN_B"}));
  // A change of class leaves the name blank instead of choosing the first entry.
  EXPECT_EQ(editor.nameBox()->currentText(), "");

  // OK checks nothing: no action, a name no page lists.
  CMacroItemEditorDlg empty(kSE, kDSM, 2);
  empty.OnInitDialog();
  empty.nameBox()->setEditText("NOT_LISTED");
  empty.accept();
  EXPECT_EQ(empty.result(), QDialog::Accepted);
  EXPECT_EQ(empty.action, "");
  // An action left empty gives code 0, the code that is displayed as Activate.
  EXPECT_EQ(CMacroEditorDlg::ActionCodeFromName(empty.action), 0);
  EXPECT_EQ(empty.deviceName, "NOT_LISTED");

  // An existing item shows its members; a code without an entry selects none.
  CMacroItemEditorDlg existing(kSE, kDSM, 3);
  // The list has six actions and Pause is not one of them, so the index is -1, while the other
  // members are still shown in their boxes.
  existing.action = "Pause";
  existing.deviceClass = "DSM";
  existing.deviceName = "WOLVIN_B";
  existing.arguments = CMacroEditorDlg::ArgumentsText({"a", "b"});
  existing.critical = true;
  existing.OnInitDialog();
  EXPECT_EQ(existing.actionBox()->currentIndex(), -1);
  EXPECT_EQ(existing.nameBox()->currentText(), "WOLVIN_B");
  EXPECT_TRUE(existing.criticalBox()->isChecked());
  // accept() takes the boxes back into the members; the arguments pass through the text box and
  // come out as the same two.
  existing.accept();
  EXPECT_EQ(CMacroEditorDlg::ParseArguments(existing.arguments), (std::vector<std::string>{"a", "b"}));
}

TEST_F(MacroDialogsTest, TheTextsOfActionsAndArguments) {
  // Every argument is closed with CR LF, the last one too. Parsing takes CR, LF or both as a break
  // and skips empty lines, so it undoes this exactly; blanks within or after an argument are kept.
  EXPECT_EQ(CMacroEditorDlg::ArgumentsText({"user", "group"}), "user\r\ngroup\r\n");
  const struct {
    const char* text;
    std::vector<std::string> args;
  } parsed[] = {{"", {}},
                {"\r\n\r\nuser\r\n\r\ngroup", {"user", "group"}},
                {"one\ntwo\rthree\r\n", {"one", "two", "three"}},
                {"a b ", {"a b "}}};
  for (const auto& p : parsed) EXPECT_EQ(CMacroEditorDlg::ParseArguments(p.text), p.args) << p.text;
  // Codes 3 and 6 are both displayed as "Run", so a displayed name does not always lead back to
  // one code. The way back goes through GetActionName() instead, whose names must differ for all
  // nine codes for the loop to pass.
  const char* display[] = {"Activate", "Attach", "Synch", "Run", "Shutdown", "Detach", "Run", "Pause", "Resume"};
  for (long code = 0; code < 9; ++code) {
    EXPECT_EQ(CMacroEditorDlg::ActionDisplayName(code), display[code]);
    EXPECT_EQ(CMacroEditorDlg::ActionCodeFromName(nim::admin::CActionRunner::GetActionName(code)), code);
  }
  EXPECT_EQ(CMacroEditorDlg::ActionDisplayName(9), "???");
  EXPECT_EQ(CMacroEditorDlg::ActionDisplayName(-1), "???");
  // 0 is both the code of "Activate" and the answer for an empty name, so the result 0 alone does
  // not tell which of them was asked for.
  EXPECT_EQ(CMacroEditorDlg::ActionCodeFromName("activate"), 0);
  EXPECT_EQ(CMacroEditorDlg::ActionCodeFromName("Resume"), 8);
}

TEST_F(MacroDialogsTest, TheMacrosDialogListsAddsDeletesAndChecksItsSelection) {
  ActionProfile stored;
  stored.name = "Restart";
  // ListProfiles() gives "name:description", so the colons here check that the list splits at the
  // first one and leaves the others in the description.
  stored.description = "at 10:30: all";
  ASSERT_TRUE(store_.SaveProfile(stored));
  CMacrosDlg dialog(kSE, kDSM, ports_);
  dialog.OnInitDialog();
  EXPECT_EQ(Column(dialog.list(), 0), (std::vector<std::string>{"Restart"}));
  EXPECT_EQ(Column(dialog.list(), 1), (std::vector<std::string>{"at 10:30: all"}));
  EXPECT_EQ(Column(dialog.list(), 2), (std::vector<std::string>{"Ready"}));

  // Delete, Modify and Run each check the selection before anything else, so three equal messages
  // follow and no dialog opens.
  dialog.list()->SelectRows({});
  dialog.OnDelete();
  dialog.OnModify();
  dialog.OnRun();
  EXPECT_EQ(Boxes(), std::vector<std::string>(3, "You must first select a Profile."));
  EXPECT_TRUE(opened_.empty());

  // Add closed with OK before any item: the macro is stored without items.
  prompt_.asked.clear();
  onDialog_ = [](QDialog& dialog) {
    auto* editor = dynamic_cast<CMacroEditorDlg*>(&dialog);
    editor->OnInitDialog();
    editor->nameBox()->setText("Empty");
    editor->accept();
    return editor->result();
  };
  dialog.OnAdd();
  // The list is filled again after Add and stands in name order, so the new macro comes before the
  // older one.
  EXPECT_EQ(Column(dialog.list(), 0), (std::vector<std::string>{"Empty", "Restart"}));
  EXPECT_EQ(store_.LoadProfile("Empty").name, "Empty");

  // Delete asks first; Cancel keeps the macro.
  dialog.list()->SelectRows({0});
  // One answer is queued, for the first Delete. The second finds the queue used up and gets the
  // prompt's default, which confirms.
  prompt_.answers = {PromptAnswer::kCancel};
  dialog.OnDelete();
  EXPECT_EQ(dialog.list()->RowCount(), 2);
  dialog.OnDelete();
  EXPECT_EQ(Column(dialog.list(), 0), (std::vector<std::string>{"Restart"}));
  EXPECT_EQ(store_.ListProfiles(), (std::vector<std::string>{"Restart:at 10:30: all"}));
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Delete Profile?", "Delete Profile?"}));
  EXPECT_TRUE(prompt_.asked.back().caption == "Confirm!");
}

TEST_F(MacroDialogsTest, RunLoadsTheMacroAndOpensTheRunnerOnTheActiveView) {
  ActionProfile stored;
  stored.name = "Restart";
  ActionItem item;
  // The action code is left at its default, which the runner shows as Activate in the tree entry
  // checked at the end.
  item.idNumber = 1;
  item.deviceClass = "DSM";
  item.deviceName = "WOLVIN_A";
  stored.items = {item};
  ASSERT_TRUE(store_.SaveProfile(stored));
  ASSERT_TRUE(store_.SaveProfile([] {
    ActionProfile gone;
    gone.name = "Gone";
    return gone;
  }()));
  CMacrosDlg dialog(kSE, kDSM, ports_);
  dialog.OnInitDialog();

  // Listed, then deleted by someone else: it does not load.
  ActionProfile gone;
  gone.name = "Gone";
  // Deleted through the store and not through the dialog, whose list was filled before and still
  // has "Gone" in row 0 and "Restart" in row 1. The macro is found by its name, so a profile with
  // nothing else set is enough.
  ASSERT_TRUE(store_.DeleteProfile(gone));
  dialog.list()->SelectRows({0});
  dialog.OnRun();
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Unable to load Profile!"}));
  EXPECT_EQ(prompt_.asked[0].caption, "Error!");

  // No active view.
  prompt_.asked.clear();
  dialog.list()->SelectRows({1});
  // The macro is loaded before the view is looked for: the deleted one gave a load error although
  // there was no view then either.
  dialog.OnRun();
  EXPECT_EQ(Boxes(), (std::vector<std::string>{"Unable to access main frame window!"}));

  // The runner dialog over the view, its tree filled when it opens.
  struct NoView : MacroView {
    // This view has no rows, refuses every command and gives a nil device manager, which is enough
    // to open the runner and let it start.
    std::vector<std::string> RowNames(MacroPage) override { return {}; }
    std::string StatusText(MacroPage, int) override { return ""; }
    void SelectRows(MacroPage, const std::vector<int>&) override {}
    bool Invoke(MacroCommand, std::string*) override { return false; }
    Nim::DeviceMgr_ptr CheckedDeviceMgr(MacroCommand) override { return Nim::DeviceMgr::_nil(); }
  } view;
  // The view is added to a copy of the ports, so ports_ itself stays without one. The callback
  // refers to the local view, which is declared first and so outlives the dialog.
  CMacrosDlg withView(kSE, kDSM, [&] {
    MacroPorts ports = ports_;
    ports.activeView = [&view] { return &view; };
    return ports;
  }());
  withView.OnInitDialog();
  std::string firstEntry;
  onDialog_ = [&](QDialog& dialog) {
    auto* runner = dynamic_cast<CMacroRunnerDlg*>(&dialog);
    runner->OnInitDialog();
    // The runner is reached only while this callback runs, so the text is copied out here and
    // checked later.
    firstEntry = runner->tree()->topLevelItem(0)->child(0)->text(0).toStdString();
    runner->tree()->setCurrentItem(runner->tree()->topLevelItem(0));
    runner->OnRun();
    return 0;
  };
  // This dialog read its list after "Gone" was deleted, so row 0 is now "Restart".
  withView.list()->SelectRows({0});
  withView.OnRun();
  EXPECT_EQ(opened_.back(), "Macro Runner");
  EXPECT_EQ(firstEntry, "1: Activate DSM: WOLVIN_A");
  // The flag is global and outlasts the dialogs; it has to be true once a run is over, even one in
  // which the view refused its commands.
  EXPECT_TRUE(g_bShowViewMessages);
}

}  // namespace
}  // namespace nim::varnel
