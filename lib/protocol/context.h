#pragma once
// The bag of named text values that travels beside a change-node tree.

#include <map>
#include <string>
#include <vector>

namespace nim::protocol {

// Separator of a context sent as text between processes (trans_context).
constexpr char kContextSeparator = static_cast<char>(0xB1);

class CContext {
 public:
  CContext() = default;
  // An empty context, then Add(text, delimiter).
  CContext(const char* text, char delimiter);
  CContext(const std::string& text, char delimiter) : CContext(text.c_str(), delimiter) {}

  // The value under name; the default (or the empty text for a null
  // default) when the name is null or not there.
  std::string Get(const char* name, const char* defaultValue = nullptr) const;
  std::string Get(const std::string& name, const std::string& defaultValue = std::string()) const;
  // A null value stores the empty text; a null name does nothing.
  void Set(const char* name, const char* value);
  void Set(const std::string& name, const std::string& value) { m_entries[name] = value; }
  void Add(const CContext& other);
  // Every "name=value" item of the text; items without a name are skipped.
  void Add(const char* text, char delimiter);
  void Add(const std::string& text, char delimiter) { Add(text.c_str(), delimiter); }
  void Remove(const char* name);
  void Remove(const std::string& name) { m_entries.erase(name); }
  void RemoveAll() { m_entries.clear(); }

  // The entries as "name=value" joined by the delimiter. With a delimiter
  // outside ASCII (the 0xB1 of trans_context) names and values are written so
  // that Add reads them back unchanged: UTF-8 text is written as it is, and
  // only bytes that are not part of a UTF-8 character are escaped.
  std::string AsString(char delimiter) const;
  // Appends the delimiter and one "name=value" entry to a context already in
  // text form, written as AsString writes its entries. Every writer that adds
  // to such a text goes through here, so that a reader splits it back into
  // the same entries whatever bytes the value holds.
  static void AppendEntry(std::string& text, const std::string& name, const std::string& value, char delimiter);
  // The entries joined by the separator text, for logs; null: line feed.
  std::string PrintString(const char* separator = nullptr) const;
  int GetElements(std::vector<std::string>& names, std::vector<std::string>& values) const;

  bool operator==(const CContext& other) const { return m_entries == other.m_entries; }
  bool operator!=(const CContext& other) const { return !(*this == other); }

 private:
  std::map<std::string, std::string> m_entries;
};

}  // namespace nim::protocol
