#pragma once
// Configuration text of the form "[section]" / "key=value", as the sync
// engine receives it. Section and key names are matched exactly; nothing is
// trimmed, except that a carriage return ending a line is taken as part of
// its line end.

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace nim {

class CIniSection {
 public:
  CIniSection() = default;
  CIniSection(std::string configName, std::string sectionName)
      : config_name_(std::move(configName)), name_(std::move(sectionName)) {}

  // True and the value when the key exists (exact match); otherwise false
  // and `value` is left as it was.
  bool GetValue(const std::string& key, std::string& value) const;
  // Keys in byte order (unsigned), a key that is a prefix of another first.
  std::vector<std::string> GetKeys() const;
  // Values in the order of their keys.
  std::vector<std::string> GetValues() const;

  const std::string& ConfigName() const { return config_name_; }
  const std::string& Name() const { return name_; }
  const std::map<std::string, std::string>& Entries() const { return entries_; }
  // Adds an entry unless the key is present: the first entry of a key wins.
  bool AddValue(const std::string& key, const std::string& value);
  // Sets the key's value, adding the key when it is absent. True.
  bool PutValue(const std::string& key, const std::string& value);
  // Puts every entry of the other section: its values win.
  CIniSection& MergeFrom(const CIniSection& other);
  // False when the key is absent.
  bool RemoveKey(const std::string& key);

  // Numbered keys: the prefix in any letter case followed by decimal digits
  // (leading zeros allowed) whose value fits in 32 bits; "type", "types"
  // and "type1x" are ordinary keys.
  static bool IsNumberedKey(const std::string& key, const std::string& prefix, std::int64_t* number);
  // One more than the highest number of the prefix's numbered keys; 1 when
  // there is none. Gaps are not filled.
  std::int64_t NextTypeNumber() const { return NextNumber("type"); }
  std::int64_t NextClassNumber() const { return NextNumber("class"); }
  std::int64_t NextNumber(const std::string& prefix) const;
  // Renames the prefix's numbered keys first, first + 1, ... in key order
  // (type1, type10, type2 become type5, type6, type7 from 5); each keeps its
  // own letter case of the prefix and its value.
  void RenumberKeys(std::int64_t first, const std::string& prefix);
  void RenumberTypes(std::int64_t first) { RenumberKeys(first, "type"); }
  void RenumberClasses(std::int64_t first) { RenumberKeys(first, "class"); }

 private:
  friend class CIniConfig;

  std::string config_name_;
  std::string name_;
  std::map<std::string, std::string> entries_;  // std::string orders bytes as unsigned
};

// An INI text: parsed from lines, where the first section of a name and the
// first entry of a key win; the administration service then changes and
// merges configurations through the members below and writes them back
// with ToLines.
class CIniConfig {
 public:
  CIniConfig() = default;
  CIniConfig(const std::list<std::string>& lines, std::string configName);
  CIniConfig(const std::vector<std::string>& lines, std::string configName);
  CIniConfig(const CIniConfig&) = default;
  CIniConfig& operator=(const CIniConfig&) = default;
  virtual ~CIniConfig() = default;

  // Stamps the section with this configuration's name and adds a copy;
  // false, and nothing changes, when a section of exactly that name exists.
  bool AddSection(const CIniSection& section);
  // Removes the section of exactly the section's name; false when absent.
  bool RemoveSection(const CIniSection& section);
  // Removes the section of the same name, then adds this one.
  bool ReplaceSection(const CIniSection& section);
  // Adds the section, or lays its entries over the present one of the same
  // name: its values win, keys only in the present section stay.
  bool MergeSection(const CIniSection& section);
  std::vector<std::string> GetSectionNames() const { return SectionNames(); }

  // The values of the "_Includes_" (resp. "_MergeIncludes_") sections, in
  // any letter case, in section order and within each in key order; empty
  // values are left out.
  std::vector<std::string> GetIncludes() const;
  std::vector<std::string> GetMergeIncludes() const;
  // Copies of the sections "_Root_", "_publish_" and "classes", in any
  // letter case, in section order.
  std::vector<CIniSection> GetSpecialSections() const;
  // Merges every section of the including configuration but its include
  // sections into this one.
  CIniConfig& OverrideWith(const CIniConfig& including);
  // Merges an add-on's special section: its numbered keys are renumbered
  // above those of the present section of the same name, so both sides'
  // entries stay. True.
  bool MergeNumberedSection(CIniSection section);
  // Merges a whole add-on configuration; its special sections are removed
  // from it on the way.
  void MergeInclude(CIniConfig& addOn);
  // "[name]" and then "key=value" for each section in order, the include
  // sections left out.
  std::vector<std::string> ToLines() const;

  // True and a copy of the section when a section of exactly that name exists.
  bool GetSection(const std::string& name, CIniSection& section) const;
  // The section, or null; the pointer lives as long as this object.
  const CIniSection* FindSection(const std::string& name) const;
  // The names of all sections, in byte order.
  std::vector<std::string> SectionNames() const;
  // Convenience for the common two-step lookup; false when either is missing.
  bool GetValue(const std::string& section, const std::string& key, std::string& value) const;

  const std::string& ConfigName() const { return config_name_; }

 private:
  template <typename Lines>
  void Parse(const Lines& lines);

  std::string config_name_;
  std::map<std::string, CIniSection> sections_;
};

// The line without a carriage return that ends it: text written on Windows
// arrives with CRLF line ends.
std::string WithoutLineEnd(const std::string& line);

// Splits a text into lines at "\n", dropping a "\r" that ends a line.
std::vector<std::string> SplitTextLines(const std::string& text);

}  // namespace nim
