/*
 * Decides whether a rendered change goes to a subscriber. Compile turns the type entries into
 * postfix rules and an index by lowered type name, once per registration. For each change,
 * GetChangeType and ChangeVariables derive what Accepts needs, and their results can serve every
 * subscriber. Accepts finds the entry for the type and runs its rules over a fresh rule list, so
 * checks share just the lexer.
 */
#include "publisher/subscriber_filter.h"

#include "rules/rule_classes.h"
#include "text/ascii_case.h"

namespace nim::pastrel {

namespace {

constexpr char kTypeOpen[] = "<zqmType>";
constexpr char kTypeClose[] = "</zqmType>";

// The XML writer escapes the type like every other element; a type name
// compares with the entries in its plain form.
std::string Unescape(const std::string& text) {
  if (text.find('&') == std::string::npos) return text;
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // One pass, with replaced text not scanned again: "&amp;lt;" becomes "&lt;" and not "<". Other
    // entities stay as they are.
    if (text.compare(i, 4, "&lt;") == 0) {
      plain += '<';
      i += 3;
    } else if (text.compare(i, 4, "&gt;") == 0) {
      plain += '>';
      i += 3;
    } else if (text.compare(i, 5, "&amp;") == 0) {
      plain += '&';
      i += 4;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// A rule list whose function names come from the lexer even when the change
// gives no variable, so that EQ over absent variables still compares.
class FilterRuleList : public lumbra::RuleList {
 public:
  FilterRuleList(const lumbra::Lexer& lexer, lumbra::AttributeMap variables) : RuleList(lexer) {
    attributes_ = std::move(variables);
    function_names_ = lexer_.FunctionNames();
  }

  // RuleList::Evaluate over rules compiled beforehand.
  bool EvaluateCompiled(const std::vector<std::vector<std::string>>& rules) const {
    for (const std::vector<std::string>& postfix : rules) {
      // The first rule yielding exactly "FALSE" decides. An empty postfix is skipped, and no rules
      // at all means true.
      if (!postfix.empty() && EvaluatePostfix(postfix) == "FALSE") return false;
    }
    return true;
  }
};

}  // namespace

std::string GetChangeType(const std::vector<std::string>& change, bool xml) {
  if (change.empty()) return "NONE";
  if (xml) {
    for (const std::string& line : change) {
      const size_t open = line.find(kTypeOpen);
      if (open == std::string::npos) continue;
      // sizeof counts the terminating null, hence the 1 taken off.
      const size_t start = open + sizeof kTypeOpen - 1;
      const size_t close = line.find(kTypeClose, start);
      // An element not closed on its own line is passed over; if no line has a whole one, the
      // raw-line rule below applies.
      if (close != std::string::npos) return Unescape(line.substr(start, close - start));
    }
  }
  const std::string* first = &change.back();
  for (const std::string& line : change) {
    // An empty line also ends the search and gives an empty type.
    if (line.empty() || line.front() != ';') {
      first = &line;
      break;
    }
  }
  const size_t dot = first->find('.');
  return dot == std::string::npos ? *first : first->substr(0, dot);
}

TypeEntry SplitTypeEntry(const std::string& entry) {
  TypeEntry split;
  const size_t eq = entry.find('=');
  if (eq == std::string::npos) {
    split.type = entry;
    return split;
  }
  split.type = entry.substr(0, eq);
  split.rules = lumbra::SplitConstraintText(entry.substr(eq + 1));
  return split;
}

lumbra::AttributeMap ChangeVariables(const std::vector<std::string>& change) {
  lumbra::AttributeMap variables;
  for (const std::string& line : change) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    // emplace leaves a name already present alone, which is what makes the first line count;
    // assignment would let the last one win.
    variables.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return variables;
}

SubscriberFilter::SubscriberFilter() { lexer_.LoadBuiltinTable(); }

bool SubscriberFilter::Compile(const std::vector<std::string>& entries, CompiledSubscription* compiled,
                               std::string* reason) const {
  size_t total = 0;
  // One per entry plus one per '|': "User" counts 1 and "User=a|b" counts 2. Bars around empty
  // pieces count as well, so the sum is an upper bound found without splitting anything.
  size_t rules = entries.size();
  for (const std::string& entry : entries) {
    total += entry.size();
    for (char c : entry) rules += c == '|' ? 1 : 0;
  }
  if (total > kMaxRegistrationText) {
    *reason = "type entries of " + std::to_string(total) + " bytes exceed the bound of " +
              std::to_string(kMaxRegistrationText) + " bytes";
    return false;
  }
  if (rules > kMaxRules) {
    *reason = "more than " + std::to_string(kMaxRules) + " type entries and rules";
    return false;
  }
  // Cleared after both bounds are checked, so a refused registration leaves *compiled as it was.
  compiled->entries.clear();
  compiled->first.clear();
  compiled->entries.reserve(entries.size());
  lumbra::RuleList compiler(lexer_);
  for (const std::string& entry : entries) {
    TypeEntry split = SplitTypeEntry(entry);
    CompiledTypeEntry typed;
    // Taken from the split text, so a rule that compiles to an empty postfix still counts as a
    // rule.
    typed.has_rules = !split.rules.empty();
    for (const std::string& rule : split.rules) typed.rules.push_back(compiler.CompileChecked(rule));
    // Must come before the move of split.type and before the push_back, since the size is then the
    // index this entry will get. For a repeated type emplace keeps the earlier index, so the later
    // entry is stored but not consulted.
    compiled->first.emplace(text::AsciiLowerCopy(split.type), compiled->entries.size());
    typed.type = std::move(split.type);
    compiled->entries.push_back(std::move(typed));
  }
  return true;
}

bool SubscriberFilter::Accepts(const CompiledSubscription& compiled, const std::string& type,
                               const lumbra::AttributeMap& variables) const {
  // Lowered the same way as the keys in Compile; the two must stay alike or no type would match.
  const auto it = compiled.first.find(text::AsciiLowerCopy(type));
  if (it == compiled.first.end()) return false;
  const CompiledTypeEntry& entry = compiled.entries[it->second];
  if (!entry.has_rules) return true;
  // The list takes its own copy of the variables, so the caller's map can be used for the next
  // subscriber.
  FilterRuleList list(lexer_, variables);
  return list.EvaluateCompiled(entry.rules);
}

bool SubscriberFilter::Accepts(const std::vector<std::string>& entries, const std::vector<std::string>& change,
                               bool xml) const {
  CompiledSubscription compiled;
  std::string reason;
  // Entries over the bounds count as not accepting, and the reason is dropped. This overload
  // compiles the entries on every call.
  if (!Compile(entries, &compiled, &reason)) return false;
  return Accepts(compiled, GetChangeType(change, xml), ChangeVariables(change));
}

// Works on bare rule text: no type is compared, and the bounds of Compile do not apply.
bool SubscriberFilter::EvaluateRules(const std::vector<std::string>& rules, lumbra::AttributeMap variables) const {
  FilterRuleList list(lexer_, std::move(variables));
  return list.Evaluate(rules);
}

}  // namespace nim::pastrel
