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
  auto opens = [&](const std::string& token) {
    const int32_t op = opcode(token);
    return op == kOpenParen || op == kOpenBrace;
  };
  auto closes = [&](const std::string& token) {
    const int32_t op = opcode(token);
    return op == kCloseParen || op == kCloseBrace;
  };
  for (size_t i = 0; i + 1 < tokens.size(); ++i) {
    const int arity = table.Find(tokens[i]) != nullptr ? BuiltinArity(tokens[i]) : -1;
    if (arity < 0 || !opens(tokens[i + 1])) continue;
    // Arguments are the runs of tokens between pure delimiters at the
    // group's own level; an empty one gives the stack nothing.
    int depth = 0;
    int given = 0;
    bool inArgument = false;
    size_t j = i + 1;
    for (; j < tokens.size(); ++j) {
      const std::string& token = tokens[j];
      if (opens(token)) {
        if (++depth == 1) continue;
      } else if (closes(token)) {
        if (--depth == 0) break;
        continue;
      } else if (depth == 1 && token.size() == 1 && table.Class(token[0]) == LexerTable::kPure) {
        inArgument = false;
        continue;
      }
      if (!inArgument) {
        ++given;
        inArgument = true;
      }
    }
    // An unclosed group fails when it runs; it is no matter of arity.
    if (j == tokens.size()) continue;
    if (given != arity) {
      if (reason != nullptr) {
        *reason = tokens[i] + " takes " + std::to_string(arity) + " argument" + (arity == 1 ? "" : "s") +
                  ", given " + std::to_string(given);
      }
      return false;
    }
  }
  return true;
}

bool RuleBase::ReloadLexer(const CIniConfig& config, std::string* error) { return lexer_.Reload(config, error); }

}  // namespace nim::lumbra
