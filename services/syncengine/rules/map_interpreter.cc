/*
 * Rewrites the rule lines of a map into concrete assignment lines, one for each matching source
 * attribute. Run declares the variables, sets constant lines aside, expands the other rules in
 * their order and finally merges the constants back in. Expansion rests on dotted paths: Pattern
 * blanks out list indexes so that a reference and an attribute key can be compared, and Substitute
 * puts the key's real indexes into target and expression. Indexed constants come last because they
 * take their elements from the lines already expanded.
 */
#include "rules/map_interpreter.h"

#include "rules/rule_text.h"
#include "text/ascii_case.h"

namespace nim::lumbra {

namespace {

// One segment of a dotted path; "name[index]" when indexed.
struct Segment {
  std::string name;
  bool indexed = false;
  std::string index;

  // "n" and "n+1" are symbolic; "12" and an empty index are not.
  bool Symbolic() const {
    if (!indexed) return false;
    for (char c : index) {
      if (c < '0' || c > '9') return true;
    }
    return false;  // digits only, or empty
  }
  std::string Text() const { return indexed ? name + "[" + index + "]" : name; }
};

using Path = std::vector<Segment>;

// Empty segments are dropped, so "a..b" gives the same path as "a.b". Since a kept part has at
// least one character, back() is valid. The index runs from the first "[" to the closing "]".
Path SplitPath(const std::string& text) {
  Path path;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('.', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) {
      Segment seg;
      const std::string part = text.substr(pos, end - pos);
      const size_t open = part.find('[');
      if (part.back() == ']' && open != std::string::npos) {
        seg.name = part.substr(0, open);
        seg.indexed = true;
        seg.index = part.substr(open + 1, part.size() - open - 2);
      } else {
        seg.name = part;
      }
      path.push_back(std::move(seg));
    }
    pos = end + 1;
  }
  return path;
}

std::string Join(const Path& path, size_t count) {
  std::string out;
  for (size_t i = 0; i < count && i < path.size(); ++i) {
    if (i) out += '.';
    out += path[i].Text();
  }
  return out;
}

std::string Join(const Path& path) { return Join(path, path.size()); }

// The path with the index of each of its first `t` indexed segments replaced
// by "n".
std::string Pattern(const std::string& text, size_t t) {
  // With t = 1, "A.L[0].M[3]" becomes "A.L[n].M[3]": numeric and symbolic indexes are replaced
  // alike, from the left. With t = 0 the indexes stay as they are.
  Path path = SplitPath(text);
  size_t replaced = 0;
  for (auto& seg : path) {
    if (replaced == t) break;
    if (seg.indexed) {
      seg.index = "n";
      ++replaced;
    }
  }
  return Join(path);
}

using Bindings = std::map<std::string, std::string>;

// An index is replaced only when its whole text is a bound name: with n bound to 0, "L[n]" becomes
// "L[0]" while "L[n+1]" stays.
std::string Substitute(const std::string& text, const Bindings& bindings) {
  Path path = SplitPath(text);
  for (auto& seg : path) {
    if (!seg.indexed) continue;
    auto it = bindings.find(seg.index);
    if (it != bindings.end()) seg.index = it->second;
  }
  return Join(path);
}

// An unquoted token with a dot counts as a reference, even a number such as 1.5. A lone quote
// counts as quoted.
bool IsReference(const std::string& token) {
  const bool quoted = !token.empty() && token.front() == '\'' && token.back() == '\'';
  return !quoted && token.find('.') != std::string::npos;
}

// Blanks count: "T.A= 'x'" is no constant line here. It goes through Expand instead, which removes
// the blanks and, finding no reference, still gives one line.
bool IsConstantLine(const std::string& line) {
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  const std::string value = line.substr(eq + 1);
  return !value.empty() && value.front() == '\'' && value.back() == '\'';
}

// The tokens must include the delimiters, since joining them is what rebuilds the expression.
std::string MakeLine(const std::string& target, const std::vector<std::string>& tokens, const Bindings& bindings) {
  std::string line = Substitute(target, bindings) + "=";
  for (const auto& token : tokens) line += Substitute(token, bindings);
  return line;
}

}  // namespace

std::vector<std::string> MapInterpreter::Run(const std::vector<std::string>& lines,
                                             std::map<std::string, std::string>& attributes) {
  // Must come before Expand, which drops a line when a reference has no attribute; a declared
  // variable counts as present although its value is empty. All lines are passed, so variables set
  // by constants are declared too.
  DeclareVariables(lines, attributes);
  std::vector<std::string> rules = lines;
  const std::vector<std::string> constants = SplitConstants(rules);
  std::vector<std::string> output;
  for (const std::string& line : rules) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::vector<std::string> expanded =
        Expand(line.substr(0, eq), WithoutBlanks(line.substr(eq + 1)), attributes);
    output.insert(output.end(), expanded.begin(), expanded.end());
  }
  AppendConstants(constants, output);
  return output;
}

void MapInterpreter::DeclareVariables(const std::vector<std::string>& lines,
                                      std::map<std::string, std::string>& attributes) const {
  for (const std::string& line : lines) {
    const size_t eq = line.find('=');
    if (line.compare(0, 4, "var.") != 0 || eq == std::string::npos) continue;
    // emplace leaves a value that the caller already supplied untouched.
    attributes.emplace(line.substr(0, eq), std::string());
  }
}

std::vector<std::string> MapInterpreter::SplitConstants(std::vector<std::string>& lines) const {
  std::vector<std::string> constants;
  std::vector<std::string> rest;
  for (auto& line : lines) (IsConstantLine(line) ? constants : rest).push_back(std::move(line));
  lines = std::move(rest);
  return constants;
}

// For target "T.L[n].C" and expression "S.I[n].D", the attributes S.I[0].D and S.I[1].D give
// "T.L[0].C=S.I[0].D" and "T.L[1].C=S.I[1].D". The target must use the index name of the first
// reference, or its index stays symbolic. If no attribute matches the first reference, the rule
// gives no line.
std::vector<std::string> MapInterpreter::Expand(const std::string& target, const std::string& expression,
                                                const std::map<std::string, std::string>& attributes) const {
  // A private copy, because matched keys are erased below. Keys that are equal under ILess
  // collapse into one entry, and the first keeps its value.
  std::map<std::string, std::string, text::ILess> working;
  for (const auto& entry : attributes) working.emplace(entry.first, entry.second);

  const std::vector<std::string> tokens = lexer_.SplitKeepingDelimiters(expression);
  std::vector<std::string> references;
  for (const auto& token : tokens) {
    if (IsReference(token)) references.push_back(token);
  }
  if (references.empty()) return {MakeLine(target, tokens, Bindings())};

  size_t symbolic = 0;
  // The number of symbolic indexes in the target decides how many indexes of the first reference
  // may vary. With none, the reference has to match a key with its indexes as written.
  for (const auto& seg : SplitPath(target)) symbolic += seg.Symbolic() ? 1 : 0;
  const std::string& first = references.front();
  const std::string wanted = Pattern(first, symbolic);
  const Path firstPath = SplitPath(first);

  std::vector<std::string> output;
  // A key that did not match cannot match later (matching does not depend
  // on the bindings), so the scan goes on from where the last match was
  // removed instead of starting over.
  for (auto it = working.begin(); it != working.end();) {
    if (!text::IEquals(Pattern(it->first, symbolic), wanted)) {
      ++it;
      continue;
    }
    // Pairs the indexed segments of the first reference with those of the key by position:
    // "S.I[n].J[m]" against "S.I[2].J[5]" binds n to 2 and m to 5.
    Bindings bindings;
    const Path keyPath = SplitPath(it->first);
    auto keySeg = keyPath.begin();
    for (const auto& seg : firstPath) {
      if (!seg.indexed) continue;
      while (keySeg != keyPath.end() && !keySeg->indexed) ++keySeg;
      if (keySeg == keyPath.end()) break;
      bindings.emplace(seg.index, keySeg->index);  // the first binding stays
      ++keySeg;
    }
    bool present = true;
    for (size_t r = 1; r < references.size() && present; ++r) {
      const std::string key = Substitute(references[r], bindings);
      // Only the key has to exist; an empty value is enough. One missing reference drops the line
      // for this element, not the whole rule.
      present = !key.empty() && working.count(key) != 0;
    }
    if (present) output.push_back(MakeLine(target, tokens, bindings));
    // Erased only after the presence check, so an expression that names its first reference twice
    // still finds it.
    it = working.erase(it);
  }
  return output;
}

void MapInterpreter::AppendConstants(const std::vector<std::string>& constants,
                                     std::vector<std::string>& output) const {
  std::vector<std::string> kept;
  for (const std::string& line : constants) {
    // Relies on the "=" that SplitConstants has already found in every constant line.
    const size_t eq = line.find('=');
    const std::string target = line.substr(0, eq);
    bool symbolic = false;
    for (const auto& seg : SplitPath(target)) symbolic = symbolic || seg.Symbolic();
    if (target.find(']') != std::string::npos && symbolic) {
      ExpandIndexedConstant(output, target, line.substr(eq + 1));
    } else {
      kept.push_back(line);
    }
  }
  // Plain constants join only now, so an indexed constant does not see them: "T.L[4].A='x'" alone
  // creates no element 4 for "T.L[n].B='y'".
  kept.insert(kept.end(), output.begin(), output.end());
  output = std::move(kept);
}

// The target must hold a symbolic index. It is cut after the last one: "T.L[n].K.S" gives prefix
// "T.L[n]" and suffix "K.S", and an output line for "T.L[0].C" then yields "T.L[0].K.S". Without a
// matching line the constant adds nothing.
void MapInterpreter::ExpandIndexedConstant(std::vector<std::string>& output, const std::string& target,
                                           const std::string& value) const {
  const Path path = SplitPath(target);
  size_t prefixLength = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i].Symbolic()) prefixLength = i + 1;
  }
  const Path prefix(path.begin(), path.begin() + static_cast<std::ptrdiff_t>(prefixLength));
  const std::string prefixText = Join(prefix);
  const std::string suffix = Join(Path(path.begin() + static_cast<std::ptrdiff_t>(prefixLength), path.end()));

  std::map<std::string, std::string> recorded;
  const size_t existing = output.size();
  for (size_t n = 0; n < existing; ++n) {
    const size_t eq = output[n].find('=');
    if (eq == std::string::npos) continue;
    Path lineTarget = SplitPath(output[n].substr(0, eq));
    // Keeps the indexing by p below within bounds.
    if (lineTarget.size() < prefix.size()) continue;
    // The real indexes are saved here, because the loop overwrites them with the symbolic names to
    // compare against the prefix.
    const Path original = lineTarget;
    bool matches = true;
    for (size_t p = 0; p < prefix.size() && matches; ++p) {
      if (!prefix[p].Symbolic()) continue;
      if (!lineTarget[p].indexed) {
        matches = false;
      } else {
        lineTarget[p].index = prefix[p].index;
      }
    }
    // Names and numeric indexes of the prefix must agree exactly; unlike the key match in Expand,
    // case matters here.
    if (!matches || Join(lineTarget, prefix.size()) != prefixText) continue;
    Path made = prefix;
    for (size_t p = 0; p < made.size(); ++p) {
      if (original[p].indexed && !original[p].Symbolic() && made[p].indexed) made[p].index = original[p].index;
    }
    std::string newTarget = Join(made);
    if (!suffix.empty()) newTarget += "." + suffix;
    // Several lines under one element make the same target, and the map keeps it once. Its text
    // order puts "L[10]" before "L[2]".
    recorded[newTarget] = value;
  }
  for (const auto& entry : recorded) output.push_back(entry.first + "=" + entry.second);
}

}  // namespace nim::lumbra
