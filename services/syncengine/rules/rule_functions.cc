/*
 * Evaluates the built-ins of the rule language on a stack of strings. EvaluateFunction picks a
 * branch by exact name, checks the stack size, removes the arguments with Take and pushes one
 * result. Numbers travel as decimal text and are parsed only where a built-in needs them. The
 * reference lookup is passed in by the caller, with the database as the default.
 */
#include "rules/rule_functions.h"

#include <iostream>
#include <map>

#include "rules/decimal.h"
#include "reference/ref_table.h"
#include "text/ascii_case.h"

namespace nim::lumbra {

namespace {

const char* Truth(bool value) { return value ? "TRUE" : "FALSE"; }

// Removes the top `n` entries, returning them in call order.
template <size_t N>
std::array<std::string, N> Take(EvalStack& stack) {
  // The last argument is on top, so the array fills from its end: with "b" on top of "a", args
  // becomes "a", "b". The caller must have checked that N entries exist.
  std::array<std::string, N> args;
  for (size_t i = N; i-- > 0;) {
    args[i] = std::move(stack.back());
    stack.pop_back();
  }
  return args;
}

// Positions count from 0. A length of -1, which FINDPOS yields for a missing part, gives an empty
// string, while any other negative length gives the rest. A length past the end is cut: "abcdef"
// from 2 with length 10 gives "cdef".
std::string Sub(const std::string& text, int32_t start, int32_t length) {
  if (text.empty() || start < 0 || static_cast<size_t>(start) >= text.size()) return std::string();
  const size_t rest = text.size() - static_cast<size_t>(start);
  size_t count;
  if (length == -1) {
    count = 0;
  } else if (length < 0) {
    count = rest;
  } else {
    count = std::min(rest, static_cast<size_t>(length));
  }
  return text.substr(static_cast<size_t>(start), count);
}

std::string FindPos(const std::string& text, const std::string& part) {
  // find alone would report 0 for an empty part even in an empty text.
  if (part.empty()) return text.empty() ? "-1" : "0";
  const size_t pos = text.find(part);
  return pos == std::string::npos ? "-1" : std::to_string(pos);
}

enum class Compare { kEq, kCiEq, kNotEq };

const char* Comparison(Compare kind, const std::string& a, const std::string& b) {
  // A "*" on either side equals anything, so NOTEQ with it is FALSE.
  const bool wildcard = a == "*" || b == "*";
  const bool equal = kind == Compare::kCiEq ? text::IEquals(a, b) : a == b;
  return kind == Compare::kNotEq ? Truth(!(wildcard || equal)) : Truth(wildcard || equal);
}

}  // namespace

ReferenceLookup DatabaseReferenceLookup() {
  return [](const std::string& scope, const std::string& majorCode, const std::string& minorCode) {
    // The data source is asked for at each lookup, not when the function object is made.
    return reference::LookupReference(reference::ReferenceDataSource(), scope, majorCode, minorCode);
  };
}

// These counts must match the Take sizes in EvaluateFunction, since calls are checked against them
// before they run.
int BuiltinArity(const std::string& name) {
  static const std::map<std::string, int> arities = {
      {"LOOKUP", 3}, {"REFTAB", 3}, {"AND", 2}, {"+", 2},  {"SUB", 3},    {"STRCAT", 2}, {"EQ", 2},
      {"CIEQ", 2},   {"NOTEQ", 2},  {"IF", 3},  {"FINDPOS", 2}, {"ASSIGN", 2}, {"PRESENT", 1}};
  const auto it = arities.find(name);
  return it == arities.end() ? -1 : it->second;
}

bool EvaluateFunction(const std::string& name, EvalStack& stack) {
  static const ReferenceLookup database = DatabaseReferenceLookup();
  return EvaluateFunction(name, stack, database);
}

bool EvaluateFunction(const std::string& name, EvalStack& stack, const ReferenceLookup& lookup) {
  if (name == "LOOKUP" || name == "REFTAB") {
    if (stack.size() < 3) return false;
    auto [scope, major, minor] = Take<3>(stack);
    try {
      stack.push_back(lookup(scope, major, minor));
    } catch (const std::exception& e) {
      std::cerr << "Reference lookup failed: " << e.what() << std::endl;
      return false;
    } catch (...) {
      return false;
    }
    return true;
  }
  if (name == "AND") {
    if (stack.size() < 2) return false;
    auto [a, b] = Take<2>(stack);
    stack.push_back(Truth(a == "TRUE" && b == "TRUE"));
    return true;
  }
  if (name == "+") {
    if (stack.size() < 2) return false;
    auto [a, b] = Take<2>(stack);
    // Unsigned addition wraps where signed overflow would be undefined: 2147483647 plus 1 gives
    // -2147483648.
    const uint32_t sum = static_cast<uint32_t>(ParseDecimal32(a)) + static_cast<uint32_t>(ParseDecimal32(b));
    stack.push_back(FormatDecimal(static_cast<int32_t>(sum)));
    return true;
  }
  if (name == "SUB") {
    if (stack.size() < 3) return false;
    auto [text, start, length] = Take<3>(stack);
    stack.push_back(Sub(text, ParseDecimal32(start), ParseDecimal32(length)));
    return true;
  }
  if (name == "STRCAT") {
    if (stack.size() < 2) return false;
    auto [a, b] = Take<2>(stack);
    stack.push_back(a + b);
    return true;
  }
  if (name == "EQ" || name == "CIEQ" || name == "NOTEQ") {
    if (stack.size() < 2) return false;
    auto [a, b] = Take<2>(stack);
    const Compare kind = name == "EQ" ? Compare::kEq : name == "CIEQ" ? Compare::kCiEq : Compare::kNotEq;
    stack.push_back(Comparison(kind, a, b));
    return true;
  }
  if (name == "IF") {
    if (stack.size() < 3) return false;
    // Both values were already computed before IF runs, so a failure in the one not chosen still
    // fails the expression.
    auto [condition, thenValue, elseValue] = Take<3>(stack);
    if (condition == "TRUE") {
      stack.push_back(std::move(thenValue));
    } else if (condition == "FALSE") {
      stack.push_back(std::move(elseValue));
    } else {
      return false;
    }
    return true;
  }
  if (name == "FINDPOS") {
    if (stack.size() < 2) return false;
    auto [text, part] = Take<2>(stack);
    stack.push_back(FindPos(text, part));
    return true;
  }
  if (name == "ASSIGN") {
    if (stack.size() < 2) return false;
    auto [target, value] = Take<2>(stack);
    // ActionRule relies on this form: it cuts off the prefix and splits at the first "=", as in
    // "Assignment:var.x=5".
    stack.push_back("Assignment:" + target + "=" + value);
    return true;
  }
  return false;
}

}  // namespace nim::lumbra
