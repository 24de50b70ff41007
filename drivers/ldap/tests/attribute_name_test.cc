/*
 * Runs a table of names, including both sides of the 256-character limit, through the check for
 * attribute names. An empty answer means the name is taken; otherwise the answer is the text of
 * the refusal.
 */
#include "triggers/attribute_name.h"

#include <gtest/gtest.h>

#include <string>

using namespace nim::ldap;

namespace {

TEST(AttributeName, OnlyPlainDescriptionsBecomeLeaves) {
  const struct {
    std::string name;
    bool taken;
  } cases[] = {
      {"cn", true},
      {"korvVDNNativeName1", true},
      {"x-custom-attr", true},
      {"2.5.4.3", true},
      {"cn;lang-en", true},
      {"userCertificate;binary;x-a", true},
      {"", false},
      {"1cn", false},
      {"-cn", false},
      {"a b", false},
      {"sn.opType", false},
      {"cn<x>", false},
      {"cn=x", false},
      {"2", false},
      {"2.05.4", false},
      {"2..5", false},
      {"2.5.", false},
      {"cn;", false},
      {"cn;a b", false},
      {"caf\xC3\xA9", false},
      {std::string(256, 'a'), true},
      {std::string(257, 'a'), false},
      {"opType", false},
      {"OPTYPE", false},
      {"oldValue", false},
      {"opTypeX;x", false},
      {"MOD_STATE", false},
      {"Replicate", false},
  };
  for (const auto& c : cases) {
    // The name is cut to 40 characters so that a failing long case does not flood the output.
    EXPECT_EQ(CCLDAP::RefuseAttributeName(c.name).empty(), c.taken) << c.name.substr(0, 40);
  }
  // The literal is split because "\x01b" would be read as the single byte 0x1B.
  EXPECT_NE(CCLDAP::RefuseAttributeName("a\x01" "b").find("a?b"), std::string::npos) << "control bytes are not logged";
}

}  // namespace
