#pragma once
// Tokenising and postfix ordering of rule expressions. The delimiters and the
// table of function and operator names come from the sync engine's
// "Lexer.cfg"; the table is loaded once per configuration and shared,
// read-only, by every rule object built from it.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace nim {
class CIniConfig;
}

namespace nim::lumbra {

struct FunctionInfo {
  std::string name;
  int32_t opcode = 0;
  int32_t precedence = 0;
};

// Opcodes the postfix conversion acts on; every other opcode is only stored.
enum GroupOpcode : int32_t { kCloseParen = 5, kOpenParen = 6, kCloseBrace = 7, kOpenBrace = 8 };

// The contents of one Lexer.cfg. Immutable once loaded, so rule objects on
// any thread may share it.
class LexerTable {
 public:
  // Parses the text of a Lexer.cfg; null and a reason when it is malformed.
  static std::shared_ptr<const LexerTable> Parse(const std::string& text, std::string* error);
  // Reads and parses a file; null and a reason when it is missing, empty or
  // malformed.
  static std::shared_ptr<const LexerTable> LoadFile(const std::string& path, std::string* error);

  const std::string& PureDelimiters() const { return pure_; }
  const std::string& AllDelimiters() const { return all_; }
  const std::map<std::string, FunctionInfo>& Functions() const { return functions_; }
  const std::set<std::string>& FunctionNames() const { return names_; }
  const FunctionInfo* Find(const std::string& name) const;

  enum CharClass : uint8_t { kPlain = 0, kPure = 1, kKept = 2 };
  CharClass Class(char c) const { return static_cast<CharClass>(class_[static_cast<unsigned char>(c)]); }

 private:
  std::string pure_;
  std::string all_;
  std::map<std::string, FunctionInfo> functions_;
  std::set<std::string> names_;
  std::array<uint8_t, 256> class_{};
};

// Path of the lexer configuration in a home folder.
std::string LexerConfigPath(const std::string& home);

// A Lexer is not synchronised: copies are cheap and share the table, so a
// reload on one thread goes into its own copy, which is then handed out.
class Lexer {
 public:
  // A lexer without a table: no delimiters, no functions.
  Lexer();
  explicit Lexer(std::shared_ptr<const LexerTable> table);

  // Loads the table from the folder named by the key "home" of the section
  // "ROUTERHOME"; nullopt and a reason when it cannot be loaded. Failure is
  // the caller's to report: it never ends the process.
  static std::optional<Lexer> FromConfig(const CIniConfig& config, std::string* error);

  // Loads a fresh table and takes it only when the load succeeds; on failure
  // the previous table stays in use.
  bool Reload(const CIniConfig& config, std::string* error = nullptr);
  bool LoadConfig(const std::string& home, std::string* error = nullptr);
  // Takes the publishing DSM's built-in table in place of a Lexer.cfg: ","
  // separates and is dropped, ")(}{" separate and are kept ("+" is no
  // delimiter), and only SUB, STRCAT, IF, EQ, CIEQ, NOTEQ, FINDPOS and "+" are
  // functions. No file is read; every lexer that loads it shares one table.
  void LoadBuiltinTable();

  std::vector<std::string> Compile(const std::string& text) const;
  std::vector<std::string> Tokenize(const std::string& text) const;
  std::vector<std::string> SplitKeepingDelimiters(const std::string& text) const;
  std::vector<std::string> ToPostfix(const std::vector<std::string>& tokens) const;

  // Opcode and precedence of a table entry; false and -1, -1 when absent.
  bool Lookup(const std::string& token, int32_t* opcode, int32_t* precedence) const;
  const std::set<std::string>& FunctionNames() const { return table_->FunctionNames(); }
  const std::shared_ptr<const LexerTable>& Table() const { return table_; }

 private:
  std::vector<std::string> Split(const std::string& text, bool keepPure) const;

  std::shared_ptr<const LexerTable> table_;
};

}  // namespace nim::lumbra
