/*
 * Exercises the rule evaluators against the shipped lexer table, with small configurations built
 * in memory. The type rules take a [Rules_<type>] section, evaluate its lines against one change's
 * attributes and return those attributes with what the ASSIGN actions added. The assignment rules
 * read "target=expression" lines instead, and the rule list only answers whether a change passes
 * its constraints. A rule object needs its attributes set before it evaluates, and its results are
 * read after that.
 */
#include "rules/rule_classes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "configtext/ini_config.h"
#include "rule_test_support.h"

namespace nim::lumbra {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Key;
using ::testing::Not;
using ::testing::Pair;
using testing::ShippedLexer;

// user.empty is present without a value, while names such as user.none and user.missing are
// absent, so the tests can cover both kinds of blank reference.
const std::map<std::string, std::string> kChange = {
    {"user.opType", "ADD"}, {"user.name", "Smith"}, {"user.empty", ""}, {"user.dept", "10"}};

TEST(TypeRulesTest, VariablesFeedLaterRulesAndStayOutOfTheResult) {
  const CIniConfig config(std::vector<std::string>{
                              "[Rules_user]",
                              "1=ASSIGN('var.x',SUB(user.name,0,3))",
                              "2=ASSIGN('user.short',STRCAT(var.x,'!'))",
                              "3=ASSIGN('user.fromMissing',STRCAT(user.none,'x'))",  // missing reference
                              "4=ASSIGN('user.fromEmpty',STRCAT(user.empty,'x'))",   // empty reference
                              "5=EQ(user.name,'Smith')",                             // no action text
                              "6=IF(PRESENT('user.dept'),ASSIGN('user.hasDept','yes'),'')",
                              "[Rules_empty]",
                          },
                          "GLOBAL");
  std::map<std::string, std::string> results;
  ASSERT_TRUE(RunTypeRules(ShippedLexer(), config, "user", kChange, &results));
  // SUB cuts 'Smith' to "Smi", var.x carries it into the next rule, and user.short becomes "Smi!".
  // The change's own attributes come back too. An ASSIGN whose STRCAT has a missing or empty
  // operand leaves no entry, not even "x". ElementsAre follows the map's key order, not the rule
  // order.
  EXPECT_THAT(results, ElementsAre(Pair("user.dept", "10"), Pair("user.empty", ""), Pair("user.hasDept", "yes"),
                                   Pair("user.name", "Smith"), Pair("user.opType", "ADD"),
                                   Pair("user.short", "Smi!")));
  // With no rule lines to run the answer is false: [Rules_station] does not exist, and
  // [Rules_empty] exists but holds nothing.
  EXPECT_FALSE(RunTypeRules(ShippedLexer(), config, "station", kChange, &results));
  EXPECT_FALSE(RunTypeRules(ShippedLexer(), config, "empty", kChange, &results));
  EXPECT_FALSE(RunTypeRules(ShippedLexer(), config, "USER", kChange, &results));  // section names are exact
}

// A surplus argument to ASSIGN would have written a line whose path is a
// value: the rule is named when the configuration is read and never runs,
// and the other rules of the type still do.
TEST(TypeRulesTest, RulesWithWrongArgumentCountsAreRefused) {
  const CIniConfig config(std::vector<std::string>{
                              "[Rules_user]",
                              "1=ASSIGN('user.opType','x','MODIFY')",
                              "2=ASSIGN('user.mail',STRCAT(user.name,'@x','y'))",
                              "3=ASSIGN('user.short',SUB(user.name,0,3))",
                              "[Rules_group]",
                              "1=ASSIGN('group.cn')",
                              "[Other]",
                              "1=STRCAT('a','b','c')",
                          },
                          "GLOBAL");
  // Refusals come in section name order, so group precedes user although it is written later. A
  // wrong count in a nested call refuses the whole line, as with the STRCAT inside rule 2. [Other]
  // is not a rule section, so its three-argument STRCAT goes unreported.
  EXPECT_THAT(RefusedTypeRules(ShippedLexer(), config),
              ElementsAre("Rule refused, ASSIGN takes 2 arguments, given 1: [Rules_group] 1=ASSIGN('group.cn')",
                          "Rule refused, ASSIGN takes 2 arguments, given 3: [Rules_user] "
                          "1=ASSIGN('user.opType','x','MODIFY')",
                          "Rule refused, STRCAT takes 2 arguments, given 3: [Rules_user] "
                          "2=ASSIGN('user.mail',STRCAT(user.name,'@x','y'))"));
  std::map<std::string, std::string> results;
  ASSERT_TRUE(RunTypeRules(ShippedLexer(), config, "user", kChange, &results));
  // user.opType keeps "ADD" and user.mail is absent, because the refused rules left no trace.
  EXPECT_THAT(results, ElementsAre(Pair("user.dept", "10"), Pair("user.empty", ""), Pair("user.name", "Smith"),
                                   Pair("user.opType", "ADD"), Pair("user.short", "Smi")));
}

TEST(TypeRulesTest, ActionsRunInTheOrderTheRulesMadeThem) {
  std::vector<std::string> lines;
  // All twelve lines write the same key, so the surviving value shows which action ran last. It
  // takes more than nine lines to tell numeric order from text order.
  for (int n = 1; n <= 12; ++n) lines.push_back("ASSIGN('user.last','" + std::to_string(n) + "')");
  ActionRule rule(ShippedLexer());
  ASSERT_TRUE(rule.SetAttributes(kChange));
  ASSERT_TRUE(rule.Evaluate(lines));
  // By the text of their keys the ninth would run last.
  EXPECT_THAT(rule.GetResults(), Contains(Pair("user.last", "12")));

  // Rule keys themselves order as text: 1, 10, 2.
  const CIniConfig config(std::vector<std::string>{"[Rules_user]", "2=ASSIGN('user.k','2')", "10=ASSIGN('user.k','10')",
                                                   "1=ASSIGN('user.k','1')"},
                          "GLOBAL");
  EXPECT_THAT(TypeRuleLines(config, "user"),
              ElementsAre("ASSIGN('user.k','1')", "ASSIGN('user.k','10')", "ASSIGN('user.k','2')"));
  std::map<std::string, std::string> results;
  ASSERT_TRUE(RunTypeRules(ShippedLexer(), config, "user", kChange, &results));
  // The last line in text order wins, which gives "2"; numeric order would have left "10".
  EXPECT_THAT(results, Contains(Pair("user.k", "2")));
}

TEST(TypeRulesTest, UnknownActionsAreReportedAndSkipped) {
  ActionRule rule(ShippedLexer());
  ASSERT_TRUE(rule.SetAttributes(kChange));
  ::testing::internal::CaptureStderr();
  // A quoted line evaluates to its own text, which is then taken as an action, with the function
  // name before the colon. An unknown name costs only that action: Evaluate still returns true and
  // the ASSIGN after it takes effect.
  ASSERT_TRUE(rule.Evaluate({"'Nope:user.x=1'", "'setActionPtr:user.y=1'", "ASSIGN('user.z','1')"}));
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(errors, "*** Failed to find rule function ***\n*** Failed to find rule function ***\n");
  const auto results = rule.GetResults();
  EXPECT_THAT(results, Not(Contains(Key("user.x"))));
  EXPECT_THAT(results, Not(Contains(Key("user.y"))));
  EXPECT_THAT(results, Contains(Pair("user.z", "1")));
}

TEST(TypeRulesTest, AChangeWithoutLinesRunsNothing) {
  ActionRule rule(ShippedLexer());
  // An empty change is refused here, and Evaluate then fails as well, so a caller that ignores the
  // first result still gets no actions.
  EXPECT_FALSE(rule.SetAttributes({}));
  EXPECT_FALSE(rule.Evaluate({"ASSIGN('user.z','1')"}));
  EXPECT_THAT(rule.GetResults(), IsEmpty());
}

TEST(VarAssignRuleTest, AssignsTargetsAndVariablesInOrder) {
  VarAssignRule rule(ShippedLexer());
  ASSERT_TRUE(rule.SetAttributes(kChange));
  ASSERT_TRUE(rule.Evaluate({
      "station.label = STRCAT( 'Mr Smith' , user.dept )",
      "var.initial=SUB(user.name,0,1)",
      "station.initial=var.initial",
      "station.none=user.missing",  // empty values are still assigned
      "noequals",
      "=user.name",
      "station.skipped=",
  }));
  // Blanks around '=' and the arguments are dropped, but the one inside the quotes stays, giving
  // "Mr Smith10". var.initial feeds station.initial without being a result itself. The last three
  // lines lack an equals sign, a target or an expression, and are skipped without failing the
  // call.
  EXPECT_THAT(rule.GetResults(), ElementsAre(Pair("station.initial", "S"), Pair("station.label", "Mr Smith10"),
                                             Pair("station.none", "")));
  EXPECT_FALSE(VarAssignRule(ShippedLexer()).Evaluate({"a.b=1"}));  // no attributes
}

TEST(RuleListTest, OnlyAnExactFalseRejects) {
  // Empty pieces between or after the bars are dropped, so a stray '|' adds no constraint.
  EXPECT_THAT(SplitConstraintText("a||b|"), ElementsAre("a", "b"));
  EXPECT_THAT(SplitConstraintText("|"), IsEmpty());

  RuleList rule(ShippedLexer());
  ASSERT_TRUE(rule.SetAttributes(kChange));
  // None of these pieces yields exactly FALSE: plain words, a lower-case 'false', a missing
  // reference and even the unfinished SUB( all let the change pass.
  EXPECT_TRUE(rule.Evaluate(SplitConstraintText("EQ(user.dept,'10')|master|*|'false'|user.missing|SUB(")));
  // One FALSE rejects the whole list: the department is 10, so the comparison with '11' fails, and
  // the matching one after it cannot make up for that.
  EXPECT_FALSE(rule.Evaluate(SplitConstraintText("master|EQ(user.dept,'11')|EQ(user.dept,'10')")));
  EXPECT_FALSE(rule.Evaluate({"FALSE"}));
  // The same object is reused for another change. Had the old department 10 survived, NOTEQ
  // against '10' would reject; with 11 it passes.
  rule.Clear();
  ASSERT_TRUE(rule.SetAttributes({{"user.dept", "11"}}));
  EXPECT_TRUE(rule.Evaluate({"NOTEQ(user.dept,'10')"}));
}

}  // namespace
}  // namespace nim::lumbra
