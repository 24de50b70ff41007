/*
 * Turns a command line into an argument vector and back, with one pass over the characters and two
 * flags as its only state.
 */
#include "client/command_line.h"

namespace nim::activator {

bool SplitCommandLine(const std::string& text, std::vector<std::string>* args, std::string* error) {
  args->clear();
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  for (const char c : text) {
    // A quote only toggles grouping, so a"b c"d is the single argument ab cd. Setting in_argument
    // lets "" count as an argument although current stays empty.
    if (c == '"') {
      quoted = !quoted;
      in_argument = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (in_argument) args->push_back(current);
      current.clear();
      in_argument = false;
    } else {
      current += c;
      in_argument = true;
    }
  }
  if (quoted) {
    args->clear();
    *error = "unbalanced double quote in the command line";
    return false;
  }
  if (in_argument) args->push_back(current);
  return true;
}

std::string JoinCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    // Without quotes an empty argument would vanish and one with blanks would fall apart when read
    // back.
    if (a.empty() || a.find_first_of(" \t") != std::string::npos) {
      out += '"' + a + '"';
    } else {
      out += a;
    }
  }
  return out;
}

}  // namespace nim::activator
