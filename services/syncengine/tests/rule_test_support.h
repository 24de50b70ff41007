#pragma once
// Shared by the rule tests: the engine's shipped lexer table and a rule
// object that only evaluates expressions.

#include <filesystem>
#include <string>

#include "configtext/ini_config.h"
#include "rules/lexer.h"
#include "rules/rule_base.h"

namespace nim::lumbra::testing {

inline std::string ShippedHome() { return std::filesystem::path(NIMBREL_LEXER_CFG).parent_path().string(); }

inline Lexer ShippedLexer() {
  static const Lexer lexer = [] {
    Lexer l;
    std::string error;
    if (!l.LoadConfig(ShippedHome(), &error)) throw std::runtime_error(error);
    return l;
  }();
  return lexer;
}

class ExpressionRule : public RuleBase {
 public:
  explicit ExpressionRule(Lexer lexer = ShippedLexer()) : RuleBase(std::move(lexer)) {}
  bool Evaluate(const std::vector<std::string>&) override { return true; }
  std::string Value(const std::string& text) const { return EvaluatePostfix(lexer_.Compile(text)); }
};

}  // namespace nim::lumbra::testing
