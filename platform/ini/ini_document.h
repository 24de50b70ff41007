#pragma once
// A Windows INI text held in memory. Lines are kept as they were read, so a
// rewrite leaves comments, blank lines and the layout other programs gave the
// file alone; only the lines of changed entries are rebuilt.
//
// Reading follows the Windows profile functions: section and key names match
// without regard to letter case, white space around names and values is
// dropped, one pair of matching quotes around a value is removed, lines that
// begin with ";" are comments, and a lookup sees the first section of a name
// and the first entry of a key in it.

#include <string>
#include <string_view>
#include <vector>

namespace nim::ini {

struct IniEntry {
  std::string key;
  std::string value;
  bool has_equals = true;  // false for an entry line without "="
};

class IniDocument {
 public:
  // Any text parses: lines that are neither headers nor entries are kept
  // but never seen by lookups. CRLF, LF and lone CR all end a line.
  static IniDocument Parse(std::string_view text);
  // The text to store: unchanged lines as read, with the line end the text
  // used (LF for a new document) and a line end after the last line.
  std::string Serialize() const;

  bool GetValue(std::string_view section, std::string_view key, std::string* value) const;
  // Entries of the first section of that name, in file order; false when
  // there is no such section.
  bool GetSection(std::string_view section, std::vector<IniEntry>* entries) const;
  // Every section name once, in the spelling of its first header.
  std::vector<std::string> SectionNames() const;

  // Replaces the value of the key's first entry in the first section of that
  // name, or adds the entry (and the section). False, and nothing changed,
  // when the names or the value cannot be stored in an INI line.
  bool SetValue(std::string_view section, std::string_view key, std::string_view value);
  // Removes every entry of the key in every section of that name, so that no
  // later duplicate comes to light. True when an entry was removed.
  bool DeleteKey(std::string_view section, std::string_view key);
  // Removes every section of that name with its lines. True when one was removed.
  bool DeleteSection(std::string_view section);
  // Removes every section; lines before the first header stay.
  void DeleteAllSections() { sections_.clear(); }

  // Names and values that survive a write and a read unchanged: no line
  // breaks, no white space at the ends of a name, no "]" in a section name,
  // no "=" in a key and no key that would read as a header or a comment.
  static bool IsStorableSection(std::string_view section);
  static bool IsStorableKey(std::string_view key);
  static bool IsStorableValue(std::string_view value);

 private:
  enum class Kind { kOther, kEntry };
  struct Line {
    std::string text;
    Kind kind = Kind::kOther;
    std::string key;    // entries only
    std::string value;  // entries only, as read
    bool has_equals = false;
  };
  struct Section {
    std::string name;
    std::string header;
    std::vector<Line> lines;
  };

  static Line ParseLine(std::string_view raw);
  static Line MakeEntry(std::string_view key, std::string_view value);
  Section* FirstSection(std::string_view name);
  const Section* FirstSection(std::string_view name) const;

  std::vector<Line> preamble_;  // lines before the first header
  std::vector<Section> sections_;
  bool crlf_ = false;
  bool bom_ = false;
};

}  // namespace nim::ini
