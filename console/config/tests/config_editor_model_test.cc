/*
 * Tests the configuration editor's text functions, then its model without a window, over a CORBA
 * servant that keeps configurations by class and name and logs the calls it gets. A test fills
 * service_, calls Open() to build a model and load the list, edits through Type() or the model's
 * commands, and compares the call log, the stored lines and the recorded boxes. Scripted classes
 * answer for the key editor, the namer and the file chooser. Open() replaces the model, so a
 * reference from an earlier Open() must not be used after the next one.
 */
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

#include "config_editor_model.h"
#include "exception_id.h"
#include "protocol/text_scrambler.h"
#include "recording_prompt.h"
#include "settings.h"
#include "support/admin_fakes.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace nim::varnel {
namespace {

using protocol::ScrambleText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

TEST(ConfigTextTest, SplitLinesTakesEveryLineEndAndDropsEmptyLines) {
  EXPECT_EQ(SplitLines("\r\n\r\n[A]\r\nx=1\r\n\r\ny=2"), (Lines{"[A]", "x=1", "y=2"}));
  // A lone carriage return or line feed ends a line without eating a character.
  EXPECT_EQ(SplitLines("a\rb\nc\r\n"), (Lines{"a", "b", "c"}));
  EXPECT_TRUE(SplitLines("").empty());
}

TEST(ConfigTextTest, GroupBySectionSortsMergesAndDrops) {
  // "top=1" comes before any header and goes under an empty one, which sorts first. The two "[B]"
  // sections become one with their lines in the order met, and "[Empty]" goes because it has no
  // lines.
  EXPECT_EQ(GroupBySection({"top=1", "[B]", "x=1", "[A]", "y=2", "[Empty]", "[B]", "z=3", "[AB]", "w=4"}),
            (Lines{"", "top=1", "[AB]", "w=4", "[A]", "y=2", "[B]", "x=1", "z=3"}));  // "B" sorts before "]"
}

TEST(ConfigTextTest, DisplayKeepsSecuredLinesApartUnderTheirSections) {
  const std::string k = "@k=" + ScrambleText("v");
  ShownConfiguration shown = SplitForDisplay({"[B]", "x=1", "[A]", "y=2", k});
  // The secured line appears only in the other list, where its header is repeated so that the
  // section it belongs to is still known.
  EXPECT_EQ(shown.details, "[A]\r\ny=2\r\n[B]\r\nx=1\r\n");
  EXPECT_EQ(shown.secured, (Lines{"[A]", k}));

  shown = SplitForDisplay({"top=1", "@early=00", "[A]", "a=1"});
  // The empty header of the early lines is shown as an empty first line. The early secured line
  // gets no header, and "[A]" is missing from the secured list because it holds no secured line.
  EXPECT_EQ(shown.details, "\r\ntop=1\r\n[A]\r\na=1\r\n");
  EXPECT_EQ(shown.secured, (Lines{"@early=00"}));
}

TEST(ConfigTextTest, CommittedTextScramblesTypedKeysAndKeepsEarlySecuredLinesFirst) {
  // Only a line that starts with "@" and holds "=" has a value to scramble, so "x=1" and
  // "@novalue" pass through as they are.
  Lines details = {"[B]", "@pw=secret", "x=1", "@novalue"};
  ScrambleTypedKeys(&details);
  EXPECT_EQ(details[1], "@pw=" + ScrambleText("secret"));
  EXPECT_EQ(details[3], "@novalue");
  // A secured line before any header stays there, not in the last section.
  EXPECT_EQ(MergeSecuredKeys({"[A]", "a=1", "[Z]", "z=1"}, {"@early=00", "[A]", "@k=11"}),
            (Lines{"", "@early=00", "[A]", "a=1", "@k=11", "[Z]", "z=1"}));
}

TEST(ConfigTextTest, ImportedTextListsSecuredLinesUnderTheirSectionAndScramblesClearOnes) {
  const std::string scrambled = ScrambleText("pw");
  // "@first" comes before any header and is listed under "[Default]", while "plain" stays at the
  // top of the details. Values already in scrambled form are kept; scrambling them again would
  // change the secret.
  ShownConfiguration imported =
      BuildImportedText({"@first=" + scrambled, "plain", "[S]", "a=1", "@pw=secret", "@x=" + scrambled});
  EXPECT_EQ(imported.details, "plain\r\n[S]\r\na=1");
  EXPECT_EQ(imported.secured, (Lines{"[Default]", "@first=" + scrambled, "[S]", "@pw=" + ScrambleText("secret"),
                                     "@x=" + scrambled}));
  // The scrambled form is an even number of hexadecimal digits in either case, none included.
  // "abc" has three digits; "secret" and "zz" have even lengths but hold other letters.
  for (const auto& [value, form] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"0a1B", true}, {"abc", false}, {"secret", false}, {"zz", false}}) {
    EXPECT_EQ(IsScrambledForm(value), form) << value;
  }
}

TEST(ConfigTextTest, FindWithAndWithoutCase) {
  // "Host" starts at 2 and "host" at 7. The text is 11 characters long, so a search from 11 finds
  // nothing, and an empty pattern finds nothing either.
  EXPECT_EQ(FindText("a Host host", "host", 0, false), 2);
  EXPECT_EQ(FindText("a Host host", "host", 0, true), 7);
  EXPECT_EQ(FindText("a Host host", "host", 3, false), 7);
  EXPECT_EQ(FindText("a Host host", "host", 11, false), -1);
  EXPECT_EQ(FindText("abc", "", 0, false), -1);
}

// A configuration manager over a map, recording what it is asked.
class RecordingConfigMgr : public test::FakeConfigMgr {
 public:
  Nim::SeqStr* ListConfigurations(Nim::DeviceClass dc) override {
    // Logged before the fault is raised, so a failed request still counts as a call.
    calls.push_back("List " + std::to_string(dc));
    if (listFault) test::RaiseFault(test::FakeFault::kTransient);
    Lines names;
    for (const auto& [key, lines] : stored)
      if (key.first == dc) names.push_back(key.second);
    // The service's order, which the editor sorts.
    std::reverse(names.begin(), names.end());
    return Seq(names);
  }
  Nim::SeqStr* GetConfiguration(const char* name, Nim::DeviceClass dc) override {
    calls.push_back(std::string("Get ") + name);
    if (getFault) test::RaiseFault(test::FakeFault::kCommFailure);
    return Seq(stored[{dc, name}]);
  }
  Nim::SeqStr* GetConfigurationExp(const char* name, Nim::DeviceClass dc) override {
    calls.push_back(std::string("GetExp ") + name);
    Lines lines = stored[{dc, name}];
    // A line that only this call adds, so a test can tell which of the two reads supplied an
    // exported file.
    lines.push_back("expanded=1");
    return Seq(lines);
  }
  CORBA::Boolean SetConfiguration(const char* name, Nim::DeviceClass dc, const Nim::SeqStr& seq) override {
    Lines lines;
    for (CORBA::ULong i = 0; i < seq.length(); ++i) lines.emplace_back(seq[i].in());
    // The call and its lines are joined with "|", as in "Set A|[A]|a=1", so one string shows
    // content and order. A store without lines is logged as the bare "Set Empty".
    std::string call = std::string("Set ") + name;
    for (const std::string& line : lines) call += "|" + line;
    calls.push_back(call);
    // Scripted answers are used up one for each store, first to last. A false refuses the store
    // and leaves the map alone; with none left, stores are accepted.
    if (!setAnswers.empty()) {
      const bool answer = setAnswers.front();
      setAnswers.erase(setAnswers.begin());
      if (!answer) return false;
    }
    // A configuration stored without lines ceases to exist here, so it is not in the next listing.
    if (lines.empty()) {
      stored.erase({dc, name});
    } else {
      stored[{dc, name}] = lines;
    }
    return true;
  }
  CORBA::Boolean DeleteConfiguration(const char* name, Nim::DeviceClass dc) override {
    calls.push_back(std::string("Delete ") + name);
    // The count goes down before the fault is raised, so 1 fails a single deletion and lets the
    // next through.
    if (deleteFaults > 0) {
      --deleteFaults;
      test::RaiseFault(test::FakeFault::kTransient);
    }
    stored.erase({dc, name});
    return true;
  }
  // Allocated for the receiver, which frees it, as CORBA requires of a returned sequence. The
  // length is set first because elements can be assigned only within it.
  static Nim::SeqStr* Seq(const Lines& lines) {
    auto* seq = new Nim::SeqStr;
    seq->length(static_cast<CORBA::ULong>(lines.size()));
    for (size_t i = 0; i < lines.size(); ++i) (*seq)[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
    return seq;
  }
  // Stores and deletions in the order they were sent, without the reads, so a test can check that
  // a deletion went ahead of a store.
  Lines Sets() const {
    Lines sets;
    for (const std::string& c : calls)
      if (c.rfind("Set ", 0) == 0 || c.rfind("Delete ", 0) == 0) sets.push_back(c);
    return sets;
  }

  // Creates an empty entry when there is none, so it serves both for filling the map and for
  // reading it.
  Lines& At(int dc, const std::string& name) { return stored[{dc, name}]; }
  std::map<std::pair<int, std::string>, Lines> stored;
  Lines calls;
  std::vector<bool> setAnswers;
  int deleteFaults = 0;
  bool listFault = false;
  bool getFault = false;
};

// Confirms with the scripted key and value, or acts as Cancel when ok is false. Each request is
// recorded as it came, before the answer is written into it.
class ScriptedKeyEditor : public SecureKeyEditor {
 public:
  bool Run(SecureKeyRequest& request) override {
    requests.push_back(request);
    if (!ok) return false;
    // A modification keeps the key it came with, whatever the script holds.
    if (!request.modify) request.key = key;
    request.value = value;
    return true;
  }
  bool ok = true;
  std::string key = "pw";
  std::string value = "secret";
  std::vector<SecureKeyRequest> requests;
};

// Records the names it was told are in use and answers with the scripted one. An empty name stands
// for Cancel.
class ScriptedNamer : public NewConfigNamer {
 public:
  bool Ask(const Lines& inUse, std::string* answer) override {
    asked = inUse;
    *answer = name;
    return !name.empty();
  }
  std::string name;
  Lines asked;
};

// Answers open and save alike with the scripted path and keeps the path that was proposed. An
// empty path stands for Cancel.
class ScriptedChooser : public FileChooser {
 public:
  bool ChooseOpen(const std::string&, std::string* p) override { return Choose(p); }
  bool ChooseSave(const std::string&, std::string* p) override { return Choose(p); }
  bool ChooseFolder(const std::string&, std::string*) override { return false; }
  bool Choose(std::string* p) {
    offered.push_back(*p);
    if (path.empty()) return false;
    *p = path;
    return true;
  }
  std::string path;
  Lines offered;
};

class ConfigEditorModelTest : public ::testing::Test {
 protected:
  ConfigEditorModelTest() : dir_("cfged") {
    PortableServer::POA_ptr poa = test::RootPoa();
    id_ = poa->activate_object(&service_);
    CORBA::Object_var object = poa->id_to_reference(id_.in());
    mgr_ = Nim::ConfigMgr::_narrow(object.in());
  }
  // Takes the servant out of the POA while it still exists; the members are destroyed only after
  // this body.
  ~ConfigEditorModelTest() override { test::RootPoa()->deactivate_object(id_.in()); }

  // The class is set before loading because the list is asked for by class. The model lives in
  // model_, so the reference returned is valid until the next Open().
  CConfigEditorModel& Open(int deviceClass = 1) {
    model_ = std::make_unique<CConfigEditorModel>(mgr_.in(), prompt_, dir_.File("varnel.ini"));
    model_->deviceClass = deviceClass;
    model_->LoadConfigurationList();
    return *model_;
  }
  // What the operator types: the details as the edit gives them back.
  static void Type(CConfigEditorModel& m, const std::string& text) {
    m.details = text;
    m.modified = true;
  }
  // The texts of all boxes so far, in order. Answering does not clear them, so they add up over a
  // test.
  Lines Texts() const {
    Lines texts;
    for (const auto& a : prompt_.asked) texts.push_back(a.text);
    return texts;
  }

  test::TempDir dir_;
  RecordingConfigMgr service_;
  PortableServer::ObjectId_var id_;
  Nim::ConfigMgr_var mgr_;
  testing::RecordingPrompt prompt_;
  std::unique_ptr<CConfigEditorModel> model_;
};

TEST_F(ConfigEditorModelTest, ListsSortedAndReadsEachConfigurationOnceLazily) {
  service_.At(1, "B") = {"[S]", "b=1"};
  service_.At(1, "A") = {"[B]", "x=1", "[A]", "y=2", "@k=" + ScrambleText("v")};
  service_.At(0, "Engine") = {"[E]", "e=1"};
  CConfigEditorModel& m = Open();
  EXPECT_EQ(m.ListedNames(), (Lines{"A", "B"}));
  EXPECT_EQ(m.currentName, "A");
  EXPECT_EQ(m.details, "[A]\r\ny=2\r\n[B]\r\nx=1\r\n");
  EXPECT_EQ(m.secured, (Lines{"[A]", "@k=" + ScrambleText("v")}));
  m.SelectConfiguration("B");
  m.SelectConfiguration("A");
  // "B" is read only when it is selected, and going back to "A" reads nothing, because a text once
  // read is kept. "Engine" belongs to class 0 and is not listed.
  EXPECT_EQ(service_.calls, (Lines{"List 1", "Get A", "Get B"}));
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(ConfigEditorModelTest, ListingAndReadingFailuresAreReported) {
  service_.listFault = true;
  Open();
  EXPECT_EQ(Texts(), (Lines{std::string("CORBA error:  ") + kServiceNotReachedText}));
  service_.listFault = false;
  service_.getFault = true;
  service_.At(1, "A") = {"[A]", "a=1"};
  CConfigEditorModel& m = Open();
  EXPECT_EQ(prompt_.asked.back().text, "CORBA error:  the service stopped");
  EXPECT_EQ(prompt_.asked.back().caption, "Error!");
  // Only reading the text failed, so the name stays in the list with empty details.
  EXPECT_EQ(m.ListedNames(), Lines{"A"});
  EXPECT_EQ(m.details, "");
}

// After a failed load the list is not what the service stores: the editor
// says so, a new name is asked of the service at the Add, and nothing typed
// over a text it could not read is kept.
TEST_F(ConfigEditorModelTest, AfterAFailedLoadNothingStoredIsReplaced) {
  service_.At(1, "BARSE") = {"[x]", "y=1"};
  service_.listFault = true;
  CConfigEditorModel& m = Open();
  EXPECT_TRUE(m.ListedNames().empty());
  EXPECT_EQ(m.loadFailure, kServiceNotReachedText);
  EXPECT_THAT(m.LoadNote(), HasSubstr("Not loaded: the list shows none of the stored configurations"));
  ScriptedNamer namer;
  namer.name = "BARSE";
  struct Case {
    bool listFault;
    std::string said;
  };
  // In the first round the service is still down and the name cannot be checked; in the second it
  // answers and the name turns out to be taken. Neither may add anything.
  for (const Case& c : std::vector<Case>{
           {true, std::string("The stored configurations could not be read, so the name \"BARSE\" could not be "
                              "checked: nothing is added.\n") +
                      kServiceNotReachedText},
           {false, "A configuration named \"BARSE\" is stored already: nothing is added."},
       }) {
    service_.listFault = c.listFault;
    m.AddConfiguration(namer);
    EXPECT_EQ(prompt_.asked.back().text, c.said);
    EXPECT_TRUE(m.ListedNames().empty());
    // No configuration is current, so this text belongs to none and the Save has nothing to send.
    Type(m, "[new]\r\nz=2\r\n");
    m.Save();
    EXPECT_TRUE(service_.Sets().empty());
  }
  EXPECT_EQ(service_.At(1, "BARSE"), (Lines{"[x]", "y=1"}));

  // A name the service does not store is added and saved.
  namer.name = "Fresh";
  m.AddConfiguration(namer);
  // The check looks up just the new name: the list does not fill with what the service holds, so
  // "BARSE" is still missing.
  EXPECT_EQ(m.ListedNames(), Lines{"Fresh"});
  Type(m, "[f]\r\nf=1\r\n");
  m.Save();
  EXPECT_EQ(service_.Sets(), Lines{"Set Fresh|[f]|f=1"});

  // A configuration whose text could not be read: what is typed over it is
  // refused, the stored text stays.
  service_.calls.clear();
  service_.getFault = true;
  CConfigEditorModel& unread = Open();
  // The list loads this time and "BARSE" sorts before "Fresh", so it is the current one and its
  // read is the one that fails.
  ASSERT_EQ(unread.currentName, "BARSE");
  EXPECT_TRUE(unread.loadFailure.empty());
  EXPECT_THAT(unread.LoadNote(), HasSubstr("Not loaded: the configuration \"BARSE\" could not be read"));
  Type(unread, "[new]\r\nz=2\r\n");
  unread.Save();
  EXPECT_THAT(prompt_.asked.back().text, HasSubstr("\"BARSE\" was not loaded: the changes to it are not kept"));
  EXPECT_TRUE(service_.Sets().empty());
  EXPECT_EQ(service_.At(1, "BARSE"), (Lines{"[x]", "y=1"}));
  // Read once the service answers: the note goes.
  service_.getFault = false;
  // Leaving and coming back makes the model ask again: a failed read is not kept as an empty text.
  // "BARSE" then shows its stored lines.
  unread.SelectConfiguration("Fresh");
  unread.SelectConfiguration("BARSE");
  EXPECT_EQ(unread.details, "[x]\r\ny=1\r\n");
  EXPECT_EQ(unread.LoadNote(), "");
}

// A name free at the Add that another client stores before the Save: the
// Save asks the service again and replaces nothing; the entry stays marked,
// saved once the name is free again. A name it cannot check is not saved.
TEST_F(ConfigEditorModelTest, TheSaveOfAnAddedNameReplacesNoConfigurationStoredSince) {
  CConfigEditorModel& m = Open();
  ScriptedNamer namer;
  namer.name = "RACE";
  m.AddConfiguration(namer);
  ASSERT_EQ(m.ListedNames(), Lines{"RACE"});
  Type(m, "[mine]\r\nm=1\r\n");
  // Written straight into the map, as another client's store would be. The model was told that the
  // name was free and has no notice of this.
  service_.At(1, "RACE") = {"[theirs]", "t=1"};
  m.Save();
  EXPECT_TRUE(service_.Sets().empty());
  EXPECT_EQ(service_.At(1, "RACE"), (Lines{"[theirs]", "t=1"}));
  EXPECT_EQ(prompt_.asked.back().text,
            "A configuration named \"RACE\" was stored by another client since it was added here: it is not "
            "replaced, and the text added here is not saved.");
  // The refused text stays pending, which is what lets a later Save send it without its being
  // typed again.
  EXPECT_TRUE(m.HasPendingChanges());

  // When the check itself fails the name counts as not free, since storing blindly could replace
  // the other client's lines.
  service_.listFault = true;
  m.Save();
  EXPECT_THAT(prompt_.asked.back().text, HasSubstr("the new name \"RACE\" could not be checked again"));
  EXPECT_TRUE(service_.Sets().empty());

  // Free again (the other client deleted it): saved, and no longer asked.
  service_.listFault = false;
  service_.stored.erase({1, "RACE"});
  m.Save();
  // The log holds a single store for the whole test, so the two earlier saves sent nothing, and it
  // carries the text typed at the start.
  EXPECT_EQ(service_.Sets(), Lines{"Set RACE|[mine]|m=1"});
  EXPECT_FALSE(m.HasPendingChanges());
}

TEST_F(ConfigEditorModelTest, ATypedSecretIsStoredScrambledAndShownOnlyInTheSecuredList) {
  service_.At(1, "A") = {"[A]", "a=1"};
  CConfigEditorModel& m = Open();
  // The typed text has "[X]" twice, an empty section and a clear secret. Saving merges, sorts and
  // drops as for display and scrambles the secret before the text leaves the model.
  Type(m, "[X]\r\nx=1\r\n[A]\r\na=1\r\n@pw=secret\r\n[X]\r\ny=2\r\n[Empty]\r\n");
  m.Save();
  const std::string pw = "@pw=" + ScrambleText("secret");
  EXPECT_EQ(service_.Sets(), (Lines{"Set A|[A]|a=1|" + pw + "|[X]|x=1|y=2"}));
  // Looks at the reads as well as the stores: the clear secret must not be in any request.
  for (const std::string& call : service_.calls) EXPECT_THAT(call, ::testing::Not(HasSubstr("secret")));

  CConfigEditorModel& again = Open();
  EXPECT_EQ(again.details, "[A]\r\na=1\r\n[X]\r\nx=1\r\ny=2\r\n");
  EXPECT_EQ(again.secured, (Lines{"[A]", pw}));
}

TEST_F(ConfigEditorModelTest, SecuredKeyCommands) {
  service_.At(1, "A") = {"[A]", "a=1"};
  CConfigEditorModel& m = Open();
  ScriptedKeyEditor editor;
  // No secured lines yet.
  EXPECT_EQ(m.AddKey(-1, editor), -1);
  EXPECT_EQ(prompt_.asked.back().text, "No secured sections, create item in the edit window.");

  // The rows are 0 "[A]", 1 "@old", 2 "[B]" and 3 "@b". The tables and calls below use these
  // positions.
  service_.At(1, "A") = {"[A]", "a=1", "@old=" + ScrambleText("o"), "[B]", "@b=" + ScrambleText("b")};
  CConfigEditorModel& k = Open();
  ASSERT_EQ(k.secured, (Lines{"[A]", "@old=" + ScrambleText("o"), "[B]", "@b=" + ScrambleText("b")}));
  struct Refusal {
    int selected;
    const char* command;
    const char* text;
  };
  // Adding needs a header selected, modifying and deleting need a key. So row 1 is wrong for add,
  // rows 0 and 2 are wrong for the others, and -1, no selection, is wrong for each.
  for (const Refusal& r : std::vector<Refusal>{
           {-1, "add", "Please select a [Section] to add the key."},
           {1, "add", "Please select a [Section] to add the key."},
           {-1, "modify", "Please select a secured configuration item."},
           {0, "modify", "Please select a secured configuration Key."},
           {-1, "delete", "Please select a secured configuration item."},
           {2, "delete", "Please select a secured configuration Key."},
       }) {
    const std::string command = r.command;
    if (command == "add") k.AddKey(r.selected, editor);
    if (command == "modify") k.ModifyKey(r.selected, editor);
    if (command == "delete") k.DeleteKey(r.selected);
    EXPECT_EQ(prompt_.asked.back().text, r.text) << r.command << " " << r.selected;
    EXPECT_EQ(prompt_.asked.back().caption, "Error!");
  }
  // The refusals come before the key editor opens, so the operator is not asked for a secret that
  // would then be thrown away.
  EXPECT_TRUE(editor.requests.empty());
  EXPECT_FALSE(k.modified);

  // Added right after the header; "@pw" gets no second "@".
  EXPECT_EQ(k.AddKey(2, editor), 3);
  editor.key = "@at";
  // An empty value is allowed and its scrambled form is empty too, which gives "@at=".
  editor.value = "";
  EXPECT_EQ(k.AddKey(0, editor), 1);
  EXPECT_EQ(editor.requests[0].section, "[B]");
  EXPECT_FALSE(editor.requests[0].modify);
  // The key added under row 2 went to 3, and the one added under row 0 then moved it to 4. "@old"
  // is now at 2 and "@b" at 5.
  EXPECT_EQ(k.secured, (Lines{"[A]", "@at=", "@old=" + ScrambleText("o"), "[B]", "@pw=" + ScrambleText("secret"),
                              "@b=" + ScrambleText("b")}));
  EXPECT_TRUE(k.modified);

  // Modify keeps the key and its place and names the section above.
  editor.value = "new";
  // The script still holds "@at" as its key, so the unchanged "@old" shows that a modification
  // does not take the key from the answer.
  EXPECT_EQ(k.ModifyKey(2, editor), 2);
  EXPECT_EQ(editor.requests.back().key, "@old");
  EXPECT_EQ(editor.requests.back().section, "[A]");
  EXPECT_TRUE(editor.requests.back().modify);
  EXPECT_EQ(k.secured[2], "@old=" + ScrambleText("new"));

  // Delete asks first; Cancel keeps the line.
  prompt_.answers = {PromptAnswer::kCancel};
  k.DeleteKey(5);
  EXPECT_EQ(k.secured.size(), 6u);
  EXPECT_EQ(prompt_.asked.back().text, "Delete selected key?");
  // The scripted Cancel is used up, so the prompt's default answer applies and the line goes.
  k.DeleteKey(5);
  k.Save();
  EXPECT_EQ(service_.At(1, "A"), (Lines{"[A]", "a=1", "@at=", "@old=" + ScrambleText("new"), "[B]",
                                              "@pw=" + ScrambleText("secret")}));

  // Put in directly, because the commands would not make a line without "=". Such a line cannot be
  // split into key and value, so it is refused.
  k.secured.push_back("@broken");
  k.ModifyKey(static_cast<int>(k.secured.size()) - 1, editor);
  EXPECT_EQ(prompt_.asked.back().text, "Malformed configuration Key!");
  // Cancel in the key editor changes nothing.
  editor.ok = false;
  const Lines before = k.secured;
  k.AddKey(0, editor);
  k.ModifyKey(1, editor);
  EXPECT_EQ(k.secured, before);
}

// What the Secure Key Editor hands back is checked again where the line is
// made: a key that would read back as another is never stored.
TEST_F(ConfigEditorModelTest, ASecuredKeyThatWouldReadBackAsAnotherIsRefused) {
  service_.At(1, "A") = {"[A]", "a=1", "@pw=" + ScrambleText("p")};
  CConfigEditorModel& m = Open();
  const Lines before = m.secured;
  ScriptedKeyEditor editor;
  struct Case {
    const char* key;
    const char* reason;
  };
  // Each key would damage its line when read back. "a=b" would become key "a" with a value
  // starting "b=", and a line break would make two lines of one. A lone "@" is only the mark of a
  // secured line, so it counts as no key.
  for (const Case& c : std::vector<Case>{{"", "Please enter a key."},
                                         {"@", "Please enter a key."},
                                         {"a=b", "A key cannot hold \"=\": the value would begin there."},
                                         {"[B]", "A key cannot hold \"[\" or \"]\"."},
                                         {"a\nb", "A key cannot hold a line break or another control character."}}) {
    editor.key = c.key;
    EXPECT_EQ(m.AddKey(0, editor), 0) << c.key;
    EXPECT_EQ(prompt_.asked.back().text, c.reason);
    EXPECT_EQ(prompt_.asked.back().caption, "Error!");
  }
  EXPECT_EQ(m.secured, before);
  EXPECT_FALSE(m.modified);
  editor.key = "ok";
  // The same editor and row now succeed, so the refusals above were due to the key alone.
  EXPECT_EQ(m.AddKey(0, editor), 1);
  EXPECT_EQ(m.secured[1], "@ok=" + ScrambleText("secret"));
}

TEST_F(ConfigEditorModelTest, SavingDeletesBeforeStoringAndRetriesWhatTheServiceRefused) {
  service_.At(1, "A") = {"[A]", "a=1"};
  service_.At(1, "B") = {"[B]", "b=1"};
  CConfigEditorModel& m = Open();
  ScriptedNamer namer;
  m.DeleteConfiguration("A");
  EXPECT_THAT(prompt_.asked.back().text, "\"Delete \"A?");
  // The deletion is only noted: the name leaves the list at once, but the service hears of it at
  // the Save.
  EXPECT_EQ(m.ListedNames(), Lines{"B"});
  namer.name = "A";
  m.AddConfiguration(namer);
  // The deleted name is not among those in use, so it may be given again before the deletion has
  // been sent.
  EXPECT_EQ(namer.asked, Lines{"B"});
  m.SelectConfiguration("A");
  Type(m, "[New]\r\nn=1\r\n");
  // Makes the first deletion fail. Storing the new "A" all the same would be harmful, because the
  // deletion sent again later would then remove it.
  service_.deleteFaults = 1;
  m.Save();
  // The deletion failed: the new A waits behind it.
  EXPECT_EQ(service_.Sets(), Lines{"Delete A"});
  EXPECT_EQ(prompt_.asked.back().text, "The Varnel server has rejected some changes!");
  m.Save();
  // The second Save repeats the failed deletion and, once that succeeds, sends the store that
  // waited for it.
  EXPECT_EQ(service_.Sets(), (Lines{"Delete A", "Delete A", "Set A|[New]|n=1"}));
  EXPECT_EQ(service_.At(1, "A"), (Lines{"[New]", "n=1"}));

  // A refused store is sent again by the next save, once.
  service_.setAnswers = {false};
  Type(m, "[New]\r\nn=2\r\n");
  m.Save();
  m.Save();
  m.Save();
  // Three calls from before, the refused store and its repetition make five. The third Save adds
  // none, because nothing is pending any more.
  EXPECT_EQ(service_.Sets().size(), 5u);
  EXPECT_EQ(service_.At(1, "A"), (Lines{"[New]", "n=2"}));
  EXPECT_FALSE(m.HasPendingChanges());
}

TEST_F(ConfigEditorModelTest, AnswersToSaveChanges) {
  service_.At(1, "A") = {"[A]", "a=1"};
  service_.At(1, "B") = {"[B]", "b=1"};
  {
    // Yes on switching from A to B, then Cancel: A is stored all the same.
    CConfigEditorModel& m = Open();
    Type(m, "[A]\r\na=2\r\n");
    m.SelectConfiguration("B");
    EXPECT_EQ(prompt_.asked.back().text, "Save Changes?");
    EXPECT_EQ(prompt_.asked.back().caption, "Changes Detected");
    // Yes on a switch only keeps the text in the model; nothing is sent until the editor saves or
    // closes.
    EXPECT_TRUE(service_.Sets().empty());
    m.Cancel();
    EXPECT_EQ(service_.Sets(), Lines{"Set A|[A]|a=2"});
  }
  {
    // No drops the edit; Cancel has nothing left to ask.
    service_.calls.clear();
    CConfigEditorModel& m = Open();
    Type(m, "[A]\r\na=3\r\n");
    prompt_.answers = {PromptAnswer::kNo};
    const size_t asked = prompt_.asked.size();
    m.SelectConfiguration("B");
    m.Cancel();
    // One question more, the one at the switch. An edit that was dropped leaves Cancel nothing to
    // ask about.
    EXPECT_EQ(prompt_.asked.size(), asked + 1);
    EXPECT_TRUE(service_.Sets().empty());
  }
  {
    // Changing the class saves under the old class and lists the new.
    service_.At(0, "Engine") = {"[E]", "e=1"};
    service_.calls.clear();
    CConfigEditorModel& m = Open();
    Type(m, "[A]\r\na=4\r\n");
    m.ChangeClass(0);
    EXPECT_EQ(service_.At(1, "A"), (Lines{"[A]", "a=4"}));
    EXPECT_EQ(m.ListedNames(), Lines{"Engine"});
    EXPECT_EQ(m.deviceClass, 0);
  }
  {
    // A refused save keeps the editor where it is: the class is not
    // changed, Done and Cancel answer false, and the edit is still sent later.
    CConfigEditorModel& m = Open();
    Type(m, "[A]\r\na=5\r\n");
    // One refusal each for the class change, Done and Cancel. The script is then empty, so the
    // second Done gets its store accepted.
    service_.setAnswers = {false, false, false};
    m.ChangeClass(0);
    EXPECT_EQ(m.deviceClass, 1);
    EXPECT_EQ(m.ListedNames(), (Lines{"A", "B"}));
    EXPECT_FALSE(m.Done());
    EXPECT_FALSE(m.Cancel());
    EXPECT_TRUE(m.Done());
    EXPECT_EQ(service_.At(1, "A"), (Lines{"[A]", "a=5"}));
    EXPECT_TRUE(m.Cancel());
  }
}

TEST_F(ConfigEditorModelTest, AConfigurationSavedWithoutLinesIsNotListedNextTime) {
  service_.At(1, "A") = {"[A]", "a=1"};
  CConfigEditorModel& m = Open();
  ScriptedNamer namer;
  namer.name = "Empty";
  m.AddConfiguration(namer);
  // The editor lists the new configuration although it has no lines yet; only the service drops it
  // when it is stored empty.
  EXPECT_EQ(m.ListedNames(), (Lines{"A", "Empty"}));
  m.Done();
  EXPECT_EQ(service_.Sets(), Lines{"Set Empty"});
  EXPECT_EQ(Open().ListedNames(), Lines{"A"});
  // The namer's Cancel adds nothing.
  namer.name.clear();
  // Reached through model_, because the Open() above has replaced the model that m refers to.
  model_->AddConfiguration(namer);
  EXPECT_EQ(model_->ListedNames(), Lines{"A"});
}

TEST_F(ConfigEditorModelTest, ExportThenImportIntoAnotherGivesTheSameRows) {
  const std::string pw = "@pw=" + ScrambleText("secret");
  service_.At(1, "A") = {"[A]", "a=1", pw, "[B]", "b=2"};
  service_.At(1, "B") = {"[Old]", "o=1"};
  CConfigEditorModel& m = Open();
  ScriptedChooser chooser;
  chooser.path = dir_.File("out/a.ini");
  // Export does not create missing folders, so this one has to exist beforehand.
  std::filesystem::create_directories(dir_.File("out"));
  ASSERT_TRUE(m.Export(chooser, false));
  // The secured line is written under its section in scrambled form, so the file does not hold the
  // clear secret.
  EXPECT_EQ(test::ReadFile(chooser.path), "[A]\r\na=1\r\n" + pw + "\r\n[B]\r\nb=2\r\n");
  EXPECT_EQ(ReadSetting(dir_.File("varnel.ini"), "porting", "exp", "", 255), dir_.File("out") + "/*.ini");
  ScriptedChooser expanded;
  expanded.path = dir_.File("out/expanded.ini");
  ASSERT_TRUE(m.Export(expanded, true));
  EXPECT_THAT(test::ReadFile(expanded.path), HasSubstr("expanded=1"));

  m.SelectConfiguration("B");
  prompt_.answers = {PromptAnswer::kYes};
  ASSERT_TRUE(m.Import(chooser));
  EXPECT_EQ(prompt_.asked.back().text, "This will overwrite the current configuration!");
  EXPECT_EQ(ReadSetting(dir_.File("varnel.ini"), "porting", "imp", "", 255), dir_.File("out") + "/*.ini");
  // Import changes only the text in the editor, so the service gets it with this Save. Nothing of
  // "[Old]" remains: an import replaces and does not merge.
  m.Save();
  EXPECT_EQ(service_.At(1, "B"), (Lines{"[A]", "a=1", pw, "[B]", "b=2"}));
}

TEST_F(ConfigEditorModelTest, ImportRefusalsAndFileFailures) {
  service_.At(1, "A") = {"[A]", "a=1", "@k=00"};
  CConfigEditorModel& m = Open();
  ScriptedChooser chooser;
  const std::string file = dir_.File("in.ini");
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // imported. It has bare line feeds and no header.
  std::ofstream(file) << "@pw=secret\nplain=1\n";
  chooser.path = file;
  const std::string details = m.details;
  const Lines secured = m.secured;
  // No at the question, then Cancel in the chooser.
  prompt_.answers = {PromptAnswer::kNo};
  EXPECT_FALSE(m.Import(chooser));
  chooser.path.clear();
  prompt_.answers = {PromptAnswer::kYes};
  EXPECT_FALSE(m.Import(chooser));
  EXPECT_EQ(m.details, details);
  EXPECT_EQ(m.secured, secured);
  EXPECT_FALSE(m.modified);

  // Empty details ask nothing; a clear secret before any header goes to Default, scrambled.
  m.details.clear();
  const size_t asked = prompt_.asked.size();
  chooser.path = file;
  ASSERT_TRUE(m.Import(chooser));
  EXPECT_EQ(prompt_.asked.size(), asked);
  m.Save();
  // "@k=00" is gone, so the import replaced the secured list too. The empty header of "plain=1"
  // sorts before "[Default]".
  EXPECT_EQ(service_.At(1, "A"), (Lines{"", "plain=1", "[Default]", "@pw=" + ScrambleText("secret")}));

  chooser.path = dir_.File("missing/in.ini");
  m.details.clear();
  EXPECT_FALSE(m.Import(chooser));
  EXPECT_EQ(prompt_.asked.back().text, "Error opening file!");
  EXPECT_FALSE(m.Export(chooser, false));
  EXPECT_EQ(prompt_.asked.back().text, "Error opening file!");
  // A device is not replaced by a file.
  chooser.path = "/dev/full";
  // This device can be opened but fails each write for lack of space. The text about opening, not
  // writing, shows that it is turned down before a byte is sent.
  EXPECT_FALSE(m.Export(chooser, false));
  EXPECT_EQ(prompt_.asked.back().text, "Error opening file!");
}

// An export that cannot be written whole (here a file-size limit stands in
// for a full disk) leaves the file it was to replace as it was.
TEST_F(ConfigEditorModelTest, AnExportThatFailsPartWayLeavesThePreviousFileWhole) {
  Lines big = {"[A]"};
  // About 199000 bytes once written with line ends, far above the limit of 16 KiB set below, so
  // the write has to fail part way.
  for (int i = 0; i < 4000; ++i) big.push_back("key" + std::to_string(i) + "=" + std::string(40, 'v'));
  service_.At(1, "A") = big;
  CConfigEditorModel& m = Open();
  ScriptedChooser chooser;
  chooser.path = dir_.File("a.ini");
  std::ofstream(chooser.path, std::ios::binary) << "[Previous]\r\nkept=1\r\n";
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Only the soft limit is lowered. The hard one stays, so the process may raise the soft limit
  // again without special privileges.
  rlimit lowered = saved;
  lowered.rlim_cur = 16 * 1024;
  // Going over the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
  // write fail with an error that the export can report, so this has to come before the limit is
  // set.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lowered), 0);
  // The result is kept and checked only after the limit and the signal handler are restored: a
  // failing ASSERT here would leave the test with both still changed for the tests that follow.
  const bool exported = m.Export(chooser, false);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(exported);
  ASSERT_FALSE(prompt_.asked.empty());
  EXPECT_EQ(prompt_.asked.back().text, "Error writing file!");
  EXPECT_EQ(prompt_.asked.back().caption, "Error!");
  EXPECT_EQ(test::ReadFile(chooser.path), "[Previous]\r\nkept=1\r\n");
  // Counts the regular files in the folder. A temporary file left by the failed export would make
  // it three.
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 2u) << "only the export and varnel.ini: nothing left beside them";

  // The same export without the limit succeeds, so the failure came from the limit and has not
  // spoiled the model for another try.
  ASSERT_TRUE(m.Export(chooser, false));
  std::string whole;
  for (const std::string& line : big) whole += line + "\r\n";
  EXPECT_EQ(test::ReadFile(chooser.path), whole);
}

}  // namespace
}  // namespace nim::varnel
