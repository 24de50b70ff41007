#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <functional>

#include "entry_directory.h"
#include "ldap_doc.h"
#include "recording_prompter.h"
#include "support/child_process.h"
#include "text/ascii_case.h"

namespace nim::ombrin {
namespace {

using test::kAnnDn;
using test::kManagerDn;

// A document with in-memory controls, bound as the manager account.
class EntryFixture : public ::testing::Test {
 protected:
  // The server starts first because its port goes into the settings file. The document is left
  // unconnected: tests call Connect themselves, since some need another base and one builds a form
  // before connecting.
  void SetUp() override {
    slapd_ = test::StartEntryDirectory();
    doc_ = std::make_unique<CLDAPDoc>(prompter_, connector_, test::WriteEntrySettings(dir_, slapd_->port()));
    doc_->SetControls(&tree_, &list_);
    doc_->Start();
  }

  // Takes everything but the password and the base from the loaded settings; the password has to
  // be set here because the file never holds one. Messages are cleared at the end so that a test
  // sees only its own. The function must return void for ASSERT_TRUE to compile.
  void Connect(const std::string& base = "o=nimbrel") {
    SessionSettings session = doc_->session();
    session.password = test::kManagerPassword;
    session.base = base;
    ASSERT_TRUE(doc_->Connect(SessionForm(session))) << ::testing::PrintToString(prompter_.messages);
    prompter_.messages.clear();
  }

  // The entry's attributes as the server holds them; empty when it is absent.
  std::vector<LdapAttribute> Read(const std::string& dn) {
    std::vector<LdapEntry> entries;
    // The result code is not needed, as a failed search leaves entries empty. In LDAP an empty
    // attribute list asks for all user attributes.
    doc_->connection()->Search(dn, SearchScope::kBase, "(objectclass=*)", {}, false, &entries);
    return entries.empty() ? std::vector<LdapAttribute>() : entries.front().attributes;
  }
  // An LDAP entry has at least an objectClass, so an entry read without attributes is an absent
  // one.
  bool Exists(const std::string& dn) { return !Read(dn).empty(); }
  std::vector<std::string> Values(const std::string& dn, const std::string& name) {
    for (const LdapAttribute& a : Read(dn)) {
      // Attribute names are compared without regard to case, as LDAP treats them. An absent
      // attribute and an absent entry both end in the empty list below, so use Exists to tell them
      // apart.
      if (text::IEquals(a.name, name)) return a.values;
    }
    return {};
  }
  // Finds the first row with this name, or null. Further values of an attribute stand in the
  // following rows under an empty name and can't be reached this way. The pointer refers into
  // form.rows, so look it up again after a call that refills the form.
  static DetailRow* RowNamed(EntryForm& form, const std::string& name) {
    for (DetailRow& row : form.rows) {
      if (row.name == name) return &row;
    }
    return nullptr;
  }

  // doc_ is declared last, so it is destroyed before the prompter, connector and controls it was
  // given.
  std::unique_ptr<nim::test::Slapd> slapd_;
  nim::test::TempDir dir_{"ombrin-entry"};
  test::RecordingPrompter prompter_;
  LibLdapConnector connector_{2000};
  MemoryTreeControl tree_;
  MemoryListControl list_;
  std::unique_ptr<CLDAPDoc> doc_;
};

TEST_F(EntryFixture, ShowEntryListsRowsInServerOrderAndAppendsTheTypesMissingAttributes) {
  Connect();
  EntryForm form;
  // The DN is typed with a space after one comma, yet the caption must show it in the server's
  // spelling.
  doc_->ShowEntry("cn=Ann,ou=Lab, o=nimbrel", &form);
  EXPECT_TRUE(prompter_.messages.empty()) << ::testing::PrintToString(prompter_.messages);
  EXPECT_EQ(form.caption, "Detail( cn=Ann,ou=Lab,o=nimbrel )");
  // Rows that continue an attribute have an empty name, so skipping them leaves one name for each
  // attribute shown.
  std::vector<std::string> named;
  for (const DetailRow& row : form.rows) {
    if (!row.name.empty()) named.push_back(row.name);
  }
  // The definition lists sn, cn, uid, mail, telephoneNumber, title: the two
  // the entry lacks are appended, uid is not listed twice, and the ignored
  // password is left out.
  EXPECT_EQ(named, (std::vector<std::string>{"objectClass", "cn", "sn", "mail", "uniqueID", "description",
                                              "telephoneNumber", "title"}));
  const auto mail =
      std::find_if(form.rows.begin(), form.rows.end(), [](const DetailRow& r) { return r.name == "mail"; });
  // The iterator is used below, so a missing row has to end the test here. The second mail address
  // is then expected in the very next row.
  ASSERT_NE(mail, form.rows.end());
  EXPECT_EQ(mail->value, "ann@lab.example");
  EXPECT_EQ((mail + 1)->value, "a.lee@lab.example");
  EXPECT_EQ((mail + 1)->name, "");
  EXPECT_EQ(RowNamed(form, "uniqueID")->value, "ann");
  // A row carries two names: uniqueID is what the dialog shows, uid is the attribute in the
  // directory.
  EXPECT_EQ(RowNamed(form, "uniqueID")->attribute, "uid");
  EXPECT_EQ(RowNamed(form, "title")->value, kNoAttr);
  EXPECT_EQ(form.rows[1].value, "person");  // the further object classes under an empty name
  EXPECT_EQ(form.rows[1].name, "");

  // The form from the successful call is reused on purpose: a failed lookup must replace all old
  // rows with the single error row.
  doc_->ShowEntry("cn=Nobody,ou=Lab,o=nimbrel", &form);
  EXPECT_EQ(form.caption, "Detail (None)");
  ASSERT_EQ(form.rows.size(), 1u);
  EXPECT_EQ(form.rows[0].value, "Error: No entry found!");
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_EQ(prompter_.messages[0].rfind("E[Error Searching LDAP]:No such object", 0), 0u) << prompter_.messages[0];
}

TEST_F(EntryFixture, SaveReplacesRemovesAndKeepsEveryValue) {
  Connect();
  EntryForm form;
  doc_->ShowEntry(kAnnDn, &form);
  // The three edits take different paths: sn is replaced, an empty text removes description, and
  // uniqueID has to be stored under its directory name uid.
  RowNamed(form, "sn")->value = "Lee-Park";
  RowNamed(form, "description")->value = "";
  RowNamed(form, "uniqueID")->value = "ann.lee";
  ASSERT_TRUE(doc_->SaveEntry(&form, false, {})) << ::testing::PrintToString(prompter_.messages);
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"I:Done!"}));
  EXPECT_EQ(Values(kAnnDn, "sn"), (std::vector<std::string>{"Lee-Park"}));
  EXPECT_TRUE(Values(kAnnDn, "description").empty());
  EXPECT_EQ(Values(kAnnDn, "uid"), (std::vector<std::string>{"ann.lee"}));
  // mail was not edited, so both of its values must survive although they stand in separate rows.
  EXPECT_EQ(Values(kAnnDn, "mail"), (std::vector<std::string>{"ann@lab.example", "a.lee@lab.example"}));
  EXPECT_TRUE(Values(kAnnDn, "title").empty()) << "a <No Attr> row was sent";
  // The object classes are spread over several rows too; all 4 must still be there after the save.
  EXPECT_EQ(Values(kAnnDn, "objectClass").size(), 4u);

  // Nothing to send: only object classes and rows without a value.
  EntryForm bare;
  bare.dn = kAnnDn;
  bare.rows = {AttributeRow("objectClass", "top"), AttributeRow("title", kNoAttr)};
  prompter_.messages.clear();
  EXPECT_TRUE(doc_->SaveEntry(&bare, false, {}));
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{std::string("I:") + CLDAPDoc::kNothingToSave}));
}

// Each Save compares with what the directory holds after the last one: an
// edit back to the value the dialog opened with is saved, and a Save that
// writes nothing does not say "Done!".
TEST_F(EntryFixture, AnEditBackToTheOpeningValueIsSaved) {
  Connect();
  EntryForm form;
  doc_->ShowEntry(kAnnDn, &form);
  ASSERT_EQ(RowNamed(form, "telephoneNumber")->value, kNoAttr);
  const std::string nothing = std::string("I:") + CLDAPDoc::kNothingToSave;
  // The steps share one form and build on each other. sn opens as Lee, becomes Park and then Lee
  // again: a comparison with the opening value would find no change in that last step and leave
  // Park in the directory.
  const struct {
    const char* row;
    const char* value;  // null: nothing edited
    const char* message;
    // The telephoneNumber expected after the step, also in the steps that edit sn, where it must
    // stay 4301.
    std::vector<std::string> stored;
  } steps[] = {
      {"telephoneNumber", "4301", "I:Done!", {"4301"}},
      {"telephoneNumber", "4399", "I:Done!", {"4399"}},
      {"telephoneNumber", "4301", "I:Done!", {"4301"}},
      {"telephoneNumber", nullptr, nothing.c_str(), {"4301"}},
      {"sn", "Park", "I:Done!", {"4301"}},
      {"sn", "Lee", "I:Done!", {"4301"}},
      {"telephoneNumber", "", "I:Done!", {}},
      {"telephoneNumber", "4301", "I:Done!", {"4301"}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.row) + " " + (step.value ? step.value : "(unchanged)"));
    DetailRow* row = RowNamed(form, step.row);
    ASSERT_NE(row, nullptr);
    // A null value leaves the row as the previous save filled it, which must lead to the "nothing
    // to save" message.
    if (step.value != nullptr) row->value = step.value;
    // Copied before the save, because saving refreshes the form and may replace the row the
    // pointer refers to.
    const std::string shown = row->value;
    prompter_.messages.clear();
    ASSERT_TRUE(doc_->SaveEntry(&form, false, {})) << ::testing::PrintToString(prompter_.messages);
    EXPECT_EQ(prompter_.messages, (std::vector<std::string>{step.message}));
    EXPECT_EQ(Values(kAnnDn, "telephoneNumber"), step.stored);
    // Emptying a row removes the attribute, so there is no stored value to compare; the row then
    // goes back to the <No Attr> text checked below.
    if (!shown.empty()) {
      EXPECT_EQ(Values(kAnnDn, step.row), (std::vector<std::string>{shown}));
    }
    // The form now shows the entry as the directory holds it.
    EXPECT_EQ(RowNamed(form, step.row)->value, shown.empty() ? std::string(kNoAttr) : shown);
  }
}

using test::kPhoto;
using test::kPhotoDn;

// The value with a NUL inside is built with an explicit length of 3. Without the length the string
// would end at the NUL, and the case would test a plain "a" that is editable.
TEST(EditableText, TellsTextFromBytesTheTableCannotCarry) {
  const struct {
    std::string value;
    bool editable;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"tab\tinside", true},
      {"Jos\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},  // 2-, 3- and 4-byte forms
      {"Jos\xe9", false},                                  // Latin-1
      {"\xff\xfe", false},
      {std::string("a\0b", 3), false},
      {"line\nbreak", false},
      {"\x7f", false},
      {"\xc0\xaf", false},          // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xe2\x82", false},          // cut short
      {"\xc2\x85", false},          // C1 control
      {kPhoto, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsEditableText(c.value), c.editable) << ::testing::PrintToString(c.value);
}

TEST_F(EntryFixture, SaveSendsOnlyEditedAttributesAndKeepsBinaryValuesByteForByte) {
  test::AddPhotoEntry(*slapd_);
  Connect();
  // Confirms that the server holds the exact bytes to begin with, since the later checks compare
  // against the same constant.
  ASSERT_EQ(Values(kPhotoDn, "jpegPhoto"), std::vector<std::string>{kPhoto});

  EntryForm form;
  doc_->ShowEntry(kPhotoDn, &form);
  DetailRow* photo = RowNamed(form, "jpegPhoto");
  ASSERT_NE(photo, nullptr);
  // The photo's bytes don't pass IsEditableText, and the row is marked binary; it still carries
  // the raw value unchanged.
  EXPECT_TRUE(photo->binary);
  EXPECT_EQ(photo->value, kPhoto);
  EXPECT_FALSE(RowNamed(form, "description")->binary);

  // Nothing edited: nothing is written, and the photo keeps every byte.
  const std::string before = slapd_->Search(kPhotoDn, "(objectClass=*)", "base");
  ASSERT_TRUE(doc_->SaveEntry(&form, false, {})) << ::testing::PrintToString(prompter_.messages);
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{std::string("I:") + CLDAPDoc::kNothingToSave}));
  // Compares the server's whole answer for the entry, so a write to another attribute would show
  // as well, not only a change in the photo.
  EXPECT_EQ(slapd_->Search(kPhotoDn, "(objectClass=*)", "base"), before);
  EXPECT_EQ(Values(kPhotoDn, "jpegPhoto"), std::vector<std::string>{kPhoto});

  // An edited text attribute is saved; the photo is not touched.
  RowNamed(form, "description")->value = "portrait, edited";
  prompter_.messages.clear();
  ASSERT_TRUE(doc_->SaveEntry(&form, false, {})) << ::testing::PrintToString(prompter_.messages);
  EXPECT_EQ(Values(kPhotoDn, "description"), (std::vector<std::string>{"portrait, edited"}));
  EXPECT_EQ(Values(kPhotoDn, "jpegPhoto"), std::vector<std::string>{kPhoto});

  // A binary value that is written goes with its length, NULs included.
  const std::string replaced("\x00\x01\x00\xfe", 4);
  // Loads the entry again, so that the binary edit starts from what the last save left in the
  // directory.
  doc_->ShowEntry(kPhotoDn, &form);
  // The new value begins with a NUL. Anything that handled it as a C string would see an empty
  // text and lose all 4 bytes.
  RowNamed(form, "jpegPhoto")->value = replaced;
  ASSERT_TRUE(doc_->SaveEntry(&form, false, {})) << ::testing::PrintToString(prompter_.messages);
  EXPECT_EQ(Values(kPhotoDn, "jpegPhoto"), std::vector<std::string>{replaced});
}

TEST_F(EntryFixture, EveryOperationEndsWithItsTimeOutWhenTheServerStopsAnswering) {
  LibLdapConnector connector(2000, 1000);
  CLDAPDoc doc(prompter_, connector, test::WriteEntrySettings(dir_, slapd_->port()));
  doc.Start();
  SessionSettings session = doc.session();
  session.password = test::kManagerPassword;
  ASSERT_TRUE(doc.Connect(SessionForm(session))) << ::testing::PrintToString(prompter_.messages);
  EntryForm form;
  doc.ShowEntry(kAnnDn, &form);
  // Opened but not bound while the server still answers, so that the bind itself can be tried once
  // the server has stopped.
  OpenResult fresh = connector.Open(session);
  ASSERT_EQ(fresh.status, OpenStatus::kOk);

  const int pid = slapd_->pid();
  // A stopped process keeps its connections open but answers nothing. Ending the process would not
  // do, because the connections would then break and the calls could fail at once without reaching
  // a time-out.
  ASSERT_TRUE(nim::test::StopProcess(pid));
  // Lets the server run again when the test ends, also when an ASSERT leaves early. As resume is
  // declared after doc and fresh, it is destroyed before them, so the server is running again when
  // their connections are closed.
  struct Resume {
    int pid;
    ~Resume() { nim::test::SignalProcess(pid, SIGCONT); }
  } resume{pid};

  // The form was already loaded and the connection bound before the stop, so the operations below
  // fail for want of an answer and not for lack of a session.
  LdapConnection* connection = doc.connection();
  std::vector<LdapEntry> entries;
  const std::vector<std::pair<const char*, std::function<int()>>> operations = {
      {"bind", [&] { return fresh.connection->Bind(kManagerDn, test::kManagerPassword); }},
      {"search", [&] { return connection->Search(kAnnDn, SearchScope::kBase, "(objectclass=*)", {}, false, &entries); }},
      {"modify", [&] { return connection->Replace(kAnnDn, {LdapAttribute{"sn", {"Late"}}}); }},
      {"add", [&] { return connection->Add("cn=999,ou=Lab,o=nimbrel", {LdapAttribute{"objectClass", {"device"}}}); }},
      {"rename", [&] { return connection->Rename("cn=100,ou=Lab,o=nimbrel", "cn=900"); }},
      {"delete", [&] { return connection->Delete("cn=101,ou=Lab,o=nimbrel"); }},
  };
  for (const auto& [name, operation] : operations) {
    // A steady clock keeps a change of the system time out of the measurement.
    const auto start = std::chrono::steady_clock::now();
    const int rc = operation();
    const auto took = std::chrono::steady_clock::now() - start;
    // A time-out must come back as an error code; returning soon with 0 would pass for success.
    EXPECT_NE(rc, 0) << name;
    EXPECT_LT(took, std::chrono::seconds(6)) << name;
  }

  // Through the document: the save fails with the library's text.
  RowNamed(form, "sn")->value = "Late";
  prompter_.messages.clear();
  // The edited sn gives the save something to send. Without an edit it would not need to write at
  // all.
  EXPECT_FALSE(doc.SaveEntry(&form, false, {}));
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_NE(prompter_.messages[0].find("Timed out"), std::string::npos) << prompter_.messages[0];
}

TEST_F(EntryFixture, AnEditedNamingValueRenamesTheEntryAlsoInLetterCaseAlone) {
  Connect();
  EntryForm form;
  doc_->ShowEntry(kAnnDn, &form);
  // cn is the naming attribute of this DN, so the edit needs a rename and not just a new value.
  // Comparing without regard to case would take Ann and ANN for the same name and skip it.
  RowNamed(form, "cn")->value = "ANN";
  ASSERT_TRUE(doc_->SaveEntry(&form, false, {})) << ::testing::PrintToString(prompter_.messages);
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"I:Done!"}));
  const std::string upper = "cn=ANN,ou=Lab,o=nimbrel";
  // After a rename the form has to carry the new DN, or the next save would address an entry under
  // its old name.
  EXPECT_EQ(form.dn, upper);
  EXPECT_EQ(form.caption, "Detail( " + upper + " )");
  EXPECT_EQ(Values(upper, "cn"), (std::vector<std::string>{"ANN"}));
  std::vector<LdapEntry> found;
  // Finds the entry by sn, so that the DN comes from the server and not from the test. The
  // attribute "1.1" is LDAP's way to ask for no attributes.
  ASSERT_EQ(doc_->connection()->Search("ou=Lab,o=nimbrel", SearchScope::kOneLevel, "(sn=Lee)", {"1.1"}, false, &found),
            0);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].dn, upper) << "the directory names the entry in the new case";

  // A comma in the value would end the RDN, so it has to be escaped in the DN: "Smith, John" gives
  // cn=Smith\, John. The attribute itself keeps the plain text.
  RowNamed(form, "cn")->value = "Smith, John";
  RowNamed(form, "sn")->value = "Smith";
  ASSERT_TRUE(doc_->SaveEntry(&form, false, {})) << ::testing::PrintToString(prompter_.messages);
  const std::string renamed = "cn=Smith\\, John,ou=Lab,o=nimbrel";
  EXPECT_EQ(form.dn, renamed);
  // The server matches cn without regard to case, so this lookup also covers the name cn=ANN from
  // the previous save.
  EXPECT_FALSE(Exists(kAnnDn));
  EXPECT_EQ(Values(renamed, "cn"), (std::vector<std::string>{"Smith, John"})) << "the old value stays";
  // sn was edited together with cn, so a single save has to carry out both the rename and the
  // replacement.
  EXPECT_EQ(Values(renamed, "sn"), (std::vector<std::string>{"Smith"}));
  EXPECT_EQ(Values(renamed, "mail").size(), 2u);

  // The first of several values that is not the one in the DN, left as it
  // was, renames nothing: both values stay.
  ASSERT_EQ(doc_->connection()->Replace(renamed, {LdapAttribute{"cn", {"Johnny", "Smith, John"}}}), 0);
  doc_->ShowEntry(renamed, &form);
  // The row shows Johnny while the DN says Smith, John. Only an edited naming row may cause a
  // rename; the mere difference between row and DN must not.
  ASSERT_EQ(RowNamed(form, "cn")->value, "Johnny");
  RowNamed(form, "sn")->value = "Smyth";
  prompter_.messages.clear();
  ASSERT_TRUE(doc_->SaveEntry(&form, false, {})) << ::testing::PrintToString(prompter_.messages);
  EXPECT_EQ(form.dn, renamed);
  EXPECT_EQ(Values(renamed, "cn"), (std::vector<std::string>{"Johnny", "Smith, John"}));
  EXPECT_EQ(Values(renamed, "sn"), (std::vector<std::string>{"Smyth"}));

  // A rename the server refuses is shown under its own caption.
  EntryForm clash;
  doc_->ShowEntry("cn=100,ou=Lab,o=nimbrel", &clash);
  // cn=101 already exists beside cn=100, so the server has to refuse the new name.
  RowNamed(clash, "cn")->value = "101";
  prompter_.messages.clear();
  EXPECT_FALSE(doc_->SaveEntry(&clash, false, {}));
  // Exactly one message: the failed rename ends the save, and no "Done!" follows.
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_EQ(prompter_.messages[0].rfind("E[Error renaming the entry]:Already exists", 0), 0u) << prompter_.messages[0];
}

TEST_F(EntryFixture, RepeatSavesAndDeletesANumberedSeries) {
  Connect();
  EntryForm form;
  doc_->ShowEntry("cn=100,ou=Lab,o=nimbrel", &form);
  RowNamed(form, "description")->value = "new";
  form.repeat = true;
  // The count includes the entry shown: 3 from cn=100 covers 100, 101 and 102, and cn=103 keeps
  // its old description.
  form.repeat_count = 3;
  ASSERT_TRUE(doc_->SaveEntry(&form, false, {})) << ::testing::PrintToString(prompter_.messages);
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"I:Done!"}));
  for (const char* cn : {"100", "101", "102"}) {
    EXPECT_EQ(Values(std::string("cn=") + cn + ",ou=Lab,o=nimbrel", "description"), (std::vector<std::string>{"new"}))
        << cn;
  }
  EXPECT_EQ(Values("cn=103,ou=Lab,o=nimbrel", "description"), (std::vector<std::string>{"old"}));

  // A repeated save leaves the form on the last entry of the series. Setting the DN back makes the
  // delete count from 100 again; repeat and its count of 3 are still set.
  form.dn = "cn=100,ou=Lab,o=nimbrel";
  prompter_.messages.clear();
  doc_->DeleteFromDetail(form);
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"I:Delete Successful."}));
  for (const char* cn : {"100", "101", "102"}) EXPECT_FALSE(Exists(std::string("cn=") + cn + ",ou=Lab,o=nimbrel"));
  EXPECT_TRUE(Exists("cn=103,ou=Lab,o=nimbrel"));

  // A series needs a number to count from: nothing is saved or deleted.
  EntryForm ann;
  doc_->ShowEntry(kAnnDn, &ann);
  // The edit makes sure there is something to save, so that the refusal can only come from the RDN
  // "Ann", which is not a number.
  RowNamed(ann, "sn")->value = "Changed";
  ann.repeat = true;
  ann.repeat_count = 5;
  prompter_.messages.clear();
  EXPECT_FALSE(doc_->SaveEntry(&ann, false, {}));
  doc_->DeleteFromDetail(ann);
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"E:The RDN value must be a number to repeat.",
                                                          "E:The RDN value must be a number to repeat."}));
  // Reading Ann's sn also shows that the entry still exists, so the delete was refused as well as
  // the save.
  EXPECT_EQ(Values(kAnnDn, "sn"), (std::vector<std::string>{"Lee"}));
}

// Puts a message on one line by turning line breaks into spaces. The series summary gives each
// reason in that form, while the message for a single entry may have several lines.
std::string OneLineError(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// A series with gaps: the message names the entry that stopped a Save and
// says which entries were written; a Delete goes through the whole series
// and names each entry that stayed, with its reason.
TEST_F(EntryFixture, ARefusedRepeatNamesTheEntryAndWhatWasWritten) {
  // The base is an entry inside the series, so that the delete further down meets it.
  Connect("cn=103,ou=Lab,o=nimbrel");
  const auto dn = [](int n) { return "cn=" + std::to_string(n) + ",ou=Lab,o=nimbrel"; };
  // Makes the gap in the series. The save below writes 100 and 101, fails at 102 and does not go
  // on to 103, which exists and would have accepted the change.
  ASSERT_TRUE(doc_->DeleteEntry(dn(102), false));

  EntryForm form;
  doc_->ShowEntry(dn(100), &form);
  RowNamed(form, "description")->value = "series";
  form.repeat = true;
  form.repeat_count = 5;
  EXPECT_FALSE(doc_->SaveEntry(&form, false, {}));
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_EQ(prompter_.messages[0],
            "E:Repeat stopped at " + dn(102) + ": " + doc_->ErrorText() +
                "\nSaved: cn=100 to cn=101.\nNot saved: cn=102 to cn=104.");
  EXPECT_EQ(doc_->ErrorText().rfind("No such object", 0), 0u) << doc_->ErrorText();
  // There is no undo: the entries written before the stop keep the new description.
  EXPECT_EQ(Values(dn(100), "description"), (std::vector<std::string>{"series"}));
  EXPECT_EQ(Values(dn(101), "description"), (std::vector<std::string>{"series"}));
  EXPECT_EQ(Values(dn(103), "description"), (std::vector<std::string>{"old"}));

  // The dialog stays on its own entry; once that is gone, nothing is saved.
  EXPECT_EQ(form.dn, dn(100));
  // With the first entry gone the save fails at its first step, which gives "Saved: none." and the
  // full range 100 to 104 as not saved.
  ASSERT_TRUE(doc_->DeleteEntry(dn(100), false));
  prompter_.messages.clear();
  EXPECT_FALSE(doc_->SaveEntry(&form, false, {}));
  ASSERT_EQ(prompter_.messages.size(), 1u);
  EXPECT_EQ(prompter_.messages[0], "E:Repeat stopped at " + dn(100) + ": " + doc_->ErrorText() +
                                       "\nSaved: none.\nNot saved: cn=100 to cn=104.");

  // Delete cn=100 to cn=104: cn=100, cn=102 and cn=104 do not exist,
  // cn=103 is the base the session is bound to.
  prompter_.messages.clear();
  doc_->DeleteFromDetail(form);
  EXPECT_FALSE(Exists(dn(101)));
  EXPECT_TRUE(Exists(dn(103)));
  // Three messages are expected: the refusal at the base cn=103, the failure of cn=104 as the last
  // entry, and the summary of the series. The gaps at 100 and 102 appear only in the summary.
  ASSERT_EQ(prompter_.messages.size(), 3u) << ::testing::PrintToString(prompter_.messages);
  EXPECT_EQ(prompter_.messages[0], std::string("E:") + CLDAPDoc::kDeleteBase);
  // The last entry of the series reports its own failure, as a single Delete does.
  const std::string missing = OneLineError(prompter_.messages[1].substr(2));
  // substr(2) took off the "E:" in front, so the text begins with the reason itself. The same text
  // serves for 100, 102 and 104, which fail in the same way.
  EXPECT_EQ(missing.rfind("No such object", 0), 0u) << missing;
  EXPECT_EQ(prompter_.messages[2], std::string("E:") + CLDAPDoc::kDeleteSeriesFailed + "\nNot deleted: cn=100 (" +
                                       missing + "), cn=102 (" + missing +
                                       "), cn=103 (Attempt to delete the base encountered!), cn=104 (" + missing +
                                       ").\nDeleted: cn=101.");
}

// Repeat writes the dialog's rows, edited or not, to every entry of the
// series; each entry keeps its own binary values and its own name.
TEST_F(EntryFixture, RepeatWritesTheDialogsRowsToEachEntryButNoBinaryValue) {
  test::AddPhotoSeries(*slapd_);
  Connect();
  const auto dn = [](int n) { return "cn=" + std::to_string(n) + ",ou=Lab,o=nimbrel"; };

  // Nothing edited: the rows of cn=100 still reach cn=101 and cn=102.
  ASSERT_EQ(doc_->connection()->Replace(dn(101), {LdapAttribute{"description", {"other"}}}), 0);
  EntryForm form;
  doc_->ShowEntry(dn(100), &form);
  form.repeat = true;
  form.repeat_count = 3;
  ASSERT_TRUE(doc_->SaveEntry(&form, false, {})) << ::testing::PrintToString(prompter_.messages);
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"I:Done!"}));
  // cn=101 was given "other" before the form was opened, so finding "old" here proves that the
  // unedited row was really written.
  EXPECT_EQ(Values(dn(101), "description"), (std::vector<std::string>{"old"}));
  // cn=103 lies outside the count of 3 and is not part of the series.
  EXPECT_EQ(Values(dn(103), "description"), (std::vector<std::string>{"old"}));

  // Only sn edited: every text row goes to each entry, no photo does.
  EntryForm people;
  doc_->ShowEntry(dn(200), &people);
  ASSERT_TRUE(RowNamed(people, "jpegPhoto")->binary);
  RowNamed(people, "sn")->value = "Series";
  people.repeat = true;
  people.repeat_count = 3;
  prompter_.messages.clear();
  ASSERT_TRUE(doc_->SaveEntry(&people, false, {})) << ::testing::PrintToString(prompter_.messages);
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"I:Done!"}));
  // The text rows come from cn=200, so all three entries end with telephoneNumber 200. The name
  // and the photo stay each entry's own: cn=201 keeps cn 201 and the photo of 201.
  for (int n = 200; n <= 202; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(Values(dn(n), "sn"), (std::vector<std::string>{"Series"}));
    EXPECT_EQ(Values(dn(n), "telephoneNumber"), (std::vector<std::string>{"200"}));
    EXPECT_EQ(Values(dn(n), "cn"), (std::vector<std::string>{std::to_string(n)}));
    EXPECT_EQ(Values(dn(n), "jpegPhoto"), (std::vector<std::string>{test::PhotoOf(n)}));
  }
  // The dialog now shows the last entry of the series, as it holds it.
  EXPECT_EQ(people.dn, dn(202));
  EXPECT_EQ(RowNamed(people, "jpegPhoto")->value, test::PhotoOf(202));

  // An edited binary value is written to the dialog's own entry only.
  doc_->ShowEntry(dn(200), &people);
  // PhotoOf(7) belongs to none of the three entries, so the checks below can tell which of them
  // received it.
  RowNamed(people, "jpegPhoto")->value = test::PhotoOf(7);
  people.repeat = true;
  people.repeat_count = 3;
  ASSERT_TRUE(doc_->SaveEntry(&people, false, {})) << ::testing::PrintToString(prompter_.messages);
  EXPECT_EQ(Values(dn(200), "jpegPhoto"), (std::vector<std::string>{test::PhotoOf(7)}));
  EXPECT_EQ(Values(dn(201), "jpegPhoto"), (std::vector<std::string>{test::PhotoOf(201)}));
  EXPECT_EQ(Values(dn(202), "jpegPhoto"), (std::vector<std::string>{test::PhotoOf(202)}));
}

// An LDAP server refuses to delete an entry that still has children, so a subtree has to go from
// the leaves up. The base and the account the session is bound with must survive, whatever is
// asked.
TEST_F(EntryFixture, DeleteTakesSubtreesDepthFirstAndNeverTheBaseOrTheBindAccount) {
  Connect();
  // The space after the comma is the spelling of DNs built from the tree; the delete has to accept
  // it.
  EXPECT_TRUE(doc_->DeleteEntry("ou=Tree,ou=Lab, o=nimbrel", true)) << ::testing::PrintToString(prompter_.messages);
  EXPECT_FALSE(Exists("ou=Tree,ou=Lab,o=nimbrel"));
  EXPECT_FALSE(Exists("cn=leaf1,ou=Mid,ou=Tree,ou=Lab,o=nimbrel"));
  EXPECT_TRUE(prompter_.messages.empty()) << ::testing::PrintToString(prompter_.messages);
  // The list shows the parent's entries afterwards.
  ASSERT_GT(list_.Count(), 0);
  // The first listed entry must be a direct child of ou=Lab: its DN has "ou=Lab" right after the
  // first comma, with no level between.
  EXPECT_EQ(list_.Dn(0).find("ou=Lab"), list_.Dn(0).find(',') + 1);

  // O=Nimbrel differs from the base only in letter case, and the account below only in its spaces.
  // Both must still be recognised, as LDAP takes such DNs for the same entry.
  EXPECT_FALSE(doc_->DeleteEntry("O=Nimbrel", false));
  EXPECT_FALSE(doc_->DeleteEntry("cn=manager, ou=staff, o=nimbrel", false));
  EXPECT_EQ(prompter_.messages,
            (std::vector<std::string>{"E:Attempt to delete the base encountered!\nDeletion aborted.",
                                      "E:Attempt to delete the AdminUser encountered!\nDeletion aborted."}));

  // Inside a subtree: the entries deleted before the bind account stay deleted.
  prompter_.messages.clear();
  EXPECT_FALSE(doc_->DeleteEntry("ou=staff,o=nimbrel", true));
  EXPECT_EQ(prompter_.messages,
            (std::vector<std::string>{"E:Attempt to delete the AdminUser encountered!\nDeletion aborted."}));
  // The delete goes through the children one by one: cn=a is gone before the manager entry stops
  // it, and cn=zebra-after is never reached.
  EXPECT_FALSE(Exists("cn=a,ou=staff,o=nimbrel"));
  EXPECT_TRUE(Exists(kManagerDn));
  EXPECT_TRUE(Exists("cn=zebra-after,ou=staff,o=nimbrel"));
}

TEST_F(EntryFixture, DeleteStopsAtTheBaseInsideASubtree) {
  // The base lies below the entry to be deleted, so it is met only on the way through the subtree.
  // It is also written with spaces, unlike the server's DNs.
  Connect("ou=Inner, ou=Outer, o=nimbrel");
  EXPECT_FALSE(doc_->DeleteEntry("ou=Outer,o=nimbrel", true));
  EXPECT_EQ(prompter_.messages,
            (std::vector<std::string>{"E:Attempt to delete the base encountered!\nDeletion aborted."}));
  EXPECT_FALSE(Exists("cn=first,ou=Outer,o=nimbrel"));
  // The entry below the base is still there, so the check has to come before the delete goes down
  // into the base; checking just before removing the base would be too late.
  EXPECT_TRUE(Exists("cn=inside,ou=Inner,ou=Outer,o=nimbrel"));
}

TEST_F(EntryFixture, DeleteCommandAsksFirst) {
  Connect();
  doc_->ListEntries("ou=Lab,o=nimbrel");
  // The row is looked up by its text, so the test does not depend on the order in which the server
  // returns the entries.
  int index = -1;
  for (int i = 0; i < list_.Count(); ++i) {
    if (list_.Text(i) == "103") index = i;
  }
  ASSERT_GE(index, 0);
  list_.SelectItem(index, false);
  // Answering no must end the command: the entry stays, and the question is the only message.
  prompter_.confirm_answer = false;
  doc_->OnDelete();
  EXPECT_TRUE(Exists("cn=103,ou=Lab,o=nimbrel"));
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"Q:Are you sure want to delete\ncn=103,ou=Lab,o=nimbrel"}));

  prompter_.confirm_answer = true;
  prompter_.messages.clear();
  doc_->OnDelete();
  EXPECT_FALSE(Exists("cn=103,ou=Lab,o=nimbrel"));
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"Q:Are you sure want to delete\ncn=103,ou=Lab,o=nimbrel",
                                                          "I:Delete Successful."}));
  // The list must no longer show the deleted entry, so the command has to refresh it.
  for (int i = 0; i < list_.Count(); ++i) EXPECT_NE(list_.Text(i), "103");
}

// Answers the type dialog with a preset type and keeps the types it was offered. It accepts every
// time, so choosing nothing is tested with an empty answer.
class ScriptedChooser : public ClassChooser {
 public:
  bool Choose(const std::vector<std::string>& types, std::string* chosen) override {
    offered = types;
    *chosen = answer;
    return true;
  }
  std::vector<std::string> offered;
  std::string answer;
};

// Runs a callback where the dialog would open, so a test can fill in and save the form while OnNew
// is still waiting. The counter shows whether the document opened the dialog at all.
class ScriptedNewEntry : public NewEntryDialogRunner {
 public:
  explicit ScriptedNewEntry(std::function<void(const CLDAPObjDef&, const std::string&)> run) : run_(std::move(run)) {}
  void Run(const CLDAPObjDef& definition, const std::string& parent) override {
    ++runs;
    run_(definition, parent);
  }
  int runs = 0;

 private:
  std::function<void(const CLDAPObjDef&, const std::string&)> run_;
};

// Traced with the files below: Person and Station come first, matched without regard to case, then
// the root types Gamma and Alpha with the later one first, then Beta and Delta in the order of the
// file.
TEST(OmbrinNewEntryOrder, PriorityTypesThenRootTypesInReverseThenTheRest) {
  nim::test::TempDir dir("ombrin-order");
  // Both Root=1 and Root=yes have to mark a root type.
  dir.Write("schema.ini",
            "[Classes]\nClass1=Alpha\nClass2=Beta\nClass3=Person\nClass4=Gamma\nClass5=Station\nClass6=Delta\n"
            "[Alpha]\nRoot=1\n[Gamma]\nRoot=yes\n");
  const std::string settings =
      dir.Write("Ombrin.INI",
                "[General]\nSchemaDefFile=" + dir.File("schema.ini") + "\nGWPriorityList=STATION,person\n");
  test::RecordingPrompter prompter;
  LibLdapConnector connector;
  CLDAPDoc doc(prompter, connector, settings);
  // Start reads the settings and the schema, which is all the order depends on, so no server is
  // needed and the document is never connected.
  doc.Start();
  EXPECT_EQ(doc.NewEntryTypes(),
            (std::vector<std::string>{"Person", "Station", "Gamma", "Alpha", "Beta", "Delta"}));
}

TEST_F(EntryFixture, NewEntryFormFollowsTheDefinitionAndNeedsANamingValue) {
  const CLDAPObjDef* person = doc_->schema().FindClass("Person");
  ASSERT_NE(person, nullptr);
  // The form is built from the definition alone, which works before Connect.
  const EntryForm form = doc_->NewEntryForm(*person, "ou=Lab, o=nimbrel");
  EXPECT_EQ(form.caption, "Add New Node To ou=Lab, o=nimbrel");
  std::vector<std::string> names;
  for (const DetailRow& row : form.rows) names.push_back(row.name + "=" + row.value);
  // The naming attribute cn starts empty instead of with <No Attr>. If it is left so, the save
  // below has nothing to form a DN from and must refuse with the warning.
  EXPECT_EQ(names, (std::vector<std::string>{"sn=<No Attr>", "cn=", "uniqueID=<No Attr>", "mail=<No Attr>",
                                              "telephoneNumber=<No Attr>", "title=<No Attr>"}));

  Connect();
  // Works on a copy, because saving takes the form by pointer and the original is const.
  EntryForm empty = form;
  EXPECT_FALSE(doc_->SaveNewEntry(&empty, *person, "ou=Lab, o=nimbrel"));
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"W:DN Attribute (cn) must be non empty"}));
}

TEST_F(EntryFixture, NewCommandAddsTheEntryAndSelectsIt) {
  Connect();
  // OnNew adds below the container selected in the tree. Going to Ann selects her parent ou=Lab,
  // which becomes the parent of the new entry.
  doc_->GoToEntry(kAnnDn);
  ASSERT_EQ(tree_.Text(tree_.Selected()), "ou=Lab");
  ScriptedChooser chooser;
  chooser.answer = "Person";
  ScriptedNewEntry dialog([this](const CLDAPObjDef& definition, const std::string& parent) {
    EntryForm form = doc_->NewEntryForm(definition, parent);
    // Rows are matched by attribute and not by the name shown, since uid is shown as uniqueID.
    for (DetailRow& row : form.rows) {
      if (row.attribute == "cn") row.value = "Lee, Bo";
      if (row.attribute == "sn") row.value = "Lee";
      if (row.attribute == "uid") row.value = "bo";
    }
    EXPECT_TRUE(doc_->SaveNewEntry(&form, definition, parent)) << ::testing::PrintToString(prompter_.messages);
  });
  doc_->OnNew(chooser, dialog);
  EXPECT_EQ(dialog.runs, 1);
  EXPECT_EQ(chooser.offered, (std::vector<std::string>{"Person", "Unit", "Device", "Bare"}));
  const std::string dn = "cn=Lee\\, Bo,ou=Lab,o=nimbrel";
  // The form has no row for objectClass, so these four values must come from the type's
  // definition.
  EXPECT_EQ(Values(dn, "objectClass"),
            (std::vector<std::string>{"top", "person", "organizationalPerson", "inetOrgPerson"}));
  EXPECT_EQ(Values(dn, "uid"), (std::vector<std::string>{"bo"}));
  EXPECT_EQ(prompter_.messages, (std::vector<std::string>{"I:Done!"}));
  EXPECT_EQ(tree_.Text(tree_.Selected()), "ou=Lab");
  ASSERT_GE(list_.Selected(), 0);
  // The list shows the plain name, without the backslash that the DN needs before the comma.
  EXPECT_EQ(list_.Text(list_.Selected()), "Lee, Bo");

  // A type without a definition: nothing happens.
  chooser.answer = "Bare";
  // Bare is offered in the list of types but has no definition, so the dialog must not open; the
  // count stays at 1, as it does for the empty answer.
  doc_->OnNew(chooser, dialog);
  chooser.answer = "";
  doc_->OnNew(chooser, dialog);
  EXPECT_EQ(dialog.runs, 1);
}

}  // namespace
}  // namespace nim::ombrin
