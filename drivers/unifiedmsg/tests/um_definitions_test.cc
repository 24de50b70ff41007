/*
 * Checks how type definitions and the class mapping are read from configuration sections under the
 * options of UmMappingOptions. Small helpers turn key lists into an in-memory configuration, and
 * most tests load one section from a complete baseline with a single key changed, so a different
 * result comes from that key. The later tests list several types together to see which are kept
 * and which one matches, and set a root directly on a definition.
 */
#include "driver/um_definitions.h"

#include <gtest/gtest.h>

#include "driver/object_definition.h"
#include "ldap_test_support.h"
#include "protocol/win_config.h"

using nim::protocol::CWinConfigEx;

using nim::ldap::ClassMapping;
using nim::ldap::LDAPObjectDef;
using nim::um::UmMappingOptions;

namespace {

using Keys = std::vector<std::pair<std::string, std::string>>;

std::unique_ptr<CWinConfigEx> Config(const std::string& section, const Keys& keys) {
  auto config = std::make_unique<CWinConfigEx>(nullptr, 2);
  for (const auto& [key, value] : keys) config->PutString(section.c_str(), key.c_str(), value.c_str());
  return config;
}

// A complete section that loads as it stands. AttrNumber counts the two numbered Attr keys.
const Keys kSubscriber = {{"AttrNumber", "2"},          {"Attr1", "MailboxNumber"},
                          {"Attr2", "cn"},              {"ClassChain", "top,umSubscriber"},
                          {"Root", "ou=subscribers,o=um"}, {"DNAttr", "MailboxNumber"}};

// Works on its own copy of the list, so the shared baseline stays as it is for the next test. An
// existing key is replaced in place, an absent one is appended, and removing an absent key changes
// nothing.
Keys With(Keys keys, const std::string& key, const std::string& value, bool remove = false) {
  for (auto it = keys.begin(); it != keys.end(); ++it) {
    if (it->first == key) {
      if (remove) {
        keys.erase(it);
      } else {
        it->second = value;
      }
      return keys;
    }
  }
  if (!remove) keys.emplace_back(key, value);
  return keys;
}

// Gives null when the section defines no type. The configuration is destroyed on return, so the
// definition outlives the object it was read from.
std::unique_ptr<LDAPObjectDef> Load(const Keys& keys) {
  auto config = Config("vomaxSub", keys);
  return LDAPObjectDef::Load(*config, "vomaxSub", UmMappingOptions().definition);
}

TEST(UmDefinitions, OnlyTheLastClassOfTheChainIsKept) {
  auto definition = Load(kSubscriber);
  ASSERT_TRUE(definition);
  EXPECT_EQ(definition->ClassChain(), std::vector<std::string>({"umSubscriber"}));
  EXPECT_EQ(definition->DNAttr(), "MailboxNumber");
  EXPECT_EQ(definition->Attributes(), std::vector<std::string>({"MailboxNumber", "cn"}));
}

TEST(UmDefinitions, IncompleteSectionsDefineNoType) {
  EXPECT_FALSE(Load(With(kSubscriber, "ClassChain", "")));
  // The trailing comma leaves an empty last class, which counts as no class although "top"
  // precedes it.
  EXPECT_FALSE(Load(With(kSubscriber, "ClassChain", "top,")));
  EXPECT_FALSE(Load(With(kSubscriber, "DNAttr", "")));
  EXPECT_FALSE(Load(With(kSubscriber, "AttrNumber", "", /*remove=*/true)));
  // The directory driver's switches mean nothing here.
  auto switches = Load(With(kSubscriber, "FrSw_prependRoot", "TRUE"));
  ASSERT_TRUE(switches);
  EXPECT_FALSE(switches->PrependRoot());
}

TEST(UmDefinitions, NameFormatKeysTheNodeNameUnlessItSaysOtherwise) {
  const nim::ldap::LDAPValueMap values = {{"MailboxNumber", "100"}};
  const std::pair<std::string, std::string> cases[] = {
      {"", "vomaxSub<MailboxNumber:\"100\">"},
      {"old", "vomaxSub<MailboxNumber:\"100\">"},
      {"plain", "vomaxSub"},
  };
  for (const auto& [format, expected] : cases) {
    auto definition = Load(With(kSubscriber, "NameFormat", format));
    ASSERT_TRUE(definition) << format;
    EXPECT_EQ(definition->FormatNodeName(values), expected) << format;
  }
  // Without any NameFormat key the result is the same as with an empty one.
  EXPECT_EQ(Load(kSubscriber)->FormatNodeName(values), "vomaxSub<MailboxNumber:\"100\">");
}

TEST(UmDefinitions, ClassesAreReadUntilTheFirstEmptyValueAndOneClassMatches) {
  auto config = std::make_unique<CWinConfigEx>(nullptr, 2);
  // All four sections are complete, so a type absent from the mapping is absent because of the
  // Classes list alone. Two share umSubscriber, which the double match below needs.
  for (const char* type : {"vomaxSub", "alsoSub", "vomaxCos", "late"}) {
    const std::string klass = std::string(type) == "vomaxCos" ? "umClassOfService"
                              : std::string(type) == "late"   ? "lateClass"
                                                              : "umSubscriber";
    for (const auto& [key, value] : With(With(kSubscriber, "ClassChain", "top," + klass), "Root", "o=um")) {
      config->PutString(type, key.c_str(), value.c_str());
    }
  }
  config->PutString("Classes", "Class1", "vomaxSub");
  config->PutString("Classes", "Class2", "vomaxCos");
  // The empty value ends the reading here, so Class4 and Class5 are not reached.
  config->PutString("Classes", "Class3", "");
  config->PutString("Classes", "Class4", "late");
  config->PutString("Classes", "Class5", "alsoSub");
  config->PutString("Ignored", "Attr1", "secret");
  ClassMapping mapping;
  mapping.Load(*config, UmMappingOptions());
  EXPECT_TRUE(mapping.FindClass("vomaxSub"));
  EXPECT_TRUE(mapping.FindClass("vomaxCos"));
  EXPECT_FALSE(mapping.FindClass("late"));
  EXPECT_FALSE(mapping.FindClass("alsoSub"));
  EXPECT_TRUE(mapping.IsIgnored("SECRET"));

  std::string type;
  // The class is found although its case differs from the configured umClassOfService.
  ASSERT_TRUE(mapping.MatchClasses({"top", "UMCLASSOFSERVICE"}, &type));
  EXPECT_EQ(type, "vomaxCos");
  EXPECT_FALSE(mapping.MatchClasses({"top", "person"}, &type));

  // Two definitions that both match: the first by type name, nothing logged.
  config->PutString("Classes", "Class3", "alsoSub");
  // With Class3 filled the list has no gap. Class1 is vomaxSub, yet alsoSub wins because it sorts
  // first by name.
  ClassMapping both;
  both.Load(*config, UmMappingOptions());
  nim::test::MessageRecord messages;
  ASSERT_TRUE(both.MatchClasses({"umSubscriber"}, &type));
  EXPECT_EQ(type, "alsoSub");
  EXPECT_EQ(messages.All(), "");
}

TEST(UmDefinitions, RootPathWithoutAnObject) {
  // A part between single ampersands goes together with one comma, a doubled ampersand stands for
  // one, and an unclosed part drops everything from the comma before it.
  const std::pair<std::string, std::string> cases[] = {
      {"ou=s,o=um", "ou=s,o=um"},
      {"ou=a,&A(dept)&,o=um", "ou=a,o=um"},
      {"ou=x&&y,o=um", "ou=x&y,o=um"},
      {"ou=a,&A(dept", "ou=a"},
      {"", ""},
  };
  for (const auto& [root, expected] : cases) {
    LDAPObjectDef definition("t");
    definition.SetRoot(root);
    EXPECT_EQ(definition.GetRootPath(), expected) << root;
  }
}

}  // namespace
