/*
 * Turns rule text into postfix token lists, driven by a table of delimiters and functions. The
 * table is read from a file in the configured home folder or built in, parsed once and then shared
 * unchanged between lexers. A reload swaps in a new table only after it has parsed completely, so
 * a failure leaves the lexer working with the old one. Compiling first splits the text at the
 * delimiters, then reorders the tokens with a stack so that each function follows its arguments.
 * Nothing here locks, so a caller that reloads while others compile has to keep them apart.
 */
#include "rules/lexer.h"

#include <fstream>
#include <sstream>

#include "configtext/ini_config.h"
#include "files/file_system.h"
#include "rules/decimal.h"
#include "files/regular_file.h"

namespace nim::lumbra {

namespace {

// Used where no table was given or loaded, so that splitting and lookups need no null test.
const std::shared_ptr<const LexerTable>& EmptyTable() {
  static const std::shared_ptr<const LexerTable> empty = std::make_shared<const LexerTable>();
  return empty;
}

bool FileExists(const std::string& path) { return files::IsRegularFile(path); }

// Index of the line just after the first line equal to `header`, or npos.
size_t After(const std::vector<std::string>& lines, const char* header) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == header) return i + 1;
  }
  return std::string::npos;
}

// Callers that return a pointer use it in a comma expression, "return Fail(...), nullptr", to set
// the reason and answer null in one statement. The error pointer may be null.
bool Fail(std::string* error, const std::string& reason) {
  if (error) *error = reason;
  return false;
}

}  // namespace

// Headers have to match a whole line exactly. The two delimiter sections may stand in either
// order, but [Functions] has to come last, because it runs to the end of the text.
std::shared_ptr<const LexerTable> LexerTable::Parse(const std::string& text, std::string* error) {
  const std::vector<std::string> lines = SplitTextLines(text);
  auto table = std::make_shared<LexerTable>();

  const size_t pure = After(lines, "[Pure Delimiters]");
  if (pure == std::string::npos) return Fail(error, "no [Pure Delimiters] section"), nullptr;
  // The line right after the header is taken whole, so a space in it becomes a delimiter too. The
  // first test catches a header that ends the text.
  if (pure >= lines.size() || lines[pure].empty()) return Fail(error, "empty [Pure Delimiters] line"), nullptr;
  table->pure_ = lines[pure];

  const size_t delims = After(lines, "[Delimiters]");
  if (delims == std::string::npos) return Fail(error, "no [Delimiters] section"), nullptr;
  if (delims >= lines.size() || lines[delims].empty()) return Fail(error, "empty [Delimiters] line"), nullptr;
  table->all_ = table->pure_ + lines[delims];

  const size_t functions = After(lines, "[Functions]");
  if (functions == std::string::npos) return Fail(error, "no [Functions] section"), nullptr;
  for (size_t i = functions; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) continue;
    // "+,4,1" gives the name "+", opcode 4 and precedence 1. A name therefore cannot contain a
    // comma, and a field without digits reads as 0.
    const size_t first = line.find(',');
    const size_t second = first == std::string::npos ? first : line.find(',', first + 1);
    if (second == std::string::npos) {
      Fail(error, "function line " + std::to_string(i + 1) + " \"" + line + "\" lacks two commas");
      return nullptr;
    }
    FunctionInfo info;
    info.name = line.substr(0, first);
    info.opcode = ParseDecimal32(std::string_view(line).substr(first + 1, second - first - 1));
    info.precedence = ParseDecimal32(std::string_view(line).substr(second + 1));
    // The first line of a name wins.
    if (table->functions_.emplace(info.name, info).second) table->names_.insert(info.name);
  }

  // all_ contains the pure delimiters as well, so they are marked kept here and corrected by the
  // next loop; in the other order none would stay pure. The cast keeps characters above 127 from
  // indexing below the array where char is signed.
  for (char c : table->all_) table->class_[static_cast<unsigned char>(c)] = kKept;
  for (char c : table->pure_) table->class_[static_cast<unsigned char>(c)] = kPure;
  return table;
}

std::shared_ptr<const LexerTable> LexerTable::LoadFile(const std::string& path, std::string* error) {
  std::string text;
  if (!files::ReadRegularFile(path, &text, error)) return nullptr;
  if (text.empty()) return Fail(error, path + " is empty"), nullptr;
  std::string reason;
  auto table = Parse(text, &reason);
  // Parse knows only the text, so the path is put in front of its reason here.
  if (!table) Fail(error, path + ": " + reason);
  return table;
}

const FunctionInfo* LexerTable::Find(const std::string& name) const {
  auto it = functions_.find(name);
  return it == functions_.end() ? nullptr : &it->second;
}

std::string LexerConfigPath(const std::string& home) {
  if (home.empty()) return std::string();
  // Installations ship "Lexer.cfg"; a home prepared on a case-insensitive
  // file system may hold it in lower case.
  const std::string shipped = home + "/Lexer.cfg";
  if (FileExists(shipped)) return shipped;
  const std::string lower = home + "/lexer.cfg";
  // With neither file present the shipped name is returned, so that the load error names the file
  // that is expected.
  return FileExists(lower) ? lower : shipped;
}

Lexer::Lexer() : table_(EmptyTable()) {}

Lexer::Lexer(std::shared_ptr<const LexerTable> table) : table_(table ? std::move(table) : EmptyTable()) {}

std::optional<Lexer> Lexer::FromConfig(const CIniConfig& config, std::string* error) {
  // Starts on the empty table, but a failed reload gives nullopt, so the caller does not receive a
  // lexer without its configured functions.
  Lexer lexer;
  if (!lexer.Reload(config, error)) return std::nullopt;
  return lexer;
}

bool Lexer::Reload(const CIniConfig& config, std::string* error) {
  std::string home;
  if (!config.GetValue("ROUTERHOME", "home", home)) {
    return Fail(error, "the configuration has no key home in section ROUTERHOME");
  }
  return LoadConfig(home, error);
}

bool Lexer::LoadConfig(const std::string& home, std::string* error) {
  if (home.empty()) return Fail(error, "the home folder is empty");
  auto table = LexerTable::LoadFile(LexerConfigPath(home), error);
  if (!table) return false;
  // Copies of this lexer keep the table they hold; only this one moves to the new table.
  table_ = std::move(table);
  return true;
}

void Lexer::LoadBuiltinTable() {
  // The entries in the order the publishing DSM adds them; the reference
  // lookups, ASSIGN, AND and PRESENT are left out, so rules read them as text.
  static const std::shared_ptr<const LexerTable> builtin = [] {
    static const char kText[] =
        "[Pure Delimiters]\n"
        ",\n"
        "[Delimiters]\n"
        ")(}{\n"
        "[Functions]\n"
        "SUB,0,999\n"
        "STRCAT,1,999\n"
        "IF,9,999\n"
        "EQ,10,999\n"
        "CIEQ,18,999\n"
        "NOTEQ,11,999\n"
        "FINDPOS,12,999\n"
        "+,4,1\n"
        "),5,999\n"
        "(,6,999\n"
        "},7,999\n"
        "{,8,999\n";
    // Built on the first call and shared by later ones. Going through Parse gives it the same
    // rules as a table from a file.
    return LexerTable::Parse(kText, nullptr);
  }();
  // The text is fixed and parses; the tests hold it to its twelve entries.
  table_ = builtin ? builtin : EmptyTable();
}

// With the built-in table "IF(EQ(a,b),c,d)" splits into IF ( EQ ( a b ) c d ) and compiles to a b
// EQ c d IF.
std::vector<std::string> Lexer::Compile(const std::string& text) const { return ToPostfix(Tokenize(text)); }

std::vector<std::string> Lexer::Tokenize(const std::string& text) const { return Split(text, false); }

std::vector<std::string> Lexer::SplitKeepingDelimiters(const std::string& text) const { return Split(text, true); }

// Pure delimiters only separate, unless keepPure is set; kept ones become tokens of one character.
// "a,,b" gives a and b, or with keepPure a , , b.
std::vector<std::string> Lexer::Split(const std::string& text, bool keepPure) const {
  std::vector<std::string> tokens;
  const LexerTable& t = *table_;
  size_t pos = 0;
  // Delimiters before the first token are skipped, kept ones too.
  while (pos < text.size() && t.Class(text[pos]) != LexerTable::kPlain) ++pos;
  while (pos < text.size()) {
    size_t end = pos;
    while (end < text.size() && t.Class(text[end]) == LexerTable::kPlain) ++end;
    // Two delimiters in a row leave nothing between them, and no empty token is made for that.
    if (end > pos) tokens.emplace_back(text, pos, end - pos);
    if (end == text.size()) break;
    if (keepPure || t.Class(text[end]) == LexerTable::kKept) tokens.emplace_back(1, text[end]);
    pos = end + 1;
  }
  return tokens;
}

std::vector<std::string> Lexer::ToPostfix(const std::vector<std::string>& tokens) const {
  std::vector<std::string> output;
  // The entries point into table_, which stays in place for the whole call.
  std::vector<const FunctionInfo*> stack;
  output.reserve(tokens.size());
  // Moves entries to the output until the opener turns up, and drops the opener. The opener is
  // found by name while tokens are sorted by opcode, so a table has to name its openers "(" and
  // "{". Without a matching opener the whole stack goes out.
  auto closeGroup = [&](const char* opener) {
    while (!stack.empty()) {
      const FunctionInfo* top = stack.back();
      stack.pop_back();
      if (top->name == opener) {
        // The entry beneath the group, normally its function, follows it.
        if (!stack.empty()) {
          output.push_back(stack.back()->name);
          stack.pop_back();
        }
        return;
      }
      output.push_back(top->name);
    }
  };
  for (const std::string& token : tokens) {
    const FunctionInfo* info = table_->Find(token);
    if (!info) {
      // Text that is not in the table is an operand and goes straight to the output, so operands
      // keep their order.
      output.push_back(token);
      continue;
    }
    switch (info->opcode) {
      case kOpenParen:
      case kOpenBrace:
        stack.push_back(info);
        break;
      case kCloseParen:
        closeGroup("(");
        break;
      case kCloseBrace:
        closeGroup("{");
        break;
      default:
        // Equal precedence does not pop, so a+b+c gives a b c + +.
        while (!stack.empty() && stack.back()->precedence < info->precedence) {
          output.push_back(stack.back()->name);
          stack.pop_back();
        }
        // In the built-in table the openers have precedence 999 and nothing is higher, so no
        // function pops an opener before its group closes.
        stack.push_back(info);
        break;
    }
  }
  // What is left goes out from the top down. A group never closed puts out its opener as well:
  // "IF(a" gives a ( IF.
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) output.push_back((*it)->name);
  return output;
}

// Either output may be null. An unknown token gives -1 for both, but a table may hold -1 itself,
// so only the return value tells whether the token was found.
bool Lexer::Lookup(const std::string& token, int32_t* opcode, int32_t* precedence) const {
  const FunctionInfo* info = table_->Find(token);
  if (opcode) *opcode = info ? info->opcode : -1;
  if (precedence) *precedence = info ? info->precedence : -1;
  return info != nullptr;
}

}  // namespace nim::lumbra
