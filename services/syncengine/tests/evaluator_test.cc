#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "rule_test_support.h"
#include "rules/rule_functions.h"

namespace nim::lumbra {
namespace {

using testing::ExpressionRule;

struct Case {
  const char* expression;
  const char* value;
};

class EvaluatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rule_.SetReferenceLookup([this](const std::string& s, const std::string& ma, const std::string& mi) {
      queries_.push_back(s + "|" + ma + "|" + mi);
      if (s == "down") throw std::runtime_error("database down");
      return std::string("ref:") + s + ma + mi;
    });
    ASSERT_TRUE(rule_.SetAttributes({{"user.name", "Smith"},
                                     {"user.phone[0]", "100"},
                                     {"user.empty", ""},
                                     {"user.flag", "TRUE"},
                                     {"var.tmp", "x"}}));
  }
  void Check(std::initializer_list<Case> cases) {
    for (const auto& c : cases) EXPECT_EQ(rule_.Value(c.expression), c.value) << c.expression;
  }
  ExpressionRule rule_;
  std::vector<std::string> queries_;
};

TEST_F(EvaluatorTest, TokensEvaluateByTheirClass) {
  Check({{"user.name", "Smith"},
         {"USER.NAME", "Smith"},  // keys fold case
         {"user.phone[0]", "100"},
         {"user.missing", ""},
         {"'a.b'", "a.b"},   // quoted: a literal even with a point
         {"1.2", ""},         // unquoted with a point: a reference
         {"'", ""},
         {"'it''s'", "it''s"},
         {"plain", "plain"},
         {"var.tmp", "x"}});
  EXPECT_EQ(rule_.ClassifyToken("SUB"), TokenClass::kFunction);
  EXPECT_EQ(rule_.ClassifyToken("'x.y'"), TokenClass::kQuotedLiteral);
  EXPECT_EQ(rule_.ClassifyToken("x.y"), TokenClass::kReference);
  EXPECT_EQ(rule_.ClassifyToken("TRUE"), TokenClass::kLiteral);
}

TEST_F(EvaluatorTest, PresentConsumesItsArgument) {
  rule_.SetAttribute("user.other", "1");
  Check({{"PRESENT('user.name')", "TRUE"},
         {"PRESENT('user.empty')", "TRUE"},  // exists, whatever its value
         {"PRESENT('user.none')", "FALSE"},
         {"AND(PRESENT('user.name'),PRESENT('user.other'))", "TRUE"},
         {"AND(PRESENT('user.name'),PRESENT('user.none'))", "FALSE"},
         {"IF(PRESENT('USER.NAME'),'yes','no')", "yes"},
         {"IF(PRESENT('user.none'),'yes','no')", "no"},
         {"PRESENT", ""}});
}

TEST_F(EvaluatorTest, BuiltInsComputeTheirResults) {
  Check({{"SUB('abcdef',2,3)", "cde"},
         {"SUB('abcdef',5,10)", "f"},
         {"SUB('abcdef',6,1)", ""},
         {"SUB('abcdef',-1,2)", ""},
         {"SUB('abcdef',2,-1)", ""},
         {"SUB('abcdef',2,-2)", "cdef"},
         {"SUB('',0,1)", ""},
         {"SUB(user.name,0,3)", "Smi"},
         {"2147483647+1", "-2147483648"},
         {"12abc+3", "15"},
         {"1+2+user.phone[0]", "103"},
         {"STRCAT('a','b')", "ab"},
         {"FINDPOS('abcabc','c')", "2"},
         {"FINDPOS('abc','x')", "-1"},
         {"FINDPOS('abc','')", "0"},
         {"FINDPOS('','')", "-1"},
         {"EQ('abc','ABC')", "FALSE"},
         {"CIEQ('abc','ABC')", "TRUE"},
         {"EQ('abc','abc')", "TRUE"},
         {"EQ('*','x')", "TRUE"},
         {"EQ('x','*')", "TRUE"},
         {"CIEQ('*','x')", "TRUE"},
         {"NOTEQ('*','x')", "FALSE"},
         {"NOTEQ('x','*')", "FALSE"},
         {"NOTEQ('a','b')", "TRUE"},
         {"NOTEQ('a','a')", "FALSE"},
         {"AND('TRUE','TRUE')", "TRUE"},
         {"AND('TRUE','true')", "FALSE"},
         {"AND(user.flag,EQ(user.name,'Smith'))", "TRUE"},
         {"IF('TRUE','y','n')", "y"},
         {"IF('FALSE','y','n')", "n"},
         {"IF('true','y','n')", ""},  // not a truth value: the expression fails
         {"IF(SUB(user.name,0,1),'y','n')", ""},
         {"ASSIGN('user.mail',STRCAT(user.name,'@x'))", "Assignment:user.mail=Smith@x"}});
}

TEST_F(EvaluatorTest, FailuresEmptyTheWholeExpression) {
  Check({{"1+SUB('abc',0,1)", ""},    // "+" finds one operand
         {"SUB('abc',0,1", ""},       // unclosed group: "(" is no built-in
         {"STRCAT('a')", ""},
         {"STRCAT('x',IF('maybe','a','b'))", ""}});
}

// A call given more arguments than its built-in takes would leave the rest
// on the stack, or hand them to the call around it: the expression fails.
// The check before a rule runs names the call; the machine itself refuses
// whatever is left over.
TEST_F(EvaluatorTest, CallsMustGetExactlyTheArgumentsTheirBuiltInTakes) {
  const Case refused[] = {
      {"STRCAT('a','b','c')", "STRCAT takes 2 arguments, given 3"},
      {"ASSIGN('user.mail','x','y')", "ASSIGN takes 2 arguments, given 3"},
      {"IF(EQ('a','a','b'),'y','n')", "EQ takes 2 arguments, given 3"},
      // One argument too many and one too few would balance on the stack.
      {"FINDPOS(STRCAT('a','b','c'))", "FINDPOS takes 2 arguments, given 1"},
      {"PRESENT('user.name','x')", "PRESENT takes 1 argument, given 2"},
      {"SUB('abc',0)", "SUB takes 3 arguments, given 2"},
  };
  for (const Case& c : refused) {
    std::string reason;
    EXPECT_FALSE(CheckCallArity(rule_.GetLexer(), c.expression, &reason)) << c.expression;
    EXPECT_EQ(reason, c.value) << c.expression;
    EXPECT_TRUE(rule_.CompileChecked(c.expression).empty()) << c.expression;
  }
  for (const char* fine : {"STRCAT(SUB(user.name,0,3),STRCAT('a','b'))", "IF(PRESENT('x'),'a','b')",
                           "STRCAT('a',,'b')", "1+2+3", "STRCAT(1+2,'x')", "user.name", "SUB('abc',0,1"}) {
    EXPECT_TRUE(CheckCallArity(rule_.GetLexer(), fine)) << fine;
  }
  // Operands that no call takes are refused by the machine itself.
  Check({{"STRCAT('a','b','c')", ""}, {"ASSIGN('user.mail','x','y')", ""}, {"'a','b'", ""}});
}

// The check walks the expression once, with a stack of its own: a rule of
// deeply nested calls is checked without the depth reaching the call stack,
// and the first wrong call in the text is named however deep it stands.
// What the check costs per token is measured in bench/rule_eval.
TEST_F(EvaluatorTest, DeeplyNestedCallsAreCheckedInOnePass) {
  constexpr int kDepth = 20000;
  std::string open;
  std::string close;
  for (int i = 0; i < kDepth; ++i) {
    open += "STRCAT(";
    close += ",'')";
  }
  EXPECT_TRUE(CheckCallArity(rule_.GetLexer(), open + "'x'" + close));
  std::string reason;
  EXPECT_FALSE(CheckCallArity(rule_.GetLexer(), open + "SUB('abc',0)" + close, &reason));
  EXPECT_EQ(reason, "SUB takes 3 arguments, given 2");
  EXPECT_FALSE(CheckCallArity(rule_.GetLexer(), "EQ(" + open + "'x'" + close + ")", &reason));
  EXPECT_EQ(reason, "EQ takes 2 arguments, given 1");
}

TEST_F(EvaluatorTest, ReferenceLookupsGiveTheirValueOrFail) {
  Check({{"REFTAB('s','M','m')", "ref:sMm"},
         {"LOOKUP(user.name,'M','m')", "ref:SmithMm"},
         {"STRCAT(REFTAB('down','M','m'),'x')", ""}});
  EXPECT_THAT(queries_, ::testing::ElementsAre("s|M|m", "Smith|M|m", "down|M|m"));
}

TEST(RuleBaseTest, FunctionNamesArriveWithTheAttributes) {
  ExpressionRule rule;
  // No names yet: every token is a literal, and four values are left.
  EXPECT_EQ(rule.Value("SUB('abc',0,1)"), "");
  EXPECT_FALSE(rule.SetAttributes({}));
  ASSERT_TRUE(rule.SetAttributes({{"a.b", "1"}, {"A.B", "2"}}));
  EXPECT_EQ(rule.LookupAttribute("a.b"), "2");  // "A.B" sorts first and wins
  EXPECT_EQ(rule.Value("SUB('abc',0,1)"), "a");
  rule.Clear();
  EXPECT_EQ(rule.LookupAttribute("a.b"), "");
  EXPECT_EQ(rule.Value("SUB('abc',0,1)"), "a");  // names stay
}

TEST(RuleBaseTest, ReferencesMustAllBePresent) {
  ExpressionRule rule;
  ASSERT_TRUE(rule.SetAttributes({{"a.x", "1"}, {"a.empty", ""}}));
  const Lexer lexer = testing::ShippedLexer();
  EXPECT_TRUE(rule.AllReferencesPresent(lexer.Compile("STRCAT(a.x,'b.c')")));
  EXPECT_TRUE(rule.AllReferencesPresent(lexer.Compile("'lit'")));
  EXPECT_FALSE(rule.AllReferencesPresent(lexer.Compile("STRCAT(a.x,a.empty)")));
  EXPECT_FALSE(rule.AllReferencesPresent(lexer.Compile("PRESENT(a.none)")));
}

TEST(EvaluateFunctionTest, TooFewArgumentsOrUnknownNamesLeaveTheStackAlone) {
  const ReferenceLookup never = [](const std::string&, const std::string&, const std::string&) -> std::string {
    ADD_FAILURE() << "lookup called";
    return "";
  };
  for (const char* name : {"LOOKUP", "REFTAB", "AND", "+", "SUB", "STRCAT", "EQ", "CIEQ", "NOTEQ", "IF", "FINDPOS",
                           "ASSIGN", "PRESENT", "sub", "NOPE"}) {
    EvalStack stack{"one"};
    EXPECT_FALSE(EvaluateFunction(name, stack, never)) << name;
    EXPECT_EQ(stack, EvalStack{"one"}) << name;
  }
}

}  // namespace
}  // namespace nim::lumbra
