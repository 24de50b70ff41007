/*
 * Checks how stored configuration text becomes wizard entries, and the checks a page makes before
 * it accepts a name or password. LoadStoredDSMs and IsNameInUse run against a served configuration
 * service whose faults can be set per call, while ReadStoredEntry is given its lines directly.
 * Messages to the user are read back from a recording prompt, so a test can tell a quiet refusal
 * from a reported one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dsm_wizard_model.h"
#include "exception_id.h"
#include "protocol/text_scrambler.h"
#include "recording_prompt.h"
#include "scripted_admin.h"
#include "wizard_checks.h"
#include "wizard_fakes.h"

namespace nim::varnel {
namespace {

using protocol::ScrambleText;
using Lines = std::vector<std::string>;

class LoadStoredDSMsTest : public ::testing::Test {
 protected:
  testing::RecordingPrompt prompt_;
  testing::ServedWizardServices services_;
};

TEST_F(LoadStoredDSMsTest, KindsReleasesAndFieldsComeFromTheStoredText) {
  struct Case {
    std::string name;
    Lines lines;
    DSMKind kind;
    std::string release;
  };
  // The include line alone decides both kind and release. An unknown or absent include still
  // yields an entry, with KIND_NONE and an empty release.
  const std::vector<Case> cases = {
      {"Qdl", {"[_Includes_]", "Include0=_QDL30_Root"}, KIND_PBX, "QDL 3.0"},
      {"R11", {"Include0=_KorvathR11Root"}, KIND_PBX, "Pre QDL 3.0 (R-11)"},
      {"Old", {"Include0=_KorvathRoot"}, KIND_PBX, "Pre R-11"},
      {"Vm", {"Include0=_SolvaneRoot"}, KIND_VOICEMAIL, "R5.1 or Later"},
      {"Um", {"include0=_TslMsgRoot"}, KIND_MESSAGING, "R3.0 or later"},
      {"PrimaryLDAP", {"Include0=_dorez"}, KIND_LDAP, "N/A"},
      {"OtherLdap", {"Include0=_dorez"}, KIND_LDAP, "N/A"},
      // The words count only after the first character, and with their case.
      {"First", {"Include0=Korvath"}, KIND_NONE, ""},
      {"Case", {"Include0=_korvathRoot"}, KIND_NONE, ""},
      {"NoInclude", {"[General]", "Comment=x"}, KIND_NONE, ""},
      {"Unknown", {"Include0=_SomethingElse"}, KIND_NONE, ""},
  };
  for (const Case& c : cases) services_.config.Store(c.name, c.lines);
  // These two names are stored as well but must not become entries; the size check below would
  // otherwise find two too many.
  services_.config.Store("_QDL30_Root", {"x=1"});
  services_.config.Store("Pastrel", {"Include0=_QDL30_Root"});

  const DSMWizardEntries entries = LoadStoredDSMs(services_.configRef.in(), prompt_);
  ASSERT_EQ(entries.size(), cases.size());
  auto it = entries.begin();
  // Pairs entries and cases by position, so the entries must come back in the order in which they
  // were stored.
  for (const Case& c : cases) {
    EXPECT_EQ(it->name, c.name);
    EXPECT_EQ(it->kind, c.kind) << c.name;
    EXPECT_EQ(it->release, c.release) << c.name;
    EXPECT_EQ(it->status, EntryStatus::kSaved);
    ++it;
  }
  EXPECT_TRUE(prompt_.asked.empty());
}

TEST_F(LoadStoredDSMsTest, TheKeyTableFillsEveryField) {
  // Keys match whatever their case, as LOGIN, comment and @korv_vlk show, and so does the
  // protocol's value. The line "=ignored=1" has an empty key and sets nothing.
  const DSMWizardEntry pbx = ReadStoredEntry(
      "Pbx", {"[_connection_]", "LOGIN=admin", "port=5022", "Server=10.0.0.5", "protocol=SSH",
              "@KORV_PW=" + ScrambleText("s3cret=x"), "@korv_vlk=" + ScrambleText("vlk"), "[General]",
              "comment=main switch", "MAX_ATTENDANTS=%MAX_ATTENDANTS_CONTRY%", "=ignored=1", "Include0=_QDL30_Root"});
  EXPECT_EQ(pbx.login, "admin");
  EXPECT_EQ(pbx.port, "5022");
  EXPECT_EQ(pbx.host, "10.0.0.5");
  EXPECT_TRUE(pbx.useSSH);
  EXPECT_EQ(pbx.password, "s3cret=x");
  EXPECT_EQ(pbx.vlkKey, "vlk");
  EXPECT_EQ(pbx.comment, "main switch");
  EXPECT_TRUE(pbx.korvathOne);
  EXPECT_EQ(pbx.kind, KIND_PBX);

  // ZGV after the first character clears KORVATH ONE; a telnet protocol clears SSH.
  const DSMWizardEntry zgv =
      ReadStoredEntry("Z", {"protocol=ssh", "protocol=telnet", "MAX_ATTENDANTS=%MAX_ATTENDANTS_ZGV%"});
  // A later line for the same key wins: telnet replaces the ssh read before it.
  EXPECT_FALSE(zgv.useSSH);
  EXPECT_FALSE(zgv.korvathOne);
  // ZGV at the very start of the value does not count, so the flag stays set.
  EXPECT_TRUE(ReadStoredEntry("Z", {"MAX_ATTENDANTS=ZGV"}).korvathOne);

  // A value runs from the first equals sign to the end of the line: "Base=o=corp" gives "o=corp".
  const DSMWizardEntry ldap =
      ReadStoredEntry(kPrimaryLdap, {"[Connection]", "Base=o=corp", "User=cn=admin", "Use_SSL=true",
                                     "SSL_Certificate=/etc/ca.pem", "ActiveDirectory=false", "GWUSER_CLASS=gwUser",
                                     "modtype=2", "QUILLOSYNC=15", "@LDAP_PW=" + ScrambleText("pw")});
  EXPECT_EQ(ldap.base, "o=corp");
  EXPECT_EQ(ldap.login, "cn=admin");
  EXPECT_TRUE(ldap.useSSL);
  EXPECT_EQ(ldap.certificate, "/etc/ca.pem");
  // Kept as text, not turned into a bool, so it can be written back as it was read.
  EXPECT_EQ(ldap.activeDirectory, "false");
  EXPECT_EQ(ldap.userClass, "gwUser");
  EXPECT_EQ(ldap.modType, "2");
  EXPECT_EQ(ldap.pollingPeriod, "15");
  EXPECT_EQ(ldap.password, "pw");
  // "@" keys without "_PW" or "_VLK" after the "@", and such words without the "@", set nothing.
  const DSMWizardEntry other = ReadStoredEntry("O", {"@OTHER=" + ScrambleText("x"), "KORV_PW=plain", "@_PWx=" + ScrambleText("y")});
  // "@_PWx" is enough to set the password, since the word may stand anywhere after the "@";
  // "KORV_PW=plain" lacks the "@" and is passed over.
  EXPECT_EQ(other.password, "y");
  EXPECT_TRUE(other.vlkKey.empty());
}

TEST_F(LoadStoredDSMsTest, AFailingCallIsShownAndWhatWasReadIsKept) {
  services_.config.Store("A", {"Include0=_SolvaneRoot"});
  services_.config.faults["ListConfigurations"] = test::FakeFault::kTransient;
  // The failure occurs before any name is known, so the result is empty and the user is told once.
  EXPECT_TRUE(LoadStoredDSMs(services_.configRef.in(), prompt_).empty());
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, kServiceNotReachedText);
  EXPECT_EQ(prompt_.asked[0].caption, kAppTitle);

  services_.config.faults.clear();
  // Now the listing succeeds and reading A fails; A is left out instead of being returned half
  // filled, again with a single message.
  services_.config.faults["GetConfiguration"] = test::FakeFault::kCommFailure;
  prompt_.asked.clear();
  EXPECT_TRUE(LoadStoredDSMs(services_.configRef.in(), prompt_).empty());
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "the service stopped");
}

TEST_F(LoadStoredDSMsTest, TheNameCheckSearchesTheListFirstThenTheStoredNamesBothExactly) {
  services_.config.Store("Stored", {"Include0=_Nothing"});
  DSMWizardEntries list(1);
  list.front().name = "Stored";
  EXPECT_TRUE(IsNameInUse(list, services_.configRef.in(), "Stored", prompt_));
  EXPECT_EQ(prompt_.asked.back().text, WizardString(kTextNameInWizard));
  // A match in the wizard's own list is decided without calling the service.
  EXPECT_THAT(services_.log.calls(), ::testing::IsEmpty());

  EXPECT_TRUE(IsNameInUse({}, services_.configRef.in(), "Stored", prompt_));
  EXPECT_EQ(prompt_.asked.back().text, WizardString(kTextNameStored));
  EXPECT_EQ(prompt_.asked.back().caption, "Warning!");
  prompt_.asked.clear();
  // Differs from the stored name only in case, and counts as free in both places.
  EXPECT_FALSE(IsNameInUse(list, services_.configRef.in(), "stored", prompt_));
  EXPECT_TRUE(prompt_.asked.empty());

  // A DSM defined under the name (with a configuration of another name)
  // takes it too: Finish's DefineDS would replace its definition.
  services_.config.defined = {testing::MakeDSM("Defined")};
  EXPECT_TRUE(IsNameInUse({}, services_.configRef.in(), "Defined", prompt_));
  ASSERT_FALSE(prompt_.asked.empty());
  EXPECT_EQ(prompt_.asked.back().text, WizardString(kTextNameStored));
  prompt_.asked.clear();
  EXPECT_FALSE(IsNameInUse({}, services_.configRef.in(), "Fresh", prompt_));
  EXPECT_TRUE(prompt_.asked.empty());

  // A name check that cannot list the stored names keeps the page open.
  for (const char* listing : {"ListConfigurations", "ListDefinedDS"}) {
    // Cleared on each pass so that just one of the two listings fails at a time; either failure
    // alone must block the name.
    services_.config.faults.clear();
    services_.config.faults[listing] = test::FakeFault::kTransient;
    // True here means "do not accept", since a name that could not be checked may already be
    // taken.
    EXPECT_TRUE(IsNameInUse({}, services_.configRef.in(), "Fresh", prompt_)) << listing;
    EXPECT_EQ(prompt_.asked.back().text, kServiceNotReachedText);
  }
}

TEST(WizardChecksTest, NamesConfirmationsAndActiveDSMs) {
  testing::RecordingPrompt prompt;
  // An empty name is valid at this point because the pages test for blank fields themselves. A
  // space, a hyphen and the two bytes of an accented letter are each refused.
  for (const auto& [name, valid] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"A_1", true}, {"Enter Name", false}, {"a-b", false}, {"caf\xc3\xa9", false}}) {
    EXPECT_EQ(IsValidDSMName(name, prompt), valid) << name;
  }
  EXPECT_EQ(prompt.asked.back().text, WizardString(kTextBadName));

  EXPECT_TRUE(ConfirmMatches("pw", "pw", false, prompt));
  EXPECT_FALSE(ConfirmMatches("PW", "pw", false, prompt));
  EXPECT_EQ(prompt.asked.back().text, "Password and Confirm Password fields do not match.");
  // The third argument chooses the wording, VLK instead of Password.
  EXPECT_FALSE(ConfirmMatches("", "k", true, prompt));
  EXPECT_EQ(prompt.asked.back().text, "VLK and Confirm VLK fields do not match.");

  // PBX1 is running and pbx1 is not, so looking up "pbx1" gives true only because the search stops
  // at the first match without regard to case. "VM" does find Vm, but that one is not running.
  const std::vector<Nim::DSInfo> defined = {testing::MakeDSM("PBX1", Nim::running), testing::MakeDSM("pbx1"),
                                            testing::MakeDSM("Vm")};
  EXPECT_TRUE(IsDSMActive(defined, "pbx1"));  // the first match, case aside
  EXPECT_FALSE(IsDSMActive(defined, "VM"));
  EXPECT_FALSE(IsDSMActive(defined, "none"));
  EXPECT_FALSE(IsDSMActive({}, "PBX1"));

  EXPECT_EQ(GetTypeText(KIND_PBX), "Vellmar Server");
  EXPECT_EQ(GetTypeText(KIND_VOICEMAIL), "Solvane Vomax");
  EXPECT_EQ(GetTypeText(KIND_MESSAGING), "Tessaline Server");
  // LDAP entries have no type text of their own and share "Other" with entries of no known kind.
  EXPECT_EQ(GetTypeText(KIND_LDAP), "Other");
  EXPECT_EQ(GetTypeText(KIND_NONE), "Other");
}

}  // namespace
}  // namespace nim::varnel
