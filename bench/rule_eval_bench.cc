// Cost of the rule language per change: the type rules of one change
// compiled, evaluated and carried out against its attributes; a native map
// expanded over a long list; and the cost of loading the lexer table, which
// is paid once per configuration rather than per rule; and the arity check
// of deeply nested calls against their depth.
#include <benchmark/benchmark.h>

#include "rules/lexer.h"
#include "rules/map_interpreter.h"
#include "rules/rule_base.h"
#include "rules/rule_classes.h"

namespace {

using nim::lumbra::Lexer;

Lexer Shipped() {
  Lexer lexer;
  if (!lexer.LoadConfig(NIMBREL_LEXER_HOME)) abort();
  return lexer;
}

const std::map<std::string, std::string>& Change() {
  static const std::map<std::string, std::string> change = [] {
    std::map<std::string, std::string> c;
    c["user.opType"] = "MODIFY";
    c["user.givenName"] = "Ada";
    c["user.sn"] = "Lovelace";
    c["user.dept"] = "Engineering";
    for (int i = 0; i < 20; ++i) c["user.phone[" + std::to_string(i) + "]"] = std::to_string(4000 + i);
    return c;
  }();
  return change;
}

const std::vector<std::string> kRules = {
    "ASSIGN('user.cn',STRCAT(user.givenName,STRCAT(' ',user.sn)))",
    "ASSIGN('var.ext',SUB(user.phone[0],1,3))",
    "IF(EQ(user.opType,'ADD'),ASSIGN('user.created','TRUE'),ASSIGN('user.created','FALSE'))",
    "IF(AND(PRESENT('user.sn'),PRESENT('user.givenName')),ASSIGN('user.ok','TRUE'),'')",
    "ASSIGN('user.pos',FINDPOS(user.dept,'eer'))",
    "ASSIGN('user.next',user.phone[1]+1)",
    "IF(CIEQ(user.dept,'engineering'),ASSIGN('user.cc','42'),ASSIGN('user.cc','0'))",
    "IF(NOTEQ(user.sn,'*'),'',ASSIGN('user.any','x'))",
};

void BM_TypeRulesPerChange(benchmark::State& state) {
  const Lexer lexer = Shipped();
  for (auto _ : state) {
    nim::lumbra::ActionRule rule(lexer);
    rule.SetAttributes(Change());
    rule.Evaluate(kRules);
    benchmark::DoNotOptimize(rule.GetResults());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TypeRulesPerChange);

void BM_MapOverLongList(benchmark::State& state) {
  const Lexer lexer = Shipped();
  std::map<std::string, std::string> change;
  for (int i = 0; i < state.range(0); ++i) {
    change["user.tel[" + std::to_string(i) + "]"] = std::to_string(10000 + i);
    change["user.telType[" + std::to_string(i) + "]"] = i % 2 ? "mobile" : "desk";
  }
  const std::vector<std::string> map = {
      "station.line[i].number = user.tel[i]",
      "station.line[i].kind = IF(EQ(user.telType[i], 'mobile'), 'M', 'F')",
      "station.line[i].active='TRUE'",
  };
  for (auto _ : state) {
    auto attributes = change;
    nim::lumbra::MapInterpreter interpreter(lexer);
    auto lines = interpreter.Run(map, attributes);
    nim::lumbra::VarAssignRule assign(lexer);
    assign.SetAttributes(attributes);
    assign.Evaluate(lines);
    benchmark::DoNotOptimize(assign.GetResults());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MapOverLongList)->Arg(1000);

// The arity check of a rule of calls nested state.range(0) deep: one walk
// over the tokens, so the time per token stays flat as the depth grows.
void BM_CheckNestedCallArity(benchmark::State& state) {
  const Lexer lexer = Shipped();
  std::string rule;
  for (int64_t i = 0; i < state.range(0); ++i) rule += "STRCAT(";
  rule += "'x'";
  for (int64_t i = 0; i < state.range(0); ++i) rule += ",'')";
  for (auto _ : state) benchmark::DoNotOptimize(nim::lumbra::CheckCallArity(lexer, rule));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_CheckNestedCallArity)->RangeMultiplier(4)->Range(1024, 65536)->Complexity(benchmark::oN);

void BM_LoadLexerTable(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(Shipped());
}
BENCHMARK(BM_LoadLexerTable);

}  // namespace
