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

// Thread-safe: checks share the lexer's table read-only, and each starts
// from fresh variables.
class SubscriberFilter {
 public:
  SubscriberFilter();

  bool Accepts(const std::vector<std::string>& entries, const std::vector<std::string>& change, bool xml) const;

  // True unless a rule yields exactly "FALSE"; a rule that cannot be
  // evaluated yields the empty text and passes.
  bool EvaluateRules(const std::vector<std::string>& rules, lumbra::AttributeMap variables) const;

  const lumbra::Lexer& GetLexer() const { return lexer_; }

 private:
  lumbra::Lexer lexer_;
};

}  // namespace nim::pastrel
