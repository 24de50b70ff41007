/*
 * Drives the real configuration editor dialog against a CORBA servant that keeps configurations in
 * a map. The fixture activates the servant, fills it with two configurations and allows the rights
 * collected under "CFG"; Open() then builds and shows a dialog that loads from it. Rights and
 * stored lines are changed before Open() when the dialog has to start with them. A test presses
 * controls by numeric id, or calls the slot or model directly to get past a disabled button, and
 * then reads the result from the widgets, the model, the stored map and the boxes prompt_
 * recorded.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextCursor>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>

#include "config_editor_dlg.h"
#include "exception_id.h"
#include "protocol/text_scrambler.h"
#include "recording_prompt.h"
#include "support/admin_fakes.h"
#include "support/runtime_dir.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace nim::varnel {
namespace {

using Lines = std::vector<std::string>;

// A configuration manager over a map. It ignores the device class, so both classes list the same
// names, and the map's key order means that the names arrive sorted.
class StoredConfigMgr : public test::FakeConfigMgr {
 public:
  Nim::SeqStr* ListConfigurations(Nim::DeviceClass) override {
    Lines names;
    for (const auto& [name, lines] : stored) names.push_back(name);
    return Seq(names);
  }
  // A name that is not stored gets an empty entry from operator[], so a read can itself add a
  // name. Tests that compare the whole map with an earlier copy would notice that.
  Nim::SeqStr* GetConfiguration(const char* name, Nim::DeviceClass) override { return Seq(stored[name]); }
  CORBA::Boolean SetConfiguration(const char* name, Nim::DeviceClass, const Nim::SeqStr& seq) override {
    // A save replaces the lines whole. An empty sequence leaves the name in the map without lines,
    // so it would still be listed.
    Lines& lines = stored[name];
    lines.clear();
    for (CORBA::ULong i = 0; i < seq.length(); ++i) lines.emplace_back(seq[i].in());
    return true;
  }
  // The sequence is allocated on the heap because a sequence returned from a CORBA operation
  // passes to its receiver, which frees it. Assigning a const char* to an element copies the text,
  // so the map may change afterwards.
  static Nim::SeqStr* Seq(const Lines& lines) {
    auto* seq = new Nim::SeqStr;
    seq->length(static_cast<CORBA::ULong>(lines.size()));
    for (size_t i = 0; i < lines.size(); ++i) (*seq)[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
    return seq;
  }
  std::map<std::string, Lines> stored;
};

// Answers each choice as a cancelled dialog, so an import or export that gets as far as choosing a
// file still touches none.
class NoFiles : public FileChooser {
 public:
  bool ChooseOpen(const std::string&, std::string*) override { return false; }
  bool ChooseSave(const std::string&, std::string*) override { return false; }
  bool ChooseFolder(const std::string&, std::string*) override { return false; }
};

// Confirms each request with the value "secret". A new key is named "pw"; a modification keeps the
// key that came with the request.
class FixedKey : public SecureKeyEditor {
 public:
  bool Run(SecureKeyRequest& request) override {
    if (!request.modify) request.key = "pw";
    request.value = "secret";
    return true;
  }
};

// Offers "NEW" whatever names are in use. If an add ran without its right, that name would turn up
// in the list.
class NoNames : public NewConfigNamer {
 public:
  bool Ask(const std::vector<std::string>&, std::string* name) override {
    *name = "NEW";
    return true;
  }
};

class ConfigEditorDlgTest : public ::testing::Test {
 protected:
  ConfigEditorDlgTest() : dir_("cfgdlg") {
    PortableServer::POA_ptr poa = test::RootPoa();
    id_ = poa->activate_object(&service_);
    CORBA::Object_var object = poa->id_to_reference(id_.in());
    mgr_ = Nim::ConfigMgr::_narrow(object.in());
    // Eight lines: the secured one goes to the secured list and stays out of the details. "Host"
    // and "host" differ only in case, which the find test depends on.
    service_.stored["LDAP"] = {"[Connection]", "Host=ldap.corp", "Port=389", "@Password=" + protocol::ScrambleText("pw"),
                               "[Mapping]", "host=mail", "[RIRuriz]", "Port=31500"};
    service_.stored["PBX"] = {"[Switch]", "Node=1"};
    DefineRights(rights_);
    // Collect fills a list of copies, so each changed entry has to be written back with SetAllowed
    // to take effect.
    std::deque<RightInfo> cfg;
    rights_.Collect("CFG", &cfg);
    for (RightInfo& right : cfg) {
      right.allowed = true;
      rights_.SetAllowed(right);
    }
  }
  // The servant is a member of the fixture, so it leaves the POA here, before the members are
  // destroyed and a call could reach a dead object.
  ~ConfigEditorDlgTest() override { test::RootPoa()->deactivate_object(id_.in()); }

  // Rights and key editor are handed over before InitDialog, so the controls are set up with them.
  // The dialog holds pointers into the fixture and has to be gone before it; a local variable in
  // the test body is.
  std::unique_ptr<CConfigEditorDlg> Open() {
    auto dlg = std::make_unique<CConfigEditorDlg>(mgr_.in(), prompt_, files_, nullptr, dir_.File("varnel.ini"));
    dlg->rights = &rights_;
    dlg->keyEditor = &key_;
    dlg->InitDialog();
    dlg->show();
    return dlg;
  }
  // Null when the id belongs to a control that is not a push button.
  static QPushButton* Button(CConfigEditorDlg& dlg, int id) { return qobject_cast<QPushButton*>(dlg.control(id)); }

  test::TempDir dir_;
  StoredConfigMgr service_;
  PortableServer::ObjectId_var id_;
  Nim::ConfigMgr_var mgr_;
  testing::RecordingPrompt prompt_;
  NoFiles files_;
  FixedKey key_;
  CSecurityRights rights_;
};

TEST_F(ConfigEditorDlgTest, EachConfigRightGovernsItsControlAndNothingElse) {
  const std::map<std::string, int> governed = {
      {"CFG.DEF.ADD", 1042}, {"CFG.DEF.DEL", 1043}, {"CFG.DETAILS.SAVE", 1055},
      {"CFG.IMPORT", 1103},  {"CFG.EXPORT", 1104},  {"CFG.OK", 1},
      {"CFG.SEC.ADD", 1174}, {"CFG.SEC.MOD", 1278}, {"CFG.SEC.DEL", 1175}};
  // Controls that no right governs; among them 2 closes the dialog, 1107 switches the class and
  // 1047 is the configuration list.
  const std::vector<int> free = {1107, 1108, 1047, 1054, 1098, 1097, 1099, 1181, 1277, 1282, 2};
  for (const auto& [allowed, allowedId] : governed) {
    // Defining the rights again in each round takes back the one granted in the round before, so
    // exactly one governed control may be enabled.
    DefineRights(rights_);
    rights_.SetAllowed(RightInfo{allowed, allowedId, true});
    auto dlg = Open();
    for (const auto& [name, id] : governed) EXPECT_EQ(dlg->control(id)->isEnabled(), id == allowedId) << allowed << " " << name;
    for (int id : free) EXPECT_TRUE(dlg->control(id)->isEnabled()) << allowed << " " << id;
    // Disabled even in the rounds that allow CFG.IMPORT or CFG.EXPORT: Open() hands the dialog no
    // migration ports.
    EXPECT_FALSE(dlg->control(1674)->isEnabled());
    EXPECT_FALSE(dlg->control(1028)->isEnabled());
  }
}

TEST_F(ConfigEditorDlgTest, FindSelectsWithoutCaseAndEnterInTheFindBoxRunsIt) {
  auto dlg = Open();
  QPlainTextEdit* details = dlg->detailsEdit();
  ASSERT_EQ(details->toPlainText(), "[Connection]\nHost=ldap.corp\nPort=389\n[Mapping]\nhost=mail\n[RIRuriz]\nPort=31500\n");
  dlg->findEdit()->setFocus();
  QTest::keyClicks(dlg->findEdit(), "host");
  QTest::keyClick(dlg->findEdit(), Qt::Key_Return);
  EXPECT_EQ(details->textCursor().selectedText(), "Host");
  // "[Connection]" has 12 characters and its line break is the thirteenth, so the next line starts
  // at 13.
  EXPECT_EQ(details->textCursor().selectionStart(), 13);
  QTest::mouseClick(Button(*dlg, 1099), Qt::LeftButton);
  // From 13, "Host=ldap.corp" takes 15 characters with its break, "Port=389" 9 and "[Mapping]" 10:
  // 13 + 15 + 9 + 10 = 47.
  EXPECT_EQ(details->textCursor().selectionStart(), 47);
  EXPECT_EQ(details->textCursor().selectedText(), "host");
  // After the last hit Find Again removes the selection.
  QTest::mouseClick(Button(*dlg, 1099), Qt::LeftButton);
  EXPECT_FALSE(details->textCursor().hasSelection());
  // With case on, Find skips "Host".
  qobject_cast<QCheckBox*>(dlg->control(1181))->setChecked(true);
  QTest::mouseClick(Button(*dlg, 1098), Qt::LeftButton);
  EXPECT_EQ(details->textCursor().selectionStart(), 47);
  // Moving the selection is not an edit, so searching must leave nothing to save.
  EXPECT_FALSE(dlg->model().modified);
  EXPECT_TRUE(service_.stored["LDAP"].size() == 8u);
}

TEST_F(ConfigEditorDlgTest, EnterInTheDetailsBreaksTheLineAndTheTextStaysWithinItsLimit) {
  auto dlg = Open();
  QPlainTextEdit* details = dlg->detailsEdit();
  details->setFocus();
  // The shown text ends with a line break, so what is typed at the end starts a line of its own.
  details->moveCursor(QTextCursor::End);
  QTest::keyClicks(details, "[New]");
  QTest::keyClick(details, Qt::Key_Return);
  QTest::keyClicks(details, "k=v");
  // Had Return reached a default button instead of the text, the dialog could have closed.
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_TRUE(dlg->model().modified);
  // Saving sorts the sections, so "[New]" typed last is stored before "[RIRuriz]", and the secured
  // line, which the details never showed, returns to the end of "[Connection]".
  QTest::mouseClick(Button(*dlg, 1055), Qt::LeftButton);
  // Save was pressed by its button, not by Enter.
  EXPECT_EQ(service_.stored["LDAP"], (Lines{"[Connection]", "Host=ldap.corp", "Port=389",
                                            "@Password=" + protocol::ScrambleText("pw"), "[Mapping]", "host=mail",
                                            "[New]", "k=v", "[RIRuriz]", "Port=31500"}));

  // An edit past the limit is refused whole: the text stays as it was.
  const QString before = details->toPlainText();
  details->setPlainText(QString(kMaxDetailsLength + 10, 'x'));
  EXPECT_EQ(details->toPlainText(), before);
}

// A stored configuration past the limit is shown whole; a key that would
// make it longer is refused without cutting it, and Save stores it whole.
TEST_F(ConfigEditorDlgTest, AConfigurationPastTheLimitIsNeverCut) {
  // The loop stops at 10000 lines, where 10000 * 40 reaches 400000. The header and key1 to key9999
  // with their line breaks come to 388860 characters.
  Lines big = {"[Big]"};
  while (big.size() * 40 < 400000) big.push_back("key" + std::to_string(big.size()) + "=" + std::string(30, 'v'));
  service_.stored["Big"] = big;
  auto dlg = Open();
  qobject_cast<QListWidget*>(dlg->control(1047))->setCurrentRow(0);  // "Big" sorts first
  ASSERT_EQ(dlg->model().currentName, "Big");
  QPlainTextEdit* details = dlg->detailsEdit();
  const QString shown = details->toPlainText();
  // Guards the premise: if the limit were raised above this text, the test would stop here instead
  // of passing without testing anything.
  ASSERT_GT(static_cast<size_t>(shown.size()), kMaxDetailsLength);
  EXPECT_FALSE(dlg->model().modified);

  details->setFocus();
  details->moveCursor(QTextCursor::End);
  QTest::keyClick(details, Qt::Key_X);
  EXPECT_EQ(details->toPlainText(), shown);
  EXPECT_FALSE(dlg->model().modified) << "a refused key changes nothing";
  // Nothing is modified, so whether or not this press sends anything, the stored lines have to
  // equal the ones put in.
  QTest::mouseClick(Button(*dlg, 1055), Qt::LeftButton);
  EXPECT_EQ(service_.stored["Big"], big);

  // Within its own length it can still be edited, and is saved whole: the
  // last line break goes, a letter takes its place.
  QTest::keyClick(details, Qt::Key_Backspace);
  // Backspace took the final line break and freed one character, so this letter brings the text
  // back to its former length, not beyond it, and becomes the end of the last value.
  QTest::keyClick(details, Qt::Key_Y);
  EXPECT_EQ(details->toPlainText().size(), shown.size());
  EXPECT_TRUE(dlg->model().modified);
  QTest::mouseClick(Button(*dlg, 1055), Qt::LeftButton);
  Lines expected = big;
  expected.back() += "y";
  EXPECT_EQ(service_.stored["Big"], expected);
}

TEST_F(ConfigEditorDlgTest, AddKeyThroughTheSecuredListAndTheScreenshot) {
  auto dlg = Open();
  QListWidget* secured = dlg->securedList();
  ASSERT_EQ(secured->count(), 2);
  // Row 0 is the header "[Connection]" and row 1 its "@Password" line. Adding needs a header
  // selected, and the new key goes directly below it.
  secured->setCurrentRow(0);
  QTest::mouseClick(Button(*dlg, 1174), Qt::LeftButton);
  ASSERT_EQ(secured->count(), 3);
  EXPECT_EQ(secured->item(1)->text().toStdString(), "@pw=" + protocol::ScrambleText("secret"));
  EXPECT_EQ(secured->currentRow(), 1);
  dlg->configList()->setCurrentRow(1);  // PBX: asks to save LDAP first
  // No answer is scripted for this box. The store at the end of the test shows that the prompt's
  // default counted as Yes.
  EXPECT_EQ(prompt_.asked.back().text, "Save Changes?");
  EXPECT_EQ(dlg->model().currentName, "PBX");
  QTest::mouseClick(Button(*dlg, 1), Qt::LeftButton);
  EXPECT_FALSE(dlg->isVisible());
  // The section's secured lines follow its plain ones: after the header, Host and Port, index 3 is
  // the new key and "@Password" has moved to 4.
  EXPECT_EQ(service_.stored["LDAP"][3], "@pw=" + protocol::ScrambleText("secret"));

  auto shown = Open();
  // Saving an image does not create missing folders, so the path is made first.
  QDir().mkpath(VARNEL_SCREENSHOTS);
  EXPECT_TRUE(shown->grab().save(QString(VARNEL_SCREENSHOTS) + "/config_editor_dlg.png"));
}

// The DSMs a migration finds running.
class ActiveDevices : public test::FakeDeviceMgr {
 public:
  Nim::DSInfoSeq* ListActiveDS() override {
    if (raise) throw CORBA::TRANSIENT();
    auto* list = new Nim::DSInfoSeq;
    list->length(static_cast<CORBA::ULong>(names.size()));
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      Nim::DSInfo& ds = (*list)[i];
      ds.dsmName = names[i].c_str();
      // The first device is reported as not running and the others as running, so a correct caller
      // skips the first.
      ds.state = i == 0 ? Nim::null : Nim::running;
      ds.host = ds.hostIP = ds.marker = ds.server = ds.hostLocation = "";
      ds.configurationID = ds.deviceName = ds.deviceLocation = "";
      // Booleans in an IDL struct have no initial value, so both are set before the struct is
      // sent.
      ds.attached = ds.autorun = false;
    }
    return list;
  }
  std::vector<std::string> names;
  bool raise = false;
};

// Migrate In stops every running DSM first; one that does not stop, or a
// list that cannot be had, ends it before anything is read or written.
TEST_F(ConfigEditorDlgTest, MigrateInStopsTheRunningDsmsFirstAndEndsWhenOneDoesNotStop) {
  ActiveDevices devices;
  devices.names = {"D0", "D1", "D2", "D3"};
  PortableServer::ObjectId_var id = test::RootPoa()->activate_object(&devices);
  CORBA::Object_var object = test::RootPoa()->id_to_reference(id.in());
  Nim::DeviceMgr_var deviceMgr = Nim::DeviceMgr::_narrow(object.in());
  std::vector<std::string> stopped;
  int databaseUses = 0;
  // Built by hand instead of through Open(), because the migration ports have to be in place
  // before InitDialog decides whether the migration button is enabled.
  auto dlg = std::make_unique<CConfigEditorDlg>(mgr_.in(), prompt_, files_, nullptr, dir_.File("varnel.ini"));
  dlg->rights = &rights_;
  dlg->migration.ports.root = dir_.path();
  dlg->migration.ports.prompt = &prompt_;
  // Counts its uses and gives no connection: an attempt to read or write the tables shows up in
  // the count and could not do anything.
  dlg->migration.ports.database = [&]() -> odbc::Connection* {
    ++databaseUses;
    return nullptr;
  };
  dlg->migration.deviceMgr = [&] { return deviceMgr.in(); };
  dlg->migration.stopDsm = [&](Nim::DSInfo& info) {
    stopped.emplace_back(info.dsmName.in());
    return stopped.back() != "D2";
  };
  dlg->InitDialog();
  EXPECT_TRUE(dlg->control(1674)->isEnabled());

  prompt_.answers = {PromptAnswer::kOk};
  dlg->OnMigrateIn();
  EXPECT_EQ(stopped, (std::vector<std::string>{"D1", "D2"})) << "D0 is not running; D3 is not tried";
  ASSERT_EQ(prompt_.asked.size(), 2u);
  EXPECT_EQ(prompt_.asked[0].text, "Load DSM Configuration Data from: " + dir_.path() +
                                       "/extract/ ?\n    **ALL ACTIVE DSMs WILL BE SHUTDOWN FIRST...");
  EXPECT_EQ(prompt_.asked[1].text,
            "D2  could not be shutdown. Please shutdown all DSMs before running Migrate In.");
  EXPECT_EQ(prompt_.asked[1].caption, "Warning!");

  prompt_.asked.clear();
  // Now the list itself fails, so the question is followed by two boxes: the service's failure and
  // the refusal to go on.
  devices.raise = true;
  prompt_.answers = {PromptAnswer::kOk};
  dlg->OnMigrateIn();
  ASSERT_EQ(prompt_.asked.size(), 3u);
  EXPECT_EQ(prompt_.asked[1].text, kServiceNotReachedText);
  EXPECT_EQ(prompt_.asked[2].text, "Unable to verify / shutdown  active DSMs.");
  // The counter is not reset between the two runs, so this covers both.
  EXPECT_EQ(databaseUses, 0);

  // Cancel at the question: nothing is asked of the service.
  prompt_.asked.clear();
  stopped.clear();
  prompt_.answers = {PromptAnswer::kCancel};
  dlg->OnMigrateIn();
  EXPECT_EQ(prompt_.asked.size(), 1u);
  EXPECT_TRUE(stopped.empty());
  // The servant is a local object and has to leave the POA before the function ends and destroys
  // it.
  test::RootPoa()->deactivate_object(id.in());
}

// Without the save rights no route sends an edit: Cancel after "Yes", a
// switch of class, Done and the model's Save each store nothing and say
// why; without the import and export rights migration is refused on every
// route, the button and a direct call alike.
TEST_F(ConfigEditorDlgTest, WithoutTheSaveAndMigrationRightsNoRouteStoresAnything) {
  for (const char* refused : {"CFG.DETAILS.SAVE", "CFG.OK", "CFG.IMPORT", "CFG.EXPORT"})
    rights_.SetAllowed(RightInfo{refused, -1, false});
  const auto before = service_.stored;
  auto edit = [](CConfigEditorDlg& dlg) {
    dlg.detailsEdit()->moveCursor(QTextCursor::End);
    QTest::keyClicks(dlg.detailsEdit(), "Added=1");
    // A failed ASSERT leaves only this lambda, not the test that called it.
    ASSERT_TRUE(dlg.model().modified);
  };
  // Looks through all recorded boxes, since a refusal may come before or after a question such as
  // "Save Changes?".
  auto refusedBox = [this](const std::string& right) {
    for (const auto& asked : prompt_.asked)
      if (asked.text.find("(right " + right + ")") != std::string::npos) return true;
    return false;
  };

  auto cancelled = Open();
  edit(*cancelled);
  prompt_.answers = {PromptAnswer::kYes};
  QTest::mouseClick(Button(*cancelled, 2), Qt::LeftButton);
  EXPECT_FALSE(cancelled->isVisible()) << "Cancel closes, discarding";
  EXPECT_TRUE(refusedBox("CFG.DETAILS.SAVE"));
  EXPECT_EQ(service_.stored, before);

  // Cleared before each route; otherwise the refusal recorded for the previous one would satisfy
  // the check for the same right.
  prompt_.asked.clear();
  auto switched = Open();
  edit(*switched);
  QTest::mouseClick(switched->control(1107), Qt::LeftButton);
  // The switch still goes through: the edit is dropped, not kept pending under a class the
  // operator has left.
  EXPECT_EQ(switched->model().deviceClass, 0);
  EXPECT_FALSE(switched->model().HasPendingChanges());
  EXPECT_TRUE(refusedBox("CFG.DETAILS.SAVE"));
  EXPECT_EQ(service_.stored, before);

  prompt_.asked.clear();
  auto done = Open();
  edit(*done);
  EXPECT_FALSE(done->control(1)->isEnabled());
  done->accept();  // Enter, or any other route to Done
  EXPECT_TRUE(done->isVisible());
  EXPECT_TRUE(refusedBox("CFG.OK"));
  // Goes past the dialog altogether, so this refusal has to come from the model's own check.
  done->model().Save();
  EXPECT_TRUE(refusedBox("CFG.DETAILS.SAVE"));
  EXPECT_EQ(service_.stored, before);

  prompt_.asked.clear();
  int databaseUses = 0;
  int deviceUses = 0;
  auto migrating = std::make_unique<CConfigEditorDlg>(mgr_.in(), prompt_, files_, nullptr, dir_.File("varnel.ini"));
  migrating->rights = &rights_;
  migrating->migration.ports.root = dir_.path();
  migrating->migration.ports.prompt = &prompt_;
  migrating->migration.ports.database = [&]() -> odbc::Connection* {
    ++databaseUses;
    return nullptr;
  };
  migrating->migration.deviceMgr = [&] {
    ++deviceUses;
    return Nim::DeviceMgr::_nil();
  };
  migrating->InitDialog();
  EXPECT_FALSE(migrating->control(1674)->isEnabled());
  EXPECT_FALSE(migrating->control(1028)->isEnabled());
  // Would confirm the migration questions if they were asked. Only two boxes in the end means that
  // the right is checked before the question.
  prompt_.answers = {PromptAnswer::kOk, PromptAnswer::kOk};
  migrating->OnMigrateIn();
  migrating->OnMigrateOut();
  EXPECT_TRUE(refusedBox("CFG.IMPORT"));
  EXPECT_TRUE(refusedBox("CFG.EXPORT"));
  EXPECT_EQ(prompt_.asked.size(), 2u) << "nothing but the two refusals";
  EXPECT_EQ(databaseUses, 0);
  EXPECT_EQ(deviceUses, 0);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("extract")));
}

// Each editor command checks its own right where it runs, whatever route
// reached it: refused, it changes neither the cache nor the text.
TEST_F(ConfigEditorDlgTest, EachEditorCommandChecksItsRightWhereItRuns) {
  auto dlg = Open();
  CConfigEditorModel& model = dlg->model();
  NoNames namer;
  // Row 0 is a secured header and row 1 its key, so each row suits its command and only the
  // missing right can stop it. NoFiles makes Import and Export return false in any case; for those
  // two the refusal box is the proof.
  const std::vector<std::pair<const char*, std::function<void()>>> commands = {
      {"CFG.DEF.ADD", [&] { model.AddConfiguration(namer); }},
      {"CFG.DEF.DEL", [&] { model.DeleteConfiguration("PBX"); }},
      {"CFG.SEC.ADD", [&] { EXPECT_EQ(model.AddKey(0, key_), 0); }},
      {"CFG.SEC.MOD", [&] { EXPECT_EQ(model.ModifyKey(1, key_), 1); }},
      {"CFG.SEC.DEL", [&] { EXPECT_EQ(model.DeleteKey(1), 1); }},
      {"CFG.IMPORT", [&] { EXPECT_FALSE(model.Import(files_)); }},
      {"CFG.EXPORT", [&] { EXPECT_FALSE(model.Export(files_, false)); }}};
  for (const auto& [right, command] : commands) {
    SCOPED_TRACE(right);
    rights_.SetAllowed(RightInfo{right, -1, false});
    const std::string details = model.details;
    const std::vector<std::string> secured = model.secured;
    prompt_.asked.clear();
    command();
    // Exactly one box: a deletion, for example, must be refused before its confirming question.
    ASSERT_EQ(prompt_.asked.size(), 1u);
    EXPECT_EQ(prompt_.asked[0].text, RefusedText(right));
    EXPECT_EQ(model.details, details);
    EXPECT_EQ(model.secured, secured);
    EXPECT_EQ(model.ListedNames(), (std::vector<std::string>{"LDAP", "PBX"}));
    EXPECT_FALSE(model.HasPendingChanges());
    // Given back, so that each round lacks just the one right it names.
    rights_.SetAllowed(RightInfo{right, -1, true});
  }
}

}  // namespace
}  // namespace nim::varnel

int main(int argc, char** argv) {
  // Qt reads the platform when the application object is made, so this has to come first. A value
  // already in the environment is kept, which lets the tests run on a real display.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  // Declared before the application, so it is destroyed after it.
  const nim::test::ScopedRuntimeDir runtime;
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
