// The configuration editor against a running administration service: what
// it saves is what a DSM host reads.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config_editor_model.h"
#include "dsmhost/dsm_configuration.h"
#include "orb/naming.h"
#include "protocol/text_scrambler.h"
#include "protocol/win_config.h"
#include "recording_prompt.h"
#include "support/child_process.h"
#include "support/naming_service.h"
#include "support/temp_dir.h"
#include "support/ostrel_sandbox.h"
#include "support/test_orb.h"

namespace nim::varnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nim::test::ChildProcess;
using Lines = std::vector<std::string>;

// Answers each key request with the current `key` and one fixed value, and notes the section it
// was asked for. The test changes `key` between calls to try a refused name and then an accepted
// one.
class FixedKey : public SecureKeyEditor {
 public:
  bool Run(SecureKeyRequest& request) override {
    sections.push_back(request.section);
    request.key = key;
    // The value holds "=", a space and brackets, so a reader that split at the last "=" or took
    // "[x]" for a section header would fail the checks below.
    request.value = "s3cr=t [x]";
    return true;
  }
  Lines sections;
  std::string key = "Password";
};

class Namer : public NewConfigNamer {
 public:
  bool Ask(const Lines&, std::string* name) override {
    *name = "MailStore";
    return true;
  }
};

class ConfigEditorServiceTest : public ::testing::Test {
 protected:
  // Sets config_, which Open needs. A failed ASSERT only leaves this helper, so the caller wraps
  // it in ASSERT_NO_FATAL_FAILURE to end the test as well.
  void StartService() {
    std::string output;
    ASSERT_EQ(service_.Install(OSTREL_INSTALL, &output), 0) << output;
    ostrel_ = service_.Start(OSTREL_PROGRAM, names_.InitRef());
    CORBA::Object_var root = nim::test::Resolve(names_.Corbaloc());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root);
    CORBA::Object_var obj = orb::ResolveName(context.in(), "ConfigMgr");
    config_ = Nim::ConfigMgr::_narrow(obj);
  }
  // Each call builds a new model over the same service, so what a later editor shows is not left
  // over in memory from an earlier one.
  std::unique_ptr<CConfigEditorModel> Open() {
    auto model = std::make_unique<CConfigEditorModel>(config_.in(), prompt_, dir_.File("varnel.ini"));
    model->deviceClass = Nim::ds;
    model->LoadConfigurationList();
    return model;
  }

  nim::test::OstrelSandbox service_{"cfgsvc"};
  // Refers into service_, so it has to be declared after it. Destruction runs in reverse order:
  // the child process handle goes before the naming service and the sandbox.
  const nim::test::TempDir& dir_ = service_.dir();
  nim::test::NamingService names_;
  std::unique_ptr<ChildProcess> ostrel_;
  Nim::ConfigMgr_var config_;
  testing::RecordingPrompt prompt_;
};

TEST_F(ConfigEditorServiceTest, AKeyAddedInTheEditorIsReadPlainFromTheExpandedConfiguration) {
  ASSERT_NO_FATAL_FAILURE(StartService());
  {
    auto editor = Open();
    Namer namer;
    editor->AddConfiguration(namer);
    editor->SelectConfiguration("MailStore");
    ASSERT_EQ(editor->currentName, "MailStore");
    editor->details = "[Connection]\r\nHost=mail.corp\r\n@Login=clerk\r\n";
    editor->modified = true;
    editor->Save();
  }
  FixedKey key;
  {
    auto editor = Open();
    editor->SelectConfiguration("MailStore");
    // The "@" line typed into the details comes back in `secured`, scrambled. Index 0 is the
    // section header, the row that AddKey is given below.
    ASSERT_EQ(editor->secured, (Lines{"[Connection]", "@Login=" + protocol::ScrambleText("clerk")}));
    // A key holding "=" would read back as "@Pass" with the value "word=...".
    key.key = "Pass=word";
    ASSERT_EQ(editor->AddKey(0, key), 0);
    EXPECT_EQ(prompt_.asked.back().text, "A key cannot hold \"=\": the value would begin there.");
    prompt_.asked.clear();
    key.key = "Password";
    ASSERT_EQ(editor->AddKey(0, key), 1);
    editor->Done();
  }
  // The refused name is recorded too, because the "=" check runs on what the key editor returned.
  // Both requests carry the section with its brackets.
  EXPECT_EQ(key.sections, (Lines{"[Connection]", "[Connection]"}));
  // Done asks before it commits the added key.
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Save Changes?");

  Nim::SeqStr_var expanded = config_->GetConfigurationExp("MailStore", Nim::ds);
  protocol::CWinConfigEx store(nullptr, 2);  // as the DSM host holds it
  // In the store a section is looked up without brackets, a secured key keeps its "@", and its
  // value is plain text.
  dsmhost::ReadConfigurationData(expanded.in(), store);
  EXPECT_EQ(store.GetString("Connection", "@Password", ""), "s3cr=t [x]");
  EXPECT_EQ(store.GetString("Connection", "@Login", ""), "clerk");
  EXPECT_EQ(store.GetString("Connection", "Host", ""), "mail.corp");

  auto reopened = Open();
  reopened->SelectConfiguration("MailStore");
  EXPECT_EQ(reopened->details, "[Connection]\r\nHost=mail.corp\r\n");
  EXPECT_EQ(reopened->secured, (Lines{"[Connection]", "@Login=" + protocol::ScrambleText("clerk"),
                                      "@Password=" + protocol::ScrambleText("s3cr=t [x]")}));
  ASSERT_EQ(ostrel_->Stop(), 0) << ostrel_->Output();
}

}  // namespace
}  // namespace nim::varnel
