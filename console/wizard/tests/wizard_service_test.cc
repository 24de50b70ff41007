// Finish against the real administration service and activator: what the
// wizard stores is what a DSM host reads, and its DSMs are defined and
// registered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "dsm_wizard_model.h"
#include "dsmhost/dsm_configuration.h"
#include "protocol/text_scrambler.h"
#include "protocol/win_config.h"
#include "recording_prompt.h"
#include "support/road_processes.h"
#include "wizard_fakes.h"

namespace nim::varnel {
namespace {

using Lines = std::vector<std::string>;

// Shows nothing and answers false to Cancelled, so OnFinish is never asked to stop before both
// entries have been handled.
class QuietProgress : public CreatingDSMsProgress {
 public:
  void Open(int) override {}
  void SetProgressText(const std::string&, bool) override {}
  void StepProgress() override {}
  bool Cancelled() override { return false; }
  void Close() override {}
};

// Copies a CORBA string sequence into a plain vector, which the gmock container matchers can work
// on and which no longer depends on the sequence.
Lines Strings(const Nim::SeqStr& seq) {
  Lines lines;
  for (CORBA::ULong i = 0; i < seq.length(); ++i) lines.emplace_back(seq[i].in());
  return lines;
}

TEST(WizardServiceTest, FinishStoresScrambledSecretsDefinesAndRegistersTheDSMs) {
  nim::test::RoadProcesses road(ROAD_DIR);
  road.Start();
  Nim::ConfigMgr_ptr config = road.config();
  // The include section an installation ships for the LDAP DSM.
  Nim::SeqStr include;
  // The length has to be set before the elements are assigned, since indexing does not grow a
  // CORBA sequence.
  include.length(2);
  include[0] = "[General]";
  include[1] = "Origin=include";
  ASSERT_TRUE(config->SetConfiguration("_dorez", Nim::ds, include));

  testing::RecordingPrompt prompt;
  CSecurityRights rights;
  // The ports hold pointers to prompt, view and rights, so these locals have to outlive both
  // wizard models built below.
  testing::SetWizardRight(rights, true);
  FunctionWizardView view;
  int refreshes = 0;
  view.refresh = [&] { ++refreshes; };
  DSMWizardPorts ports;
  ports.configMgr = config;
  ports.deviceMgr = road.device();
  ports.prompt = &prompt;
  ports.view = &view;
  ports.rights = &rights;
  CDSMWizardModel wizard(ports);
  wizard.OnInitDialog();
  // With no box recorded so far, whatever the prompt holds after OnFinish was raised by OnFinish.
  ASSERT_TRUE(prompt.asked.empty());

  DSMWizardEntry vm;
  vm.name = "VMW";
  vm.kind = KIND_VOICEMAIL;
  vm.status = EntryStatus::kNotSaved;
  vm.login = "vmadmin";
  vm.password = "vm secret";
  vm.host = "vm.corp";
  // Pushed straight into the list, the entries bypass the checks of the wizard's pages and go to
  // Finish as they stand.
  wizard.entries.push_back(vm);
  DSMWizardEntry ldap;
  ldap.name = kPrimaryLdap;
  ldap.kind = KIND_LDAP;
  ldap.status = EntryStatus::kNotSaved;
  ldap.login = "cn=admin,o=corp";
  // The equals sign inside the password tests that readers keep the whole value: the driver's
  // store must return "ld=pw", not "ld".
  ldap.password = "ld=pw";
  ldap.host = "ldap.corp";
  ldap.port = "389";
  ldap.base = "o=corp";
  wizard.entries.push_back(ldap);
  QuietProgress progress;
  wizard.OnFinish(progress);
  // ADD_FAILURE does not end the test, so each box that was shown is reported with its text.
  for (const auto& asked : prompt.asked) ADD_FAILURE() << asked.text;
  // The counter is not reset after OnInitDialog, so the two refreshes cover opening and finishing
  // together.
  EXPECT_EQ(refreshes, 2);
  for (const DSMWizardEntry& entry : wizard.entries) EXPECT_EQ(entry.status, EntryStatus::kSaved) << entry.name;

  // The service keeps the lines grouped by section.
  Nim::SeqStr_var storedVm = config->GetConfiguration("VMW", Nim::ds);
  // Scrambling the clear text again has to give the stored value, so the comparison relies on
  // equal input giving equal output.
  EXPECT_THAT(Strings(storedVm.in()), ::testing::Contains("@SOLVANE_PWD=" + protocol::ScrambleText("vm secret")));
  Nim::SeqStr_var storedLdap = config->GetConfiguration(kPrimaryLdap, Nim::ds);
  EXPECT_THAT(Strings(storedLdap.in()), ::testing::Contains("@LDAP_PW=" + protocol::ScrambleText("ld=pw")));
  // Both passwords are looked for in both configurations, so a secret written in clear to the
  // wrong DSM would be found too.
  for (const Lines& lines : {Strings(storedVm.in()), Strings(storedLdap.in())}) {
    for (const std::string& line : lines) {
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("vm secret")));
      EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("ld=pw")));
    }
  }

  Nim::DSInfoSeq_var defined = config->ListDefinedDS();
  Lines names;
  for (CORBA::ULong i = 0; i < defined->length(); ++i) names.emplace_back(defined[i].dsmName.in());
  // A superset is enough here: definitions beyond these two do not fail the test.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"DOREZ", "VMW"}));
  for (const char* dsm : {"DOREZ", "VMW"}) {
    EXPECT_STREQ(road.Server(dsm).name.in(), dsm);
    // The non-empty working folder is taken as the sign that the DSM was registered, beyond being
    // defined.
    EXPECT_FALSE(std::string(road.Server(dsm).working_folder.in()).empty()) << dsm << " is not registered";
  }

  // The DSM host reads the clear password through the secured variable.
  Nim::SeqStr_var expanded = config->GetConfigurationExp(kPrimaryLdap, Nim::ds);
  protocol::CWinConfigEx store(nullptr, 2);  // as the DSM host sets up its driver's store
  store.ResolveParameters(1);
  dsmhost::ReadConfigurationData(expanded.in(), store);
  EXPECT_EQ(store.GetString("Connection", "Password", ""), "ld=pw");
  EXPECT_EQ(store.GetString("Connection", "Server", ""), "ldap.corp");
  // The LDAP entry sets no Origin, so this value comes from the include section stored at the
  // start and shows that the include was expanded.
  EXPECT_EQ(store.GetString("General", "Origin", ""), "include");

  // Opened again, the wizard recognises both.
  CDSMWizardModel reopened(ports);
  // This model shares only the ports with the first one, so the entries it lists were read back
  // and not carried over.
  reopened.OnInitDialog();
  // An assertion that ends the test, because the next lines index both rows.
  ASSERT_EQ(reopened.rows.size(), 2u);
  EXPECT_EQ(reopened.rows[0].name, "DOREZ");
  EXPECT_EQ(reopened.rows[1].name, "VMW");
  EXPECT_EQ(reopened.rows[1].release, "R5.1 or Later");
  for (const DSMWizardEntry& entry : reopened.entries)
    EXPECT_EQ(entry.password, entry.name == "VMW" ? "vm secret" : "ld=pw") << entry.name;
}

}  // namespace
}  // namespace nim::varnel
