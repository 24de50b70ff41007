#pragma once
// Expansion of a native map's rule lines ("target=expression") against the
// attributes of the source change: a symbolic list index in a target stands
// for one line per element of the source list that the expression's first
// reference addresses. Expressions are not evaluated here; VarAssignRule does
// that with the lines this produces.

#include <map>
#include <string>
#include <vector>

#include "rules/lexer.h"

namespace nim::lumbra {

class MapInterpreter {
 public:
  explicit MapInterpreter(Lexer lexer) : lexer_(std::move(lexer)) {}

  // The assignment lines of the map. Declares the map's rule variables in
  // `attributes` (empty values), which then go to VarAssignRule.
  std::vector<std::string> Run(const std::vector<std::string>& lines, std::map<std::string, std::string>& attributes);

  void DeclareVariables(const std::vector<std::string>& lines, std::map<std::string, std::string>& attributes) const;
  // Moves the constant lines ("target='value'") out of `lines`, in order.
  std::vector<std::string> SplitConstants(std::vector<std::string>& lines) const;
  std::vector<std::string> Expand(const std::string& target, const std::string& expression,
                                  const std::map<std::string, std::string>& attributes) const;
  // Plain constants go first; constants with a symbolic index are set once
  // under every element the expanded lines address, after them.
  void AppendConstants(const std::vector<std::string>& constants, std::vector<std::string>& output) const;
  void ExpandIndexedConstant(std::vector<std::string>& output, const std::string& target,
                             const std::string& value) const;

 private:
  Lexer lexer_;
};

}  // namespace nim::lumbra
