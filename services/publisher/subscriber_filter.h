#pragma once
// The subscriber filter: whether one rendered change goes to one subscriber.
//
// A subscriber registers type entries: a type name, optionally "=" and rules
// joined by "|". The change's type is read from its rendering; the first
// entry naming that type (ignoring case) decides: without rules it accepts,
// otherwise every rule must yield something other than "FALSE". Rules are
// the sync engine's rule language over the publishing DSM's built-in table,
// with variables taken from the change's "name=value" lines.

#include <string>
#include <unordered_map>
#include <vector>

#include "rules/lexer.h"
#include "rules/rule_base.h"

namespace nim::pastrel {

// The change type of a rendering: "NONE" for an empty one; in XML mode the
// content of the first "<zqmType>" element; otherwise (and when no element
// yields one) the text before the first "." of the first line not beginning
// with ";" (the last line when all do), or that whole line.
std::string GetChangeType(const std::vector<std::string>& change, bool xml);

struct TypeEntry {
  std::string type;
  std::vector<std::string> rules;  // empty: the type is accepted as it is
};

// Splits an entry at its first "=" into type name and rules; the rules are
// split at "|", empty pieces dropped.
TypeEntry SplitTypeEntry(const std::string& entry);

// The variables of a change: every line holding "=" names one by the text
// before its first "=" (a value may hold "=", as every DN does) and gives it
// the text after; names ignore case and the first line of a name counts.
lumbra::AttributeMap ChangeVariables(const std::vector<std::string>& change);

// A subscriber's type entries, compiled once when it registers.
struct CompiledTypeEntry {
  std::string type;
  bool has_rules = false;
  // The postfix form of each rule; an empty one (a rule whose calls do not
  // get their arguments) yields nothing and passes.
  std::vector<std::vector<std::string>> rules;
};

struct CompiledSubscription {
  std::vector<CompiledTypeEntry> entries;
  // Lowered type name -> index of the first entry naming it.
  std::unordered_map<std::string, size_t> first;
};

// Thread-safe: checks share the lexer's table read-only, and each starts
// from fresh variables.
class SubscriberFilter {
 public:
  // What one registration may bring: the text of all its entries together,
  // and the number of entries and rules. A larger registration is refused.
  static constexpr size_t kMaxRegistrationText = 1024 * 1024;
  static constexpr size_t kMaxRules = 100000;

  SubscriberFilter();

  // Compiles the entries; false, with the reason, when they exceed the bounds above.
  bool Compile(const std::vector<std::string>& entries, CompiledSubscription* compiled, std::string* reason) const;
  // The decision for a change of the type with the variables.
  bool Accepts(const CompiledSubscription& compiled, const std::string& type,
               const lumbra::AttributeMap& variables) const;

  bool Accepts(const std::vector<std::string>& entries, const std::vector<std::string>& change, bool xml) const;

  // True unless a rule yields exactly "FALSE"; a rule that cannot be
  // evaluated yields the empty text and passes.
  bool EvaluateRules(const std::vector<std::string>& rules, lumbra::AttributeMap variables) const;

  const lumbra::Lexer& GetLexer() const { return lexer_; }

 private:
  lumbra::Lexer lexer_;
};

}  // namespace nim::pastrel
