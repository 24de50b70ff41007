/*
 * Checks how map lines become concrete assignments for a given set of attributes. A symbolic index
 * yields one line per usable element, a missing reference yields none, and constants are placed
 * around the expanded lines. Variables pass to later lines through the attribute map the caller
 * hands in.
 */
#include "rules/map_interpreter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rule_test_support.h"

namespace nim::lumbra {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::ShippedLexer;

// The map is taken by value because Run needs one it can write to, and kPhones is const.
std::vector<std::string> Expanded(const std::vector<std::string>& lines, std::map<std::string, std::string> attributes) {
  MapInterpreter interpreter(ShippedLexer());
  return interpreter.Run(lines, attributes);
}

// Element 1 has a number but no type, so a line that needs both skips index 1.
const std::map<std::string, std::string> kPhones = {
    {"user.tel[0]", "100"}, {"user.tel[1]", "101"}, {"user.tel[2]", "102"},
    {"user.type[0]", "w"},  {"user.type[2]", "h"},  {"user.name", "Smith"}};

// user.tel is the first reference and supplies the indices 0, 1 and 2. In the last case the
// handling of index 0 uses up user.tel[0], so the fixed reference to it is missing for indices 1
// and 2.
TEST(MapInterpreterTest, SymbolicIndexExpandsOverTheFirstReference) {
  EXPECT_THAT(Expanded({"station.line[i].number = user.tel[i]"}, kPhones),
              ElementsAre("station.line[0].number =user.tel[0]", "station.line[1].number =user.tel[1]",
                          "station.line[2].number =user.tel[2]"));  // the target keeps its blanks
  // Every other reference must exist for the same index.
  EXPECT_THAT(Expanded({"station.line[i].kind=STRCAT(user.tel[i], user.type[i])"}, kPhones),
              ElementsAre("station.line[0].kind=STRCAT(user.tel[0],user.type[0])",
                          "station.line[2].kind=STRCAT(user.tel[2],user.type[2])"));
  // Elements already handled leave the working copy: element 0 only.
  EXPECT_THAT(Expanded({"station.line[i].x=STRCAT(user.tel[i],user.tel[0])"}, kPhones),
              ElementsAre("station.line[0].x=STRCAT(user.tel[0],user.tel[0])"));
}

// In the case with STRCAT the opening parenthesis goes and its partner at the end stays; the blank
// inside the quotes survives.
TEST(MapInterpreterTest, PlainTargetsGiveOneLineOrNone) {
  EXPECT_THAT(Expanded({"station.name=SUB(user.name, 0, 3)"}, kPhones), ElementsAre("station.name=SUB(user.name,0,3)"));
  EXPECT_THAT(Expanded({"station.name=user.missing"}, kPhones), IsEmpty());
  // Without references the line only loses its blanks and leading delimiters.
  EXPECT_THAT(Expanded({"station.x = (STRCAT('a b', 'c'))"}, kPhones), ElementsAre("station.x =STRCAT('a b','c'))"));
  EXPECT_THAT(Expanded({"no equals sign"}, kPhones), IsEmpty());
}

TEST(MapInterpreterTest, IndicesComeOutInTextOrder) {
  // The comparison is by character, so 10 precedes 2.
  EXPECT_THAT(Expanded({"s.l[i]=u.t[i]"}, {{"u.t[2]", "a"}, {"u.t[10]", "b"}}), ElementsAre("s.l[10]=u.t[10]", "s.l[2]=u.t[2]"));
}

TEST(MapInterpreterTest, VariablesAreDeclaredForLaterLines) {
  std::map<std::string, std::string> attributes = kPhones;
  MapInterpreter interpreter(ShippedLexer());
  // station.bad is dropped because var.x is not declared before it, whereas var.init is declared
  // one line ahead of its use.
  EXPECT_THAT(interpreter.Run({"var.init=SUB(user.name,0,1)", "station.init=var.init", "station.bad=var.x",
                               "var.x =1"},
                              attributes),
              ElementsAre("var.init=SUB(user.name,0,1)", "station.init=var.init", "var.x =1"));
  EXPECT_EQ(attributes.count("var.init"), 1u);
  EXPECT_EQ(attributes.count("var.x "), 1u);  // the blank is part of the declared name
}

// The plain constant moves to the front although it is written fourth. The two expanding lines
// cover elements 0 to 2 and then 0 and 2 of station.line, yet an indexed constant appears once for
// each of the three. Its index letter need not match: j works like i.
TEST(MapInterpreterTest, ConstantsPlainFirstIndexedLastOncePerElement) {
  EXPECT_THAT(Expanded({"station.line[i].number=user.tel[i]", "station.line[i].kind=STRCAT(user.tel[i],user.type[i])",
                   "station.line[i].source='pbx'", "station.type='person'", "station.line[j].x.y='deep'"},
                  kPhones),
              ElementsAre("station.type='person'", "station.line[0].number=user.tel[0]",
                          "station.line[1].number=user.tel[1]", "station.line[2].number=user.tel[2]",
                          "station.line[0].kind=STRCAT(user.tel[0],user.type[0])",
                          "station.line[2].kind=STRCAT(user.tel[2],user.type[2])", "station.line[0].source='pbx'",
                          "station.line[1].source='pbx'", "station.line[2].source='pbx'",
                          "station.line[0].x.y='deep'", "station.line[1].x.y='deep'", "station.line[2].x.y='deep'"));
}

// Only the first equals sign divides target from value, so 'cn=A,ou=B' stays whole.
TEST(MapInterpreterTest, ConstantsMayHoldEquals) {
  EXPECT_THAT(Expanded({"station.line[i].number=user.tel[i]", "station.dn='cn=A,ou=B'", "station.line[i].tag='k=v'"},
                       {{"user.tel[0]", "1"}, {"user.tel[1]", "2"}}),
              ElementsAre("station.dn='cn=A,ou=B'", "station.line[0].number=user.tel[0]",
                          "station.line[1].number=user.tel[1]", "station.line[0].tag='k=v'",
                          "station.line[1].tag='k=v'"));
}

}  // namespace
}  // namespace nim::lumbra
