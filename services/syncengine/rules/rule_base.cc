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
  return stack.empty() ? std::string() : stack.back();
}

bool RuleBase::ReloadLexer(const CIniConfig& config, std::string* error) { return lexer_.Reload(config, error); }

}  // namespace nim::lumbra
