/*
 * Tests the voice mail page, the messaging page in its unified messaging and LDAP forms, and the
 * configuration texts generated for their entries. The page tests open a page over the fixture's
 * entry list, change its fields and check the result of Done, the recorded prompt and the entry
 * behind the page. The golden tests compare whole generated texts and then split, scramble and
 * read them back, to show which fields survive storing. Many checks find an entry by its position,
 * so the order in which the fixture adds them matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "config_editor_model.h"
#include "dsm_wizard_model.h"
#include "messaging_page.h"
#include "protocol/text_scrambler.h"
#include "recording_prompt.h"
#include "support/temp_dir.h"
#include "voice_mail_page.h"
#include "wizard_fakes.h"

namespace nim::varnel {
namespace {

using Lines = std::vector<std::string>;

// Two lines "a" and "b" give "a\r\nb" when lastEnded is false and "a\r\nb\r\n" when it is true.
// The voice mail text has no final line end, while the messaging and LDAP texts have one.
std::string Crlf(const Lines& lines, bool lastEnded) {
  std::string text;
  for (size_t i = 0; i < lines.size(); ++i) text += lines[i] + (lastEnded || i + 1 < lines.size() ? "\r\n" : "");
  return text;
}

// What Finish stores, read back as the wizard reads it when it opens.
DSMWizardEntry StoredAndReadBack(const DSMWizardEntry& entry) {
  Lines stored = SplitLines(GenerateConfiguration(entry));
  // Has to come before the reading, which expects secrets in their stored form and turns them
  // back: "umpw" goes in and "umpw" comes out.
  ScrambleTypedKeys(&stored);
  // The name is passed separately, because it is not taken from the text: the LDAP text says DOREZ
  // while its entry has another name.
  return ReadStoredEntry(entry.name, stored);
}

// A file chooser whose answer the test sets through `path`. An empty path plays the user
// cancelling.
class ChosenFile : public FileChooser {
 public:
  bool ChooseOpen(const std::string& filter, std::string* p) override {
    // Recorded before the answer is given, so a cancelled choice is counted too.
    filters.push_back(filter);
    *p = path;
    return !path.empty();
  }
  bool ChooseSave(const std::string&, std::string*) override { return false; }
  bool ChooseFolder(const std::string&, std::string*) override { return false; }
  std::string path;
  Lines filters;
};

// The entries stand in a fixed order: voice mail first, messaging second, LDAP third. Tests rely
// on it through front(), std::next and resize(3), so a new entry put among them would shift what
// those tests look at.
class WizardPagesTest : public ::testing::Test {
 protected:
  WizardPagesTest() {
    DSMWizardEntry vm;
    vm.name = "Vm1";
    vm.kind = KIND_VOICEMAIL;
    // The generated text has no line for the release, so the round trip holds only if this is the
    // very value that reading supplies for a voice mail entry.
    vm.release = "R5.1 or Later";
    vm.login = "vmadmin";
    vm.password = "vmpw";
    vm.host = "vm.corp";
    vm.comment = "mail";
    entries_.push_back(vm);
    DSMWizardEntry um;
    um.name = "Um1";
    um.kind = KIND_MESSAGING;
    um.release = "R3.0 or later";
    um.login = "cn=dm";
    um.password = "umpw";
    um.host = "um.corp";
    um.port = "389";
    um.base = "o=corp";
    um.pollingPeriod = "5";
    entries_.push_back(um);
    DSMWizardEntry ldap;
    ldap.name = kPrimaryLdap;
    ldap.kind = KIND_LDAP;
    ldap.release = "N/A";
    ldap.login = "cn=admin";
    ldap.password = "lpw";
    ldap.host = "ldap.corp";
    ldap.port = "636";
    ldap.base = "o=corp";
    // The LDAP entry is compared whole after a round trip, so its fields have to be filled with
    // what reading gives back, including this word and the release above.
    ldap.activeDirectory = "false";
    ldap.userClass = "gwUser";
    ldap.modType = "2";
    entries_.push_back(ldap);
  }
  // Add and Copy contexts append a blank entry to entries_ as soon as they are made, even if the
  // page is then refused.
  WizardPageContext Context(PageMode mode, const std::string& pageName = "") {
    return testing::PageContext(entries_, services_, prompt_, mode, pageName);
  }
  std::string LastText() const { return prompt_.asked.empty() ? "" : prompt_.asked.back().text; }

  testing::RecordingPrompt prompt_;
  testing::ServedWizardServices services_;
  DSMWizardEntries entries_;
};

TEST_F(WizardPagesTest, VoiceMailRequiresEveryFieldButTheCommentAndWritesItsEntry) {
  const std::string blank = "A required field is blank. All fields are required except for Comment.";
  // Each case clears one field of a complete page. Clearing just the password or just the
  // confirmation also makes the two differ, yet the blank message is expected, so the blank check
  // has to run before the comparison.
  const std::vector<std::pair<const char*, std::function<void(VoiceMailSystemPage&)>>> blanks = {
      {"name", [](VoiceMailSystemPage& p) { p.name.clear(); }},
      {"confirmation", [](VoiceMailSystemPage& p) { p.confirmPassword.clear(); }},
      {"password", [](VoiceMailSystemPage& p) { p.password.clear(); }},
      {"host", [](VoiceMailSystemPage& p) { p.host.clear(); }},
      {"login", [](VoiceMailSystemPage& p) { p.login.clear(); }},
  };
  // Each call appends an entry for the new page, which is why the list is cut back to the
  // fixture's three before it is used again.
  auto filled = [this] {
    VoiceMailSystemPage page(Context(MODE_ADD));
    EXPECT_TRUE(page.Open());
    page.name = "Vm2";
    page.host = "vm2.corp";
    page.login = "admin";
    page.password = page.confirmPassword = "pw";
    return page;
  };
  for (const auto& [what, clear] : blanks) {
    entries_.resize(3);
    VoiceMailSystemPage page = filled();
    clear(page);
    EXPECT_FALSE(page.Done()) << what;
    EXPECT_EQ(LastText(), blank) << what;
  }
  entries_.resize(3);
  VoiceMailSystemPage page = filled();
  // The two differ in case alone, which must count as a mismatch.
  page.confirmPassword = "PW";
  EXPECT_FALSE(page.Done());
  EXPECT_EQ(LastText(), "Password and Confirm Password fields do not match.");
  page.confirmPassword = "pw";
  // The same page goes on after the mismatch is corrected and now fails on a name that is already
  // listed. It is accepted once that is changed as well, so a refusal leaves the page usable.
  page.name = "Vm1";
  EXPECT_FALSE(page.Done());
  EXPECT_EQ(LastText(), WizardString(kTextNameInWizard));
  page.name = "Vm2";
  page.comment = "second";
  ASSERT_TRUE(page.Done());
  const DSMWizardEntry& added = entries_.back();
  EXPECT_EQ(added.kind, KIND_VOICEMAIL);
  EXPECT_EQ(added.status, EntryStatus::kNotSaved);
  EXPECT_TRUE(added.release.empty());  // shown empty until the wizard opens again
  EXPECT_EQ(added.comment, "second");
  // The entry itself has no release yet; it appears when the stored text is read back.
  EXPECT_EQ(StoredAndReadBack(added).release, "R5.1 or Later");

  VoiceMailSystemPage copy(Context(MODE_COPY, "Vm1"));
  ASSERT_TRUE(copy.Open());
  EXPECT_EQ((Lines{copy.name, copy.host, copy.login, copy.password, copy.confirmPassword, copy.comment}),
            (Lines{"Enter Name", "vm.corp", "vmadmin", "vmpw", "vmpw", "mail"}));
  // The placeholder name is refused, so a copy cannot be accepted before the user names it.
  EXPECT_FALSE(copy.Done());
  EXPECT_EQ(LastText(), WizardString(kTextBadName));
  // Removes the blank entry made for the refused copy.
  entries_.pop_back();

  VoiceMailSystemPage edit(Context(MODE_EDIT, "Vm1"));
  ASSERT_TRUE(edit.Open());
  edit.host = "vm9.corp";
  ASSERT_TRUE(edit.Done());
  // Editing must keep the release already in the entry, unlike Add, which leaves it empty.
  EXPECT_EQ(entries_.front().release, "R5.1 or Later");
  EXPECT_EQ(entries_.front().host, "vm9.corp");
}

// The password line in the text holds a reference, and the value follows in the last line. The
// whole entry must come back, including the release, which the text does not mention.
TEST_F(WizardPagesTest, VoiceMailGoldenTextReadsBackIntoTheSameEntry) {
  const DSMWizardEntry& vm = entries_.front();
  EXPECT_EQ(GenerateConfiguration(vm),
            Crlf({"[_CONNECTION_]", "login=vmadmin", "password=%@SOLVANE_PWD%", "Server=vm.corp", "[_Includes_]",
                  "Include0=_SolvaneRoot", "[_root_]", "LogfileMaxKB=3000", "[General]", "Comment=mail",
                  "[_variables_]", "DSID=Vm1", "@SOLVANE_PWD=vmpw"},
                 false));
  EXPECT_EQ(StoredAndReadBack(vm), vm);
}

TEST_F(WizardPagesTest, MessagingChecksDependOnTheModeAndSSL) {
  const std::string blank = WizardString(kTextFieldBlank);
  // Unified messaging: every field but the comment; the certificate only with SSL.
  auto filled = [this](PageMode mode, const std::string& pageName) {
    MessagingSystemPage page(Context(mode, pageName));
    EXPECT_TRUE(page.Open());
    // An Edit page already shows its entry's values, so only an Add page is filled here.
    if (mode == MODE_ADD) {
      page.name = "Um2";
      page.host = "um2.corp";
      page.port = "389";
      page.base = "o=corp";
      page.login = "cn=dm";
      page.password = page.confirmPassword = "pw";
      page.pollingPeriod = "10";
    }
    return page;
  };
  struct Case {
    const char* what;
    std::function<void(MessagingSystemPage&)> change;
    bool accepted;
  };
  // The accepted case must stay last. The checks after the loop look at entries_.back(), and a
  // refused case at the end would leave a blank entry there.
  const std::vector<Case> cases = {
      {"no polling period", [](MessagingSystemPage& p) { p.pollingPeriod.clear(); }, false},
      {"no root", [](MessagingSystemPage& p) { p.base.clear(); }, false},
      {"no port", [](MessagingSystemPage& p) { p.port.clear(); }, false},
      {"SSL without a certificate", [](MessagingSystemPage& p) { p.useSSL = true; }, false},
      {"no SSL, a certificate kept", [](MessagingSystemPage& p) { p.certificate = "/etc/ca.pem"; }, true},
  };
  for (const Case& c : cases) {
    // Drops the entry of the previous round, so each page adds the fourth one.
    entries_.resize(3);
    prompt_.asked.clear();
    MessagingSystemPage page = filled(MODE_ADD, "");
    EXPECT_FALSE(page.ldapMode());
    c.change(page);
    EXPECT_EQ(page.Done(), c.accepted) << c.what;
    EXPECT_EQ(LastText(), c.accepted ? "" : blank) << c.what;
  }
  const DSMWizardEntry& um = entries_.back();
  EXPECT_EQ(um.kind, KIND_MESSAGING);
  EXPECT_FALSE(um.useSSL);
  // A certificate is kept and written to the text even while SSL is off, so switching SSL on later
  // does not require choosing it again.
  EXPECT_EQ(um.certificate, "/etc/ca.pem");
  EXPECT_THAT(GenerateConfiguration(um), ::testing::HasSubstr("\r\nSSL_Certificate=/etc/ca.pem\r\n"));
  // Brings the list back to the fixture's three entries before the LDAP part.
  entries_.pop_back();

  // LDAP mode: the DOREZ page names its entry PrimaryLDAP; no polling period needed.
  MessagingSystemPage ldap(Context(MODE_EDIT, "DOREZ"));
  // The mode follows from the page name and not from PageMode, which is plain Edit here.
  EXPECT_TRUE(ldap.ldapMode());
  ASSERT_TRUE(ldap.Open());
  EXPECT_EQ(ldap.name, "DOREZ");
  EXPECT_EQ(ldap.host, "ldap.corp");
  // The field is empty and Done still succeeds below, while the same gap is refused in the unified
  // messaging cases above.
  EXPECT_TRUE(ldap.pollingPeriod.empty());
  ldap.comment = "directory";
  ASSERT_TRUE(ldap.Done());
  const DSMWizardEntry& dorez = *std::next(entries_.begin(), 2);
  // The page shows DOREZ as its name, but that must not be written back: the entry keeps the name
  // under which it is found.
  EXPECT_EQ(dorez.name, kPrimaryLdap);
  EXPECT_EQ(dorez.kind, KIND_LDAP);
  EXPECT_EQ(dorez.comment, "directory");
  EXPECT_EQ(dorez.status, EntryStatus::kNotSaved);
  EXPECT_EQ(dorez.modType, "2");  // untouched by the page
}

TEST_F(WizardPagesTest, BrowseTakesOnlyAnExistingFile) {
  test::TempDir dir("wizbrowse");
  const std::string existing = dir.File("ca.pem");
  // The temporary stream is closed at the end of this statement, so the file exists with its
  // content before Browse looks for it.
  std::ofstream(existing) << "cert";
  MessagingSystemPage page(Context(MODE_ADD));
  ASSERT_TRUE(page.Open());
  page.certificate = "/old.pem";
  ChosenFile chooser;
  chooser.path = dir.File("missing.pem");
  // A path that does not exist is refused, and the certificate chosen earlier stays in the field.
  EXPECT_FALSE(page.Browse(chooser));
  EXPECT_EQ(page.certificate, "/old.pem");
  chooser.path.clear();  // cancelled
  EXPECT_FALSE(page.Browse(chooser));
  chooser.path = existing;
  EXPECT_TRUE(page.Browse(chooser));
  EXPECT_EQ(page.certificate, existing);
  // One filter for each of the three calls, so the chooser was asked even in the calls that
  // brought no new file.
  EXPECT_EQ(chooser.filters, (Lines{"*.*", "*.*", "*.*"}));
}

TEST_F(WizardPagesTest, MessagingAndLdapGoldenTexts) {
  DSMWizardEntry um = *std::next(entries_.begin());
  // Common end of the two QUILLO names in the text. Its last part is the entry's base, o=corp.
  const std::string tail = "ou=localhost,ou=messageserver,ou=Messaging,ou=Applications,o=corp";
  // Only the two SSL lines vary. The rest comes from the fixture's entry, such as its polling
  // period 5, which appears as QUILLOSYNC=5, or is fixed text.
  auto umText = [&](const std::string& ssl, const std::string& certificate) {
    return Crlf({"[Connection]", "Base=o=corp", "password=%@TSL_MSG_PW%", "Port=389", "Use_SSL=" + ssl,
                 "SSL_Certificate=" + certificate, "Server=um.corp", "User=cn=dm", "[RIRuriz]", "Active=no",
                 "[General]", "ActiveDirectory=false", "GWUSER_CLASS=%GWUSER_OBJECTCLASS_NS%", "Comment=",
                 "[_Root_]", "DSMRules=true", "LogfileMaxKB=3000", "Name=Tarnvel DSM", "[_includes_]",
                 "include0=_TslMsgRoot", "[_variables_]", "DSID=Um1", "QUILLOCOSDN=sysid=profile," + tail,
                 "QUILLOSUBDN=netid=0," + tail, "QUILLOSYNC=5", "MULTIVAL=secondext", "@TSL_MSG_PW=umpw"},
                true);
  };
  EXPECT_EQ(GenerateConfiguration(um), umText("FALSE", ""));
  um.useSSL = true;
  um.certificate = "/etc/ca.pem";
  // The same entry with SSL on must differ in those two lines and nowhere else.
  EXPECT_EQ(GenerateConfiguration(um), umText("TRUE", "/etc/ca.pem"));
  // Read back: the fields the text carries (its ActiveDirectory and user class are fixed texts).
  DSMWizardEntry read = StoredAndReadBack(um);
  // The fields are compared one by one, since the entry read back does not equal the original as a
  // whole. The release is not in the text, so reading supplies it.
  EXPECT_EQ((Lines{read.base, read.login, read.port, read.host, read.certificate, read.pollingPeriod,
                   read.password, read.release}),
            (Lines{"o=corp", "cn=dm", "389", "um.corp", "/etc/ca.pem", "5", "umpw", "R3.0 or later"}));
  EXPECT_TRUE(read.useSSL);
  EXPECT_EQ(read.kind, KIND_MESSAGING);

  DSMWizardEntry ldap = entries_.back();
  // The modtype part is a list and not a string, because the line can be missing altogether.
  auto ldapText = [](const std::string& ad, const std::string& userClass, const Lines& modtype) {
    Lines lines = {"[Connection]", "Base=o=corp", "Password=%@LDAP_PW%", "Port=636", "Server=ldap.corp",
                   "User=cn=admin", "Use_SSL=FALSE", "SSL_Certificate=", "[General]", "ActiveDirectory=" + ad,
                   "GWUSER_CLASS=" + userClass, "Comment=",
                   "MandatoryAttributes=umobjectGUID,korvExtension,korvID,quilloid,solvyID", "[_Root_]",
                   "DSMID=DOREZ", "DSMRules=true", "LogfileMaxKB=3000", "Name=Tarnvel DSM"};
    // Goes after the Name line and before the includes, so the position of the optional line is
    // checked as well.
    lines.insert(lines.end(), modtype.begin(), modtype.end());
    for (const char* l : {"[_includes_]", "Include0=_dorez", "[_variables_]", "@LDAP_PW=lpw"}) lines.push_back(l);
    return Crlf(lines, true);
  };
  EXPECT_EQ(GenerateConfiguration(ldap), ldapText("false", "gwUser", {"modtype=2"}));
  EXPECT_EQ(StoredAndReadBack(ldap), ldap);
  // Empty values are not treated alike: without a modType the whole line is left out, while
  // ActiveDirectory and GWUSER_CLASS keep their lines with nothing after the equals sign.
  ldap.modType.clear();
  ldap.activeDirectory.clear();
  ldap.userClass.clear();
  EXPECT_EQ(GenerateConfiguration(ldap), ldapText("", "", {}));

  // Its kind was never set. Such an entry has no configuration, so the text must be empty even
  // though it has a name.
  DSMWizardEntry none;
  none.name = "X";
  EXPECT_EQ(GenerateConfiguration(none), "");
}

}  // namespace
}  // namespace nim::varnel
