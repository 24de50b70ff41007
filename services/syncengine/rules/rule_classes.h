#pragma once
// The three uses of the rule language: type rules that yield actions
// (ActionRule), the assignment lines of a native map (VarAssignRule), and a
// subscriber's constraints (RuleList).

#include <map>
#include <string>
#include <vector>

#include "rules/rule_base.h"

namespace nim {
class CIniConfig;
}

namespace nim::lumbra {

// Runs the rules of a type: each line yields an action text "name:argument"
// (as ASSIGN builds them); the actions are then carried out, in the order
// the rules produced them, by the action library. The results are the
// change's attributes afterwards, without the rule variables ("var.").
class ActionRule : public RuleBase {
 public:
  using RuleBase::RuleBase;
  bool Evaluate(const std::vector<std::string>& lines) override;
  virtual void RunActions(AttributeMap& actions, AttributeMap& attributes);
};

// Evaluates "target=expression" lines: a "var." target sets a rule variable
// visible to later lines, any other target a result.
class VarAssignRule : public RuleBase {
 public:
  using RuleBase::RuleBase;
  bool Evaluate(const std::vector<std::string>& lines) override;
};

// Conditions: false at the first line that yields exactly "FALSE".
class RuleList : public RuleBase {
 public:
  using RuleBase::RuleBase;
  bool Evaluate(const std::vector<std::string>& lines) override;
};

// The pieces of a constraint text split at "|", empty pieces dropped.
std::vector<std::string> SplitConstraintText(const std::string& text);

// One text for each type rule (a line of a section "Rules_" + type) whose
// calls give a built-in the wrong number of arguments: the reason, the
// section and the line. Such a rule never runs (the rule classes refuse it
// too); these texts are for the log when a configuration is loaded.
std::vector<std::string> RefusedTypeRules(const Lexer& lexer, const CIniConfig& config);

// The rule lines of a type: the values of the section "Rules_" + type in key
// order; empty when the section is missing or has no entries.
std::vector<std::string> TypeRuleLines(const CIniConfig& config, const std::string& type);

// Runs the type rules of a change. False when the type has no rules (the
// change stays as it is); otherwise true with the attributes after the rules.
bool RunTypeRules(const Lexer& lexer, const CIniConfig& config, const std::string& type,
                  const std::map<std::string, std::string>& attributes,
                  std::map<std::string, std::string>* results);

}  // namespace nim::lumbra
