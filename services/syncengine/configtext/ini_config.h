#pragma once
// Configuration text of the form "[section]" / "key=value", as the sync
// engine receives it. Section and key names are matched exactly; nothing is
// trimmed, except that a carriage return ending a line is taken as part of
// its line end.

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
  bool AddEntry(const std::string& key, const std::string& value);

 private:
  std::string config_name_;
  std::string name_;
  std::map<std::string, std::string> entries_;  // std::string orders bytes as unsigned
};

// An INI text parsed once; never changed afterwards.
class CIniConfig {
 public:
  CIniConfig(const std::list<std::string>& lines, std::string configName);
  CIniConfig(const std::vector<std::string>& lines, std::string configName);
  virtual ~CIniConfig() = default;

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

// Splits a text into lines at "\n", dropping a "\r" that ends a line.
std::vector<std::string> SplitTextLines(const std::string& text);

}  // namespace nim
