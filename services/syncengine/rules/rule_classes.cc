/*
 * Turns lines of the rule language into attribute changes, results or a verdict. Each rule class
 * compiles a line with CompileChecked, skips it when no postfix comes back, and evaluates the rest
 * against attributes_. ActionRule gathers action texts in results_, runs them on attributes_ and
 * then replaces results_ with those attributes, so Clear has to come before the same object takes
 * another change. RunTypeRules wraps this for one type.
 */
#include "rules/rule_classes.h"

#include <algorithm>

#include "configtext/ini_config.h"
#include "hobrik/hobrik.h"
#include "rules/decimal.h"
#include "rules/rule_text.h"

namespace nim::lumbra {

namespace {

constexpr char kActionKey[] = "ACTION:";
// sizeof counts the closing zero byte, hence the minus one: 7 here, 11 for "Assignment:" below.
constexpr size_t kActionKeyLength = sizeof kActionKey - 1;
constexpr char kAssignVariable[] = "Assignment:var.";
constexpr size_t kAssignmentPrefixLength = sizeof "Assignment:" - 1;

bool StartsWithVariable(const std::string& key) {
  return key.size() >= 4 && text::IEquals(std::string_view(key).substr(0, 4), "var.");
}

}  // namespace

// A line without a usable value takes no number, so the keys stay consecutive: ACTION:1, ACTION:2.
// The result is true even when no line yielded an action.
bool ActionRule::Evaluate(const std::vector<std::string>& lines) {
  if (lines.empty() || attributes_.empty()) return false;
  int counter = 1;
  for (const std::string& line : lines) {
    const auto postfix = CompileChecked(line);
    if (postfix.empty() || !AllReferencesPresent(postfix)) continue;
    const std::string value = EvaluatePostfix(postfix);
    const size_t eq = value.find('=');
    if (value.empty() || eq == std::string::npos || eq + 1 == value.size()) continue;
    SetResult(kActionKey + std::to_string(counter), value);
    // A rule variable takes its value at once, so later rules can use it.
    if (value.find(kAssignVariable) != std::string::npos && eq >= kAssignmentPrefixLength) {
      // For "Assignment:var.x=5" eq is 16, so the key is the 5 characters from 11, "var.x", and
      // the value is "5". The check on eq keeps the unsigned subtraction from wrapping.
      SetAttribute(value.substr(kAssignmentPrefixLength, eq - kAssignmentPrefixLength), value.substr(eq + 1));
    }
    ++counter;
  }
  RunActions(results_, attributes_);
  for (auto it = results_.begin(); it != results_.end();) {
    it = StartsWithVariable(it->first) ? results_.erase(it) : std::next(it);
  }
  return true;
}

void ActionRule::RunActions(AttributeMap& actions, AttributeMap& attributes) {
  // Actions run in the order the rules produced them: by the number of their
  // key, so that the tenth comes after the second.
  std::vector<std::pair<int32_t, const std::string*>> order;
  order.reserve(actions.size());
  for (const auto& action : actions) {
    const std::string& key = action.first;
    const bool numbered = key.size() > kActionKeyLength && text::IEquals(key.substr(0, kActionKeyLength), kActionKey);
    // The map sorts keys as text, ACTION:10 before ACTION:2, so the number is parsed. Keys without
    // the prefix go last, and the stable sort keeps their map order.
    order.emplace_back(numbered ? ParseDecimal32(std::string_view(key).substr(kActionKeyLength)) : INT32_MAX,
                       &action.second);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : order) {
    const std::string& text = *entry.second;
    // Only the first colon splits: "Assignment:url=a:b" gives the name "Assignment" and the
    // argument "url=a:b".
    const size_t colon = text.find(':');
    const std::string name = colon == std::string::npos ? text : text.substr(0, colon);
    const std::string argument = colon == std::string::npos ? std::string() : text.substr(colon + 1);
    hobrik::ActionFunction function = nullptr;
    setActionPtr(&function, name);
    if (function) function(attributes, argument);
  }
  // This must follow the loop, because order points at the strings inside actions.
  actions = attributes;
}

bool VarAssignRule::Evaluate(const std::vector<std::string>& lines) {
  if (attributes_.empty() || lines.empty()) return false;
  for (const std::string& raw : lines) {
    const std::string line = WithoutBlanks(raw);
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == line.size()) continue;
    const std::string target = line.substr(0, eq);
    const auto postfix = CompileChecked(line.substr(eq + 1));
    if (postfix.empty()) continue;
    // Unlike in ActionRule, missing references do not stop the line, and an empty value is passed
    // on too.
    const std::string value = EvaluatePostfix(postfix);
    if (target.compare(0, 4, "var.") == 0) {
      SetAttribute(target, value);
    } else {
      SetResult(target, value);
    }
  }
  return true;
}

// Unlike the other two classes, this needs no attributes, and an empty list is true.
bool RuleList::Evaluate(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    const auto postfix = CompileChecked(line);
    if (!postfix.empty() && EvaluatePostfix(postfix) == "FALSE") return false;
  }
  return true;
}

std::vector<std::string> SplitConstraintText(const std::string& text) {
  std::vector<std::string> pieces;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('|', pos);
    if (end == std::string::npos) end = text.size();
    // For "a||b" the second pass finds end equal to pos and adds nothing, leaving "a" and "b".
    if (end > pos) pieces.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return pieces;
}

std::vector<std::string> RefusedTypeRules(const Lexer& lexer, const CIniConfig& config) {
  static const std::string kPrefix = "Rules_";
  std::vector<std::string> refused;
  for (const std::string& name : config.SectionNames()) {
    if (name.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    for (const auto& [key, line] : config.FindSection(name)->Entries()) {
      std::string reason;
      if (!CheckCallArity(lexer, line, &reason)) {
        refused.push_back("Rule refused, " + reason + ": [" + name + "] " + key + "=" + line);
      }
    }
  }
  return refused;
}

std::vector<std::string> TypeRuleLines(const CIniConfig& config, const std::string& type) {
  const CIniSection* section = config.FindSection("Rules_" + type);
  return section ? section->GetValues() : std::vector<std::string>();
}

bool RunTypeRules(const Lexer& lexer, const CIniConfig& config, const std::string& type,
                  const std::map<std::string, std::string>& attributes,
                  std::map<std::string, std::string>* results) {
  // Without lines, results is left untouched. The rule object lives for this call only, so
  // variables do not pass from one change to the next.
  const std::vector<std::string> lines = TypeRuleLines(config, type);
  if (lines.empty()) return false;
  ActionRule rule(lexer);
  rule.SetAttributes(attributes);
  rule.Evaluate(lines);
  if (results) *results = rule.GetResults();
  return true;
}

}  // namespace nim::lumbra
