#pragma once
// The base of the rule classes: the attributes of one change, the results a
// rule produces, and the postfix machine that evaluates one expression
// against them. Values are strings; truth is "TRUE" / "FALSE"; a failed
// expression yields the empty string.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "rules/lexer.h"
#include "rules/rule_functions.h"
#include "text/ascii_case.h"

namespace nim::lumbra {

using AttributeMap = std::map<std::string, std::string, text::ILess>;

enum class TokenClass { kFunction, kQuotedLiteral, kReference, kLiteral };

// Checks every call of a built-in in the expression (a name of the lexer's
// table followed by a group) against the number of arguments the built-in
// takes. False, with the first mismatch in reason, when one differs: the
// postfix machine would take the wrong entries off its stack, so such an
// expression is refused rather than run.
bool CheckCallArity(const Lexer& lexer, const std::string& expression, std::string* reason = nullptr);

// Used on one thread at a time; holds no lock.
class RuleBase {
 public:
  explicit RuleBase(Lexer lexer);
  virtual ~RuleBase() = default;

  virtual bool Evaluate(const std::vector<std::string>& lines) = 0;

  // False, changing nothing, for an empty map. Otherwise adds every entry
  // (the first of keys equal apart from case wins) and takes the lexer's
  // function names.
  bool SetAttributes(const std::map<std::string, std::string>& attributes);
  std::string LookupAttribute(const std::string& key) const;
  void SetAttribute(const std::string& key, const std::string& value);
  void SetResult(const std::string& key, const std::string& value);
  std::map<std::string, std::string> GetResults() const;
  // Empties attributes and results; the function names stay.
  void Clear();

  TokenClass ClassifyToken(const std::string& token) const;
  // True when every reference of the list has a non-empty value.
  bool AllReferencesPresent(const std::vector<std::string>& postfix) const;
  // The value of the expression; empty when a function fails or when the
  // calls did not consume exactly what they were given (more than one entry
  // left on the stack).
  std::string EvaluatePostfix(const std::vector<std::string>& postfix) const;
  // The postfix form of one expression, or nothing when CheckCallArity
  // refuses it.
  std::vector<std::string> CompileChecked(const std::string& expression) const;

  // Reloads the lexer from the configuration; on failure the previous table
  // stays in use and the function names are unchanged.
  bool ReloadLexer(const CIniConfig& config, std::string* error = nullptr);

  const Lexer& GetLexer() const { return lexer_; }
  // Replaces the reference-table lookup (the database by default).
  void SetReferenceLookup(ReferenceLookup lookup) { lookup_ = std::move(lookup); }

 protected:
  Lexer lexer_;
  AttributeMap attributes_;
  AttributeMap results_;
  std::set<std::string> function_names_;
  ReferenceLookup lookup_;
};

}  // namespace nim::lumbra
