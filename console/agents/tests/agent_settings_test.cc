/*
 * Checks how agent records are kept in the registry and how the settings code reads and rewrites
 * the kwep.config file in an agent's folder. The tests share a fixture with a registry held in
 * memory, a prompt that records its messages and two temporary folders, one for the agent and one
 * for the programs folder that supplies the template. Records go in by position and come back
 * without their password, which is read from the file instead. The failure cases check the answer,
 * the recorded message and that the record or the file on disk kept its old content.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_settings.h"
#include "recording_prompt.h"
#include "support/temp_dir.h"

namespace nim::varnel {
namespace {

using ::testing::HasSubstr;

// Each test gets a new instance, so registry content, messages and files do not carry over from
// one test to the next.
class AgentSettingsTest : public ::testing::Test {
 protected:
  // A complete record whose folder is the fixture's own, so a test decides what ReadKwepConfig
  // meets by writing or omitting kwep.config in dir_.
  CAgentInfo Agent(const std::string& name) {
    CAgentInfo info;
    info.Name = name;
    info.AgtHost = "127.0.0.1";
    info.Root = "o=corp";
    info.Nodes = "ou=A,ou=B";
    info.Port = "31500,31510";
    info.CfgFile = dir_.path();
    // A recognisable value: tests look for it to tell a password left alone from one that was
    // replaced or cleared.
    info.Password = "never stored";
    return info;
  }

  test::TempDir dir_;
  test::TempDir programs_;
  registry::MemoryRegistry registry_;
  testing::RecordingPrompt prompt_;
  // Must stay below the members it is built from, since members are initialised in order of
  // declaration.
  CAgentSettings settings_{registry_, prompt_, programs_.path()};
};

TEST_F(AgentSettingsTest, AgentsAreStoredByPositionWithoutTheirPassword) {
  ASSERT_TRUE(settings_.Save(0, Agent("first")));
  ASSERT_TRUE(settings_.Save(1, Agent("second")));
  EXPECT_EQ(settings_.CountAgents(), 2);
  CAgentInfo read;
  settings_.Load(1, read);
  EXPECT_EQ(read.Name, "second");
  EXPECT_EQ(read.AgtHost, "127.0.0.1");
  EXPECT_EQ(read.Root, "o=corp");
  EXPECT_EQ(read.Nodes, "ou=A,ou=B");
  EXPECT_EQ(read.Port, "31500,31510");
  EXPECT_EQ(read.CfgFile, dir_.path());
  EXPECT_EQ(read.Password, "");
  registry::Value stored;
  // The path is spelled out here to pin the stored layout, the key Agt followed by the position;
  // checks through AgentKeyPath alone would not notice a change of it.
  EXPECT_EQ(registry_.QueryValue("SOFTWARE\\Vellmar\\Vellmar Nimbrel\\Agent\\Agt1", "Name", 100, &stored),
            registry::QueryStatus::kOk);
  EXPECT_TRUE(registry_.SubKeys(AgentKeyPath(1)).empty());
  // kNoValue on a key that exists shows that the password was never written, not merely that Load
  // leaves it out.
  EXPECT_EQ(registry_.QueryValue(AgentKeyPath(1), "Password", 100, &stored), registry::QueryStatus::kNoValue);
}

TEST_F(AgentSettingsTest, LoadTakesOnlyStringsThatFitFiveThousandBytes) {
  ASSERT_TRUE(registry_.CreateKey(AgentKeyPath(0), ""));
  // With its terminating NUL this name takes exactly 5000 bytes, the largest size that is still
  // accepted.
  ASSERT_TRUE(registry_.SetString(AgentKeyPath(0), "Name", std::string(4999, 'n')));
  ASSERT_TRUE(registry_.SetString(AgentKeyPath(0), "Root", std::string(5000, 'r')));
  ASSERT_TRUE(registry_.SetValue(AgentKeyPath(0), "Port", {registry::ValueType::kNumber, "31500"}));
  CAgentInfo info;
  // The old values make a skipped field visible: Load leaves a field alone when its stored value
  // is too long, of another type or missing, so callers who reuse a record keep what was in it.
  info.Root = "old root";
  info.Port = "old port";
  info.Nodes = "old nodes";
  settings_.Load(0, info);
  EXPECT_EQ(info.Name.size(), 4999u);
  EXPECT_EQ(info.Root, "old root");    // 5001 bytes with its NUL
  EXPECT_EQ(info.Port, "old port");    // not a string
  EXPECT_EQ(info.Nodes, "old nodes");  // missing
}

TEST_F(AgentSettingsTest, CountStopsAtAGapAndDeleteTakesTheWholeList) {
  // Position 2 is left out. Counting goes up from 0 and ends at the first missing key, so three
  // stored agents count as 2.
  for (int n : {0, 1, 3}) ASSERT_TRUE(settings_.Save(n, Agent("a" + std::to_string(n))));
  EXPECT_EQ(settings_.CountAgents(), 2);
  settings_.Delete();
  EXPECT_EQ(settings_.CountAgents(), 0);
  // Deleting stops at the gap too: the agent after it stays.
  EXPECT_TRUE(registry_.KeyExists(AgentKeyPath(3)));
  settings_.Delete();  // an empty list is no failure
}

TEST_F(AgentSettingsTest, SaveAnswersFalseWhenAWriteFails) {
  // The key can be created and a single value write fails, which is enough for Save to answer
  // false.
  registry_.FailValueWrites("Nodes");
  EXPECT_FALSE(settings_.Save(0, Agent("x")));
  registry::MemoryRegistry no_keys;
  // The other way to fail: no key can be made at all, so the count stays 0 afterwards.
  no_keys.FailKeyCreation(true);
  CAgentSettings settings(no_keys, prompt_, programs_.path());
  EXPECT_FALSE(settings.Save(0, Agent("x")));
  EXPECT_EQ(settings.CountAgents(), 0);
}

// The file's values win over the record's: Root changes from o=corp to o=file, and the scrambled
// password arrives as plain text.
TEST_F(AgentSettingsTest, ReadingTakesTheLoginOfTheAgentsFile) {
  dir_.Write("kwep.config", "SuperUser\tcn=admin\t\"" + ScrambleKwepPassword("pw") +
                                "\"\nLdap\t\"ldap.host\"\t389\nRoot\to=file\nLocalPort\t4100\n");
  CAgentInfo info = Agent("a");
  ASSERT_TRUE(settings_.ReadKwepConfig(info));
  EXPECT_EQ(info.SuperUser, "cn=admin");
  EXPECT_EQ(info.Password, "pw");
  EXPECT_EQ(info.LdapHost, "ldap.host");
  EXPECT_EQ(info.LdapPort, "389");
  EXPECT_EQ(info.Root, "o=file");
  EXPECT_TRUE(prompt_.asked.empty());

  // Without a folder there is nothing to read. That counts as success and leaves the record
  // untouched.
  CAgentInfo no_folder;
  no_folder.Root = "kept";
  EXPECT_TRUE(settings_.ReadKwepConfig(no_folder));
  EXPECT_EQ(no_folder.Root, "kept");
}

TEST_F(AgentSettingsTest, ABrokenLineFailsTheReadingAndKeepsTheRecord) {
  // The Root line is good and comes before the broken one, yet the record keeps o=corp: values
  // reach it only when the whole file has been parsed.
  dir_.Write("kwep.config", "Root\to=file\nSuperUser\tcn=admin\n");
  CAgentInfo info = Agent("a");
  EXPECT_FALSE(settings_.ReadKwepConfig(info));
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text, "Error while parsing 'SuperUser' entry");
  EXPECT_EQ(prompt_.asked[0].icon, PromptIcon::kWarning);
  EXPECT_EQ(info.Root, "o=corp");
  EXPECT_EQ(info.Password, "never stored");
}

// Creating the file does not rescue this reading: the call still answers false and the template's
// root is not taken into the record.
TEST_F(AgentSettingsTest, AMissingFileIsReplacedByTheTemplateAndTheReadingFails) {
  programs_.Write("kwep.config", "Root\to=template\n");
  CAgentInfo info = Agent("a");
  EXPECT_FALSE(settings_.ReadKwepConfig(info));
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_THAT(prompt_.asked[0].text, HasSubstr("Cannot open 'kwep.config' file. A new one will be created."));
  EXPECT_THAT(prompt_.asked[0].text, HasSubstr("Location is:\n" + dir_.File("kwep.config")));
  EXPECT_EQ(test::ReadFile(dir_.File("kwep.config")), "Root\to=template\n");
  EXPECT_EQ(info.Root, "o=corp");

  // Without a template the second warning follows.
  info.CfgFile = dir_.File("elsewhere");
  prompt_.asked.clear();
  test::TempDir empty_programs;
  // With neither a file nor a template, both warnings are expected from one call: the file cannot
  // be opened, then the new one cannot be created.
  CAgentSettings no_template(registry_, prompt_, empty_programs.path());
  EXPECT_FALSE(no_template.ReadKwepConfig(info));
  ASSERT_EQ(prompt_.asked.size(), 2u);
  EXPECT_EQ(prompt_.asked[1].text, "New kwep config file could not be created at location:\n" +
                                       dir_.File("elsewhere") + "/kwep.config");
}

// Reads every file but the agent's, as when it cannot be read.
struct UnreadableAgentFile : KwepFiles {
  explicit UnreadableAgentFile(std::string path) : path(std::move(path)) {}
  bool Read(const std::string& file, std::string* text) override {
    // The path test comes first, so the agent's file fails without its content being touched,
    // while other paths go to the real reader.
    return file != path && KwepFiles::Read(file, text);
  }
  std::string path;
};

// A file that exists but cannot be read must not be treated as missing, or the template would
// overwrite the agent's own settings.
TEST_F(AgentSettingsTest, AFileThatCannotBeReadIsLeftAsItIs) {
  programs_.Write("kwep.config", "Root\to=template\n");
  dir_.Write("kwep.config", "Root\to=agent\n");
  UnreadableAgentFile files(dir_.File("kwep.config"));
  CAgentSettings settings(registry_, prompt_, programs_.path(), files);
  CAgentInfo info = Agent("a");
  EXPECT_FALSE(settings.ReadKwepConfig(info));
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_EQ(prompt_.asked[0].text,
            "Cannot read 'kwep.config' file; it is left as it is. Location is:\n" + dir_.File("kwep.config"));
  EXPECT_EQ(test::ReadFile(dir_.File("kwep.config")), "Root\to=agent\n");
  // Nor does the template ever take a file's place.
  EXPECT_FALSE(files.Copy(programs_.File("kwep.config"), dir_.File("kwep.config")));
  EXPECT_EQ(test::ReadFile(dir_.File("kwep.config")), "Root\to=agent\n");
}

TEST_F(AgentSettingsTest, TheRootIsRewrittenInPlace) {
  // The entry is found despite its leading blanks and lower-case name, and comes back in the
  // standard spelling; the line after it keeps its place and content.
  dir_.Write("kwep.config", "  root\to=old\nLocalPort\t4100\n");
  CAgentInfo info = Agent("a");
  ASSERT_TRUE(settings_.WriteKwepRoot(info));
  EXPECT_EQ(test::ReadFile(dir_.File("kwep.config")), "Root\to=corp\nLocalPort\t4100\n");
  info.CfgFile = dir_.File("missing");
  EXPECT_FALSE(settings_.WriteKwepRoot(info));
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_THAT(prompt_.asked[0].text, HasSubstr("Cannot read 'kwep.config' file: nothing was saved."));
}

TEST_F(AgentSettingsTest, StartUpSettingsLoadWithDefaultsAndRefuseWhatTheFileCannotHold) {
  KwepSettings s;
  EXPECT_TRUE(LoadKwepConfig(prompt_, "", &s));
  EXPECT_EQ(s.localPortSsl, "");  // nothing read without a folder
  // With a folder but no file the answer is false, yet the defaults 4010 and 636 are filled in, so
  // a form can still show them.
  EXPECT_FALSE(LoadKwepConfig(prompt_, dir_.path(), &s));
  EXPECT_EQ(s.localPortSsl, "4010");
  EXPECT_EQ(s.remotePortSsl, "636");
  ASSERT_EQ(prompt_.asked.size(), 1u);
  EXPECT_THAT(prompt_.asked[0].text, HasSubstr("OK saves nothing until the trigger agent's kwep.config is at this "
                                               "location:\n" + dir_.path()));

  const std::string old_text = "SuperUser\tcn=a\t\"\"\nRoot\to=x\n";
  dir_.Write("kwep.config", old_text);
  s.ldapHost = "h";
  // The last two bytes are one accented letter in UTF-8, outside printable ASCII. The refusal must
  // come before the file is touched, as the comparison with old_text shows.
  s.password = "caf\xC3\xA9";
  EXPECT_FALSE(RewriteKwepConfig(prompt_, dir_.path(), s));
  EXPECT_THAT(prompt_.asked.back().text, HasSubstr("printable ASCII"));
  EXPECT_EQ(test::ReadFile(dir_.File("kwep.config")), old_text);
  s.password = "fine";
  ASSERT_TRUE(RewriteKwepConfig(prompt_, dir_.path(), s));
  KwepSettings back;
  // Loading into a fresh object proves that the password went through the file and not through s.
  ASSERT_TRUE(LoadKwepConfig(prompt_, dir_.path(), &back));
  EXPECT_EQ(back.password, "fine");
}

}  // namespace
}  // namespace nim::varnel
