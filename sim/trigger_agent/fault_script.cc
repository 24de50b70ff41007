/*
 * Reads a fault script into a list of rules and picks the rule for a request. parseFaultScript()
 * skips blank and comment lines and hands the others to parseRule(); the first line that cannot be
 * accepted throws, so a script is taken whole or not at all. findFault() keeps no counts of its
 * own: the caller passes them in and gets back a pointer into its own list, valid while that list
 * is unchanged.
 */
#include "fault_script.h"

#include <cctype>
#include <sstream>
#include <stdexcept>

namespace sim {
namespace {

int parseInt(const std::string& text, int line) {
  size_t used = 0;
  int value = 0;
  try {
    value = std::stoi(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // stoi stops at the first character that is no digit, so "12x" gives used 2 of 3 and is refused.
  // Empty and out-of-range texts throw above and end up here with used 0.
  if (used == 0 || used != text.size()) {
    throw std::invalid_argument("line " + std::to_string(line) + ": not a number: " + text);
  }
  return value;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string unescape(const std::string& text, int line) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) throw std::invalid_argument("line " + std::to_string(line) + ": lone \\");
    switch (text[i]) {
      case '0': out += '\0'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        // \x41 gives 4 * 16 + 1 = 65, an 'A'. A missing digit counts as -1, so a text ending in
        // \x4 is refused and not read past its end.
        const int hi = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        const int lo = i + 2 < text.size() ? hexDigit(text[i + 2]) : -1;
        if (hi < 0 || lo < 0) throw std::invalid_argument("line " + std::to_string(line) + ": bad \\x");
        out += static_cast<char>(hi * 16 + lo);
        // Leaves i on the second digit; the loop's own ++i moves past it.
        i += 2;
        break;
      }
      default:
        throw std::invalid_argument("line " + std::to_string(line) + ": unknown escape");
    }
  }
  return out;
}

// The text after the first n words, without the blanks before it.
std::string restAfterWords(const std::string& line, int n) {
  size_t pos = 0;
  for (int w = 0; w < n; ++w) {
    while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
    while (pos < line.size() && !std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
  }
  while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
  return line.substr(pos);
}

FaultRule parseRule(const std::string& line, int number) {
  std::istringstream words(line);
  std::string on, target, action, argument;
  words >> on >> target >> action;
  const auto bad = [&](const std::string& why) {
    return std::invalid_argument("line " + std::to_string(number) + ": " + why);
  };
  if (on != "on" || target.empty() || action.empty()) throw bad("expected: on CODE ACTION");
  FaultRule rule;
  const size_t hash = target.find('#');
  // "4#2" splits into code 4 and occurrence 2. Without a '#', hash is npos and substr takes the
  // whole word.
  const std::string code = target.substr(0, hash);
  rule.code = code == "*" ? -1 : parseInt(code, number);
  if (hash != std::string::npos) {
    rule.occurrence = parseInt(target.substr(hash + 1), number);
    // FaultRule uses 0 for "every request", so a written #0 must not get through.
    if (rule.occurrence < 1) throw bad("occurrence counts from 1");
  }
  const bool has_argument = static_cast<bool>(words >> argument);
  if (action == "status") {
    if (!has_argument) throw bad("status needs a number");
    rule.kind = FaultKind::kStatus;
    rule.number = parseInt(argument, number);
    // Skips on, CODE, status and N: "on 4 status 7 dup" leaves "dup". Blanks inside the text are
    // kept.
    rule.bytes = restAfterWords(line, 4);
  } else if (action == "raw") {
    rule.kind = FaultKind::kRaw;
    // The blanks are cut before the escapes are decoded, so bytes that begin with a blank can be
    // written with \x20.
    rule.bytes = unescape(restAfterWords(line, 3), number);
  } else if (action == "truncate" || action == "delay") {
    if (!has_argument) throw bad(action + " needs a number");
    rule.kind = action == "truncate" ? FaultKind::kTruncate : FaultKind::kDelay;
    rule.number = parseInt(argument, number);
    if (rule.number < 0) throw bad(action + " needs a number of 0 or more");
  } else if (action == "silence") {
    rule.kind = FaultKind::kSilence;
  } else if (action == "drop") {
    rule.kind = FaultKind::kDrop;
  } else {
    throw bad("unknown action " + action);
  }
  return rule;
}

}  // namespace

std::vector<FaultRule> parseFaultScript(const std::string& text) {
  std::vector<FaultRule> rules;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  while (std::getline(lines, line)) {
    // Skipped lines count too, so the number in a message matches the line in the script.
    ++number;
    // Otherwise a blank line in a script with CRLF line ends would hold a '\r' and be parsed as a
    // rule.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    rules.push_back(parseRule(line.substr(first), number));
  }
  return rules;
}

const FaultRule* findFault(const std::vector<FaultRule>& rules, int code, int code_count,
                           int total_count) {
  // Order matters: "on 4#2 drop" has to stand before "on 4 status 7" to have an effect.
  for (const FaultRule& rule : rules) {
    if (rule.code != -1 && rule.code != code) continue;
    // "on *#3 drop" meets the third request overall, even if it is the first with its code.
    const int count = rule.code == -1 ? total_count : code_count;
    if (rule.occurrence != 0 && rule.occurrence != count) continue;
    return &rule;
  }
  return nullptr;
}

}  // namespace sim
