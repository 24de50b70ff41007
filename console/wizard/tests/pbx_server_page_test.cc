/*
 * Tests the PBX page of the wizard and the configuration text made from a PBX entry. A page test
 * opens a page over the fixture's entry list, changes the page's public fields, calls Done and
 * then checks the recorded prompt and the entry list. Add and Copy pages write to a blank entry at
 * the end of the list, while Edit pages write to the entry they were opened on. The last test
 * needs no page: it generates the text, scrambles its secrets as for storing and parses it back
 * into an entry.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config_editor_model.h"
#include "protocol/text_scrambler.h"
#include "pbx_server_page.h"
#include "recording_prompt.h"
#include "wizard_fakes.h"

namespace nim::varnel {
namespace {

using Lines = std::vector<std::string>;

// Pages hold pointers to the prompt, the services and the entry list kept here, so a page must not
// outlive the fixture. Main is both in the list and in the store, which is the normal state of an
// entry that was saved earlier.
class PBXServerPageTest : public ::testing::Test {
 protected:
  PBXServerPageTest() {
    DSMWizardEntry source;
    source.name = "Main";
    source.kind = KIND_PBX;
    source.login = "admin";
    source.password = "pw";
    // Port and release differ on purpose from what an Add page presets (5023 and QDL 3.0), so a
    // Copy page that showed presets instead of the source's values would be noticed.
    source.port = "5022";
    source.host = "10.1.1.1";
    source.vlkKey = "vlk";
    source.comment = "hq";
    source.release = "Pre R-11";
    source.korvathOne = true;
    source.useSSH = true;
    entries_.push_back(source);
    services_.config.Store("Main", {"Include0=_KorvathRoot"});
    // This name is in the store but not in entries_, so a conflict with it gives the stored-name
    // message and not the one for a name in the list.
    services_.config.Store("Taken", {"Include0=_Unknown"});
  }

  // In Add and Copy mode each call also appends a blank entry to entries_, which is why tests look
  // for the page's result in entries_.back(). Edit appends nothing.
  PBXServerPage Page(PageMode mode, const std::string& pageName = "") {
    PBXServerPage page(testing::PageContext(entries_, services_, prompt_, mode, pageName));
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_TRUE(page.Open());
    return page;
  }
  // Sets the required fields that an Add page leaves blank. Port and release keep their presets
  // and the VLK pair is not touched, so a case has to spoil just one thing.
  static void Fill(PBXServerPage& page) {
    page.name = "New_1";
    page.host = "pbx.corp";
    page.login = "craft";
    page.password = page.confirmPassword = "pw";
  }
  // Gives an empty string when nothing was asked, so comparing with an empty message also checks
  // that an accepted page raised no prompt.
  std::string LastText() const { return prompt_.asked.empty() ? "" : prompt_.asked.back().text; }

  testing::RecordingPrompt prompt_;
  testing::ServedWizardServices services_;
  DSMWizardEntries entries_;
};

TEST_F(PBXServerPageTest, AddPresetsTheTelnetPortAndFirstReleaseAndSSHReplacesThePort) {
  PBXServerPage page = Page(MODE_ADD);
  EXPECT_EQ(page.port, "5023");
  EXPECT_EQ(page.release, "QDL 3.0");
  EXPECT_TRUE(page.name.empty());
  EXPECT_FALSE(page.useSSH || page.korvathOne);
  // A typed port makes the replacement visible. Turning SSH on changes 7000 to 5022 and turning it
  // off changes 7001 to 5023, so a custom port is lost in both directions.
  page.port = "7000";
  page.OnSSH(true);
  EXPECT_EQ(page.port, "5022");
  page.port = "7001";
  page.OnSSH(false);
  EXPECT_EQ(page.port, "5023");
}

// The order checked is blank fields, then the password pair, then the VLK pair, with the name
// cases run on pages whose other fields are in order. Each refusal must show the message of the
// first check that fails.
TEST_F(PBXServerPageTest, ValidateStopsAtTheFirstFailureInItsOrder) {
  struct Case {
    const char* what;
    std::function<void(PBXServerPage&)> change;
    std::string message;  // empty: accepted
  };
  const std::string blank = WizardString(kTextPbxFieldBlank);
  // Some cases break two rules to fix the order. With no confirmation, "pw" and "" also differ,
  // yet the blank message is expected. A VLK confirmation alone is enough to excuse a missing
  // password in the blank check, and the page then fails on the VLK mismatch. The pairs "pw" and
  // "PW", and "k" and "K", show that case counts.
  const std::vector<Case> cases = {
      {"no host", [](PBXServerPage& p) { p.host.clear(); }, blank},
      {"no login", [](PBXServerPage& p) { p.login.clear(); }, blank},
      {"no port", [](PBXServerPage& p) { p.port.clear(); }, blank},
      {"no name", [](PBXServerPage& p) { p.name.clear(); }, blank},
      {"no password, no VLK", [](PBXServerPage& p) { p.password = p.confirmPassword = ""; }, blank},
      {"no confirmation", [](PBXServerPage& p) { p.confirmPassword.clear(); }, blank},
      {"no password, a VLK key", [](PBXServerPage& p) { p.password = p.confirmPassword = ""; p.vlkKey = p.confirmVlkKey = "k"; }, ""},
      {"no password, only a VLK confirmation",
       [](PBXServerPage& p) { p.password = p.confirmPassword = ""; p.confirmVlkKey = "k"; },
       "VLK and Confirm VLK fields do not match."},
      {"password mismatch", [](PBXServerPage& p) { p.confirmPassword = "PW"; },
       "Password and Confirm Password fields do not match."},
      {"password before VLK", [](PBXServerPage& p) { p.confirmPassword = "x"; p.vlkKey = "k"; },
       "Password and Confirm Password fields do not match."},
      {"VLK mismatch", [](PBXServerPage& p) { p.vlkKey = "k"; p.confirmVlkKey = "K"; },
       "VLK and Confirm VLK fields do not match."},
      {"stored name", [](PBXServerPage& p) { p.name = "Taken"; }, WizardString(kTextNameStored)},
      {"name in the list", [](PBXServerPage& p) { p.name = "Main"; }, WizardString(kTextNameInWizard)},
      {"bad name", [](PBXServerPage& p) { p.name = "New 1"; }, WizardString(kTextBadName)},
  };
  for (const Case& c : cases) {
    // Drops the entry that the previous round appended, so each case starts with Main alone and an
    // accepted New_1 cannot affect a later one.
    entries_.resize(1);
    // Without this an accepted case would still see the message of the case before it.
    prompt_.asked.clear();
    PBXServerPage page = Page(MODE_ADD);
    Fill(page);
    c.change(page);
    EXPECT_EQ(page.Done(), c.message.empty()) << c.what;
    EXPECT_EQ(LastText(), c.message) << c.what;
    if (!c.message.empty()) {
      // The last entry is the blank one made for this page. A refused Done must leave it without a
      // kind, since the fields are to be written after all checks have passed.
      EXPECT_EQ(entries_.back().kind, KIND_NONE) << c.what << ": the entry was written";
    }
  }
}

TEST_F(PBXServerPageTest, DoneWritesTheAppendedEntry) {
  PBXServerPage page = Page(MODE_ADD);
  Fill(page);
  page.comment = "branch";
  page.release = "Pre QDL 3.0 (R-11)";
  page.korvathOne = true;
  // Uses the handler and not the bare flag, so the port follows: the preset 5023 becomes 5022 and
  // reaches the entry that way.
  page.OnSSH(true);
  page.vlkKey = page.confirmVlkKey = "key";
  ASSERT_TRUE(page.Done());
  const DSMWizardEntry& entry = entries_.back();
  EXPECT_EQ(entry.name, "New_1");
  EXPECT_EQ(entry.kind, KIND_PBX);
  EXPECT_EQ(entry.status, EntryStatus::kNotSaved);
  EXPECT_EQ(entry.editMode, MODE_ADD);
  EXPECT_EQ(entry.port, "5022");
  EXPECT_EQ(entry.host, "pbx.corp");
  EXPECT_EQ(entry.login, "craft");
  EXPECT_EQ(entry.password, "pw");
  EXPECT_EQ(entry.vlkKey, "key");
  EXPECT_EQ(entry.comment, "branch");
  EXPECT_EQ(entry.release, "Pre QDL 3.0 (R-11)");
  EXPECT_TRUE(entry.korvathOne && entry.useSSH);
  // Done must fill the appended entry and leave the one that was already there alone.
  EXPECT_EQ(entries_.front().name, "Main");
}

// Both confirmation fields are filled from the source, so a copy can be accepted without typing
// the secrets again. The placeholder name contains a space, as the refused "New 1" does, so the
// user has to replace it before Done succeeds.
TEST_F(PBXServerPageTest, CopyOpensWithTheSourceAndEnterNameWhichIsRefused) {
  PBXServerPage page = Page(MODE_COPY, "Main");
  EXPECT_EQ(page.name, "Enter Name");
  EXPECT_EQ(page.password, "pw");
  EXPECT_EQ(page.confirmPassword, "pw");
  EXPECT_EQ(page.vlkKey, "vlk");
  EXPECT_EQ(page.confirmVlkKey, "vlk");
  EXPECT_EQ(page.port, "5022");
  EXPECT_EQ(page.host, "10.1.1.1");
  EXPECT_EQ(page.login, "admin");
  EXPECT_EQ(page.comment, "hq");
  EXPECT_EQ(page.release, "Pre R-11");
  EXPECT_TRUE(page.useSSH && page.korvathOne);
  EXPECT_FALSE(page.Done());
  EXPECT_EQ(LastText(), WizardString(kTextBadName));
  // The same page is used again after the refusal: correcting the name is enough, and the other
  // fields are still in place.
  page.name = "Copy1";
  EXPECT_TRUE(page.Done());
  EXPECT_EQ(entries_.back().name, "Copy1");
  EXPECT_EQ(entries_.back().editMode, MODE_COPY);
  EXPECT_EQ(entries_.front().name, "Main");
}

TEST_F(PBXServerPageTest, EditKeepsItsNameFreelyButARenameIsCheckedLikeAnAdd) {
  DSMWizardEntry second;
  second.name = "Second";
  second.kind = KIND_PBX;
  second.release = "something else";
  // Second is put in the list but not in the store, the opposite of Taken, so the rename checks
  // below can tell the two conflicts apart.
  entries_.push_back(second);

  PBXServerPage other = Page(MODE_EDIT, "Second");
  EXPECT_EQ(other.release, "QDL 3.0");  // an unknown release shows the first item

  PBXServerPage page = Page(MODE_EDIT, "Main");
  EXPECT_EQ(page.name, "Main");
  page.comment = "changed";
  EXPECT_TRUE(page.Done());  // its own stored name is no conflict
  EXPECT_EQ(entries_.front().comment, "changed");
  EXPECT_EQ(entries_.front().status, EntryStatus::kNotSaved);
  EXPECT_EQ(entries_.front().editMode, MODE_EDIT);

  for (const auto& [name, message] : std::vector<std::pair<std::string, std::string>>{
           {"Taken", WizardString(kTextNameStored)}, {"Second", WizardString(kTextNameInWizard)}}) {
    page.name = name;
    EXPECT_FALSE(page.Done()) << name;
    EXPECT_EQ(LastText(), message);
    // The refused rename must not have reached the entry, although the page's own field already
    // holds the new name.
    EXPECT_EQ(entries_.front().name, "Main");
  }
  // This name is neither stored nor listed. The entry is renamed in place, at the front of the
  // list.
  page.name = "Renamed";
  EXPECT_TRUE(page.Done());
  EXPECT_EQ(entries_.front().name, "Renamed");
}

// "main" differs from the listed name in case alone, so the lookup has to be case-sensitive. Open
// reports the failure by its result.
TEST_F(PBXServerPageTest, EditOrCopyOfANameNotInTheListOpensNothing) {
  EXPECT_FALSE(PBXServerPage(testing::PageContext(entries_, services_, prompt_, MODE_EDIT, "main")).Open());
  EXPECT_FALSE(PBXServerPage(testing::PageContext(entries_, services_, prompt_, MODE_COPY, "Other")).Open());
}

// The configuration text, line by line, for the choices of an entry.
Lines PbxText(const std::string& include, const std::string& protocol, const std::string& comment,
              const std::string& variant, const Lines& secured) {
  // The password and yek lines hold references, and the values follow in the `secured` lines at
  // the end. The yek reference stays even for an entry without a key, whose @KORV_VLK line is left
  // out.
  Lines lines = {"[_Includes_]", "Include0=" + include, "[_connection_]", "login=craft", "ZEPL=3",
                 "password=%@KORV_PW%", "port=5023", "Server=10.0.0.9", "protocol=" + protocol, "yek=%@KORV_VLK%",
                 "[_root_]", "DSMRules=FALSE", "LogfileMaxKB=3000", "[General]", "Comment=" + comment,
                 "[_variables_]", "DSID=Pbx_7",
                 "ABBR_FID_NO=%ABBR_FID_" + variant + "%", "MAX_ATTENDANTS=%MAX_ATTENDANTS_" + variant + "%",
                 "MAX_CIRCUITPACKS=%MAX_CIRCUITPACKS_" + variant + "%",
                 "MAX_IPNETREGIONS=%MAX_IPNETREGIONS_" + variant + "%", "MAX_TENANTS=%MAX_TENANTS_" + variant + "%"};
  lines.insert(lines.end(), secured.begin(), secured.end());
  return lines;
}

// The release picks the include, SSH picks the protocol word, and korvathOne picks the suffix of
// the five limits: CONTRY when set, ZGV when not. The port comes from the entry and stays 5023
// even where the protocol is ssh.
TEST(PBXConfigurationTest, GoldenTextsReadBackIntoTheSameEntry) {
  struct Case {
    std::string release;
    bool korvathOne;
    bool ssh;
    std::string vlk;
    std::string comment;
    Lines expected;
  };
  // The comment "x=y" checks that reading splits a line at its first equals sign, so the value may
  // contain another. The empty comment must still produce its line.
  const std::vector<Case> cases = {
      {"QDL 3.0", false, false, "k1", "hq",
       PbxText("_QDL30_Root", "telnet", "hq", "ZGV", {"@KORV_VLK=k1", "@KORV_PW=pw"})},
      {"Pre QDL 3.0 (R-11)", true, true, "k2", "",
       PbxText("_KorvathR11Root", "ssh", "", "CONTRY", {"@KORV_VLK=k2", "@KORV_PW=pw"})},
      {"Pre R-11", true, false, "", "x=y",
       PbxText("_KorvathRoot", "telnet", "x=y", "CONTRY", {"@KORV_PW=pw"})},
      {"Pre R-11", false, true, "", "old",
       PbxText("_KorvathRoot", "ssh", "old", "ZGV", {"@KORV_PW=pw"})},
  };
  for (const Case& c : cases) {
    DSMWizardEntry entry;
    entry.name = "Pbx_7";
    entry.kind = KIND_PBX;
    entry.login = "craft";
    entry.password = "pw";
    entry.port = "5023";
    entry.host = "10.0.0.9";
    entry.release = c.release;
    entry.korvathOne = c.korvathOne;
    entry.useSSH = c.ssh;
    entry.vlkKey = c.vlk;
    entry.comment = c.comment;
    const std::string text = GeneratePBXConfiguration(entry);
    std::string expected;
    // CRLF goes between lines and not after the last one, so the expected text ends with the
    // password itself.
    for (size_t i = 0; i < c.expected.size(); ++i) expected += (i ? "\r\n" : "") + c.expected[i];
    EXPECT_EQ(text, expected) << c.release;

    // What Finish stores, read back as the wizard reads it when it opens.
    Lines stored = SplitLines(text);
    ScrambleTypedKeys(&stored);
    // The password line comes last in each case, so back() finds it. Its value is scrambled while
    // the key in front of it stays readable.
    EXPECT_EQ(stored.back(), "@KORV_PW=" + protocol::ScrambleText("pw"));
    DSMWizardEntry read = ReadStoredEntry("Pbx_7", stored);
    // Whole entries are compared, status included, and one read from the store counts as saved.
    entry.status = EntryStatus::kSaved;
    EXPECT_EQ(read, entry) << c.release;
  }
}

}  // namespace
}  // namespace nim::varnel
