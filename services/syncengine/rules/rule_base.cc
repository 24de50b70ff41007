#include "rules/rule_base.h"

namespace nim::lumbra {

RuleBase::RuleBase(Lexer lexer) : lexer_(std::move(lexer)), lookup_(DatabaseReferenceLookup()) {}

bool RuleBase::SetAttributes(const std::map<std::string, std::string>& attributes) {
  if (attributes.empty()) return false;
  for (const auto& entry : attributes) attributes_.emplace(entry.first, entry.second);
  function_names_ = lexer_.FunctionNames();
  return true;
}

std::string RuleBase::LookupAttribute(const std::string& key) const {
  auto it = attributes_.find(key);
  return it == attributes_.end() ? std::string() : it->second;
}

void RuleBase::SetAttribute(const std::string& key, const std::string& value) { attributes_[key] = value; }

void RuleBase::SetResult(const std::string& key, const std::string& value) { results_[key] = value; }

std::map<std::string, std::string> RuleBase::GetResults() const {
  return std::map<std::string, std::string>(results_.begin(), results_.end());
}

void RuleBase::Clear() {
  attributes_.clear();
  results_.clear();
}

TokenClass RuleBase::ClassifyToken(const std::string& token) const {
  if (function_names_.count(token)) return TokenClass::kFunction;
  if (!token.empty() && token.front() == '\'' && token.back() == '\'') return TokenClass::kQuotedLiteral;
  if (token.find('.') != std::string::npos) return TokenClass::kReference;
  return TokenClass::kLiteral;
}

bool RuleBase::AllReferencesPresent(const std::vector<std::string>& postfix) const {
  for (const std::string& token : postfix) {
    if (ClassifyToken(token) == TokenClass::kReference && LookupAttribute(token).empty()) return false;
  }
  return true;
}

std::string RuleBase::EvaluatePostfix(const std::vector<std::string>& postfix) const {
  EvalStack stack;
  for (const std::string& token : postfix) {
    switch (ClassifyToken(token)) {
      case TokenClass::kReference:
        stack.push_back(LookupAttribute(token));
        break;
      case TokenClass::kQuotedLiteral:
        // A lone "'" both opens and closes: the empty string.
        stack.push_back(token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string());
        break;
      case TokenClass::kLiteral:
        stack.push_back(token);
        break;
      case TokenClass::kFunction:
        if (token == "PRESENT") {
          if (stack.empty()) return std::string();
          // The tested name is consumed, so PRESENT composes like any other
          // function: AND of two presence tests compares the two results.
          const bool present = attributes_.count(stack.back()) != 0;
          stack.pop_back();
          stack.push_back(present ? "TRUE" : "FALSE");
        } else if (!EvaluateFunction(token, stack, lookup_)) {
          return std::string();
        }
        break;
    }
  }
  // Every call pushes one value for the arguments it took: anything left
  // beneath the value was given to no call.
  return stack.size() == 1 ? stack.back() : std::string();
}

std::vector<std::string> RuleBase::CompileChecked(const std::string& expression) const {
  if (!CheckCallArity(lexer_, expression)) return {};
  return lexer_.Compile(expression);
}

bool CheckCallArity(const Lexer& lexer, const std::string& expression, std::string* reason) {
  const std::vector<std::string> tokens = lexer.SplitKeepingDelimiters(expression);
  const LexerTable& table = *lexer.Table();
  auto opcode = [&table](const std::string& token) {
    const FunctionInfo* info = table.Find(token);
    return info != nullptr ? info->opcode : -1;
  };
  // One pass over the tokens with a stack of the open groups. Arguments are
  // the runs of tokens between pure delimiters at a group's own level; a
  // nested group belongs to the argument it stands in; an empty argument
  // gives the stack nothing.
  struct Group {
    size_t call;  // index of the built-in before the group; npos for a plain group
    int arity;
    int given;
    bool in_argument;
  };
  std::vector<Group> open;
  size_t first_bad = std::string::npos;
  int bad_arity = 0;
  int bad_given = 0;
  auto start_argument = [&open] {
    if (!open.empty() && !open.back().in_argument) {
      ++open.back().given;
      open.back().in_argument = true;
    }
  };
  for (size_t k = 0; k < tokens.size(); ++k) {
    const std::string& token = tokens[k];
    const int32_t op = opcode(token);
    if (op == kOpenParen || op == kOpenBrace) {
      start_argument();
      Group group{std::string::npos, -1, 0, false};
      if (k > 0 && table.Find(tokens[k - 1]) != nullptr) {
        const int arity = BuiltinArity(tokens[k - 1]);
        if (arity >= 0) group = Group{k - 1, arity, 0, false};
      }
      open.push_back(group);
    } else if (op == kCloseParen || op == kCloseBrace) {
      if (open.empty()) continue;
      const Group group = open.back();
      open.pop_back();
      // The first call in the text that is given the wrong count is reported.
      if (group.call != std::string::npos && group.given != group.arity && group.call < first_bad) {
        first_bad = group.call;
        bad_arity = group.arity;
        bad_given = group.given;
      }
    } else if (token.size() == 1 && table.Class(token[0]) == LexerTable::kPure) {
      if (!open.empty()) open.back().in_argument = false;
    } else {
      start_argument();
    }
  }
  // Groups left open fail when they run; they are no matter of arity.
  if (first_bad == std::string::npos) return true;
  if (reason != nullptr) {
    *reason = tokens[first_bad] + " takes " + std::to_string(bad_arity) + " argument" + (bad_arity == 1 ? "" : "s") +
              ", given " + std::to_string(bad_given);
  }
  return false;
}

bool RuleBase::ReloadLexer(const CIniConfig& config, std::string* error) { return lexer_.Reload(config, error); }

}  // namespace nim::lumbra
