// Rule expressions, lexer tables and configuration text come from operators'
// configurations: none of them may crash the sync engine or grow its stack
// without bound.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "configtext/ini_config.h"
#include "rules/lexer.h"
#include "rules/map_interpreter.h"
#include "rules/rule_base.h"
#include "rules/rule_classes.h"

namespace {

using nim::lumbra::Lexer;
using nim::lumbra::LexerTable;

class Expression : public nim::lumbra::RuleBase {
 public:
  explicit Expression(Lexer lexer) : RuleBase(std::move(lexer)) {
    SetReferenceLookup([](const std::string& s, const std::string& a, const std::string& b) {
      if (s == "fail") throw std::runtime_error("lookup failed");
      return s + a + b;
    });
    SetAttributes({{"user.name", "Smith"}, {"user.phone[0]", "100"}, {"var.x", ""}});
  }
  bool Evaluate(const std::vector<std::string>&) override { return true; }
  std::string Run(const std::string& text) const {
    const auto postfix = lexer_.Compile(text);
    AllReferencesPresent(postfix);
    lexer_.SplitKeepingDelimiters(text);
    return EvaluatePostfix(postfix);
  }
};

const Lexer& Shipped() {
  static const Lexer lexer = [] {
    Lexer l;
    if (!l.LoadConfig(NIMBREL_LEXER_HOME)) abort();
    return l;
  }();
  return lexer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Expression(Shipped()).Run(text);

  // The same bytes as the lines of a map and of type rules.
  const std::vector<std::string> lines = nim::SplitTextLines(text);
  std::map<std::string, std::string> attributes = {
      {"user.tel[0]", "1"}, {"user.tel[1]", "2"}, {"user.name", "Smith"}, {"user.x[0].y[1]", "z"}};
  const auto assignments = nim::lumbra::MapInterpreter(Shipped()).Run(lines, attributes);
  nim::lumbra::VarAssignRule assign(Shipped());
  assign.SetReferenceLookup([](const std::string&, const std::string&, const std::string&) { return std::string(" "); });
  assign.SetAttributes(attributes);
  assign.Evaluate(assignments);
  nim::lumbra::ActionRule actions(Shipped());
  actions.SetReferenceLookup([](const std::string&, const std::string&, const std::string&) { return std::string(" "); });
  actions.SetAttributes(attributes);
  actions.Evaluate(lines);

  // The same bytes as a lexer table, and as configuration text.
  if (auto table = LexerTable::Parse(text, nullptr)) Expression(Lexer(table)).Run(text);
  nim::CIniConfig config(nim::SplitTextLines(text), "GLOBAL");
  nim::CIniSection section;
  if (config.GetSection("ROUTERHOME", section)) section.GetKeys();
  return 0;
}
