/*
 * Loads entry type definitions from an INI file and matches directory entries to them. LoadSchema
 * reads the numbered type list of section Classes, then the section named after each type, and
 * stores a definition only if that section gives both a class chain and a naming attribute.
 * Lookups hand out pointers into the map, which stay valid until the next LoadSchema. Because the
 * map is sorted by type name, its order also settles ties in MatchClass and the sequence of
 * NamingAttributes.
 */
#include "type_schema.h"

#include "ini/ini_file.h"
#include "text/ascii_case.h"

namespace nim::ombrin {
namespace {

// An absent key and an empty value both come back as an empty string, which callers treat as not
// set.
std::string ReadValue(const ini::IniDocument& doc, const std::string& section, const std::string& key) {
  std::string value;
  if (!doc.GetValue(section, key, &value)) return std::string();
  if (value.size() > CTypeSchema::kValueLimit) value.resize(CTypeSchema::kValueLimit);
  return value;
}

// Reads key1, key2, ... until the first empty value.
std::vector<std::string> ReadList(const ini::IniDocument& doc, const std::string& section, const std::string& prefix) {
  std::vector<std::string> values;
  for (int i = 1;; ++i) {
    std::string value = ReadValue(doc, section, prefix + std::to_string(i));
    if (value.empty()) break;
    values.push_back(std::move(value));
  }
  return values;
}

// Pieces between commas exactly as written; an empty final piece is dropped.
std::vector<std::string> SplitChain(const std::string& chain) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t comma = chain.find(',', start);
    if (comma == std::string::npos) {
      // After a trailing comma `start` equals the size and nothing is added: "top,person," gives
      // two pieces. An empty piece between two commas is kept.
      if (start < chain.size()) pieces.push_back(chain.substr(start));
      break;
    }
    pieces.push_back(chain.substr(start, comma - start));
    start = comma + 1;
  }
  return pieces;
}

}  // namespace

void CTypeSchema::LoadSchema(const std::string& path) {
  // Cleared before the file is opened, so a failed load leaves an empty schema and not the old
  // one.
  definitions_.clear();
  type_names_.clear();
  root_types_.clear();
  ini::IniDocument doc;
  if (ini::LoadDocument(path, &doc) != ini::ReadStatus::kOk) return;

  type_names_ = ReadList(doc, "Classes", "Class");
  for (const std::string& type : type_names_) {
    // Any text marks a root type, even "0". This comes before the checks below, so a type without
    // a definition can be a root type too.
    if (!ReadValue(doc, type, "Root").empty()) root_types_.push_back(type);
    if (definitions_.count(type)) continue;  // listed twice: the first stands
    const std::string chain = ReadValue(doc, type, "ClassChain");
    if (chain.empty()) continue;
    const std::string naming = ReadValue(doc, type, "DNAttr");
    if (naming.empty()) continue;
    auto def = std::make_unique<CLDAPObjDef>();
    def->name = type;
    def->naming_attribute = naming;
    def->class_chain = SplitChain(chain);
    def->attributes = ReadList(doc, type, "Attr");
    definitions_.emplace(type, std::move(def));
  }
}

const CLDAPObjDef* CTypeSchema::FindClass(const std::string& type_name) const {
  const auto it = definitions_.find(type_name);
  return it == definitions_.end() ? nullptr : it->second.get();
}

const CLDAPObjDef* CTypeSchema::MatchClass(const std::vector<std::string>& object_classes) const {
  const CLDAPObjDef* best = nullptr;
  size_t best_count = 0;
  for (const auto& [name, def] : definitions_) {
    size_t count = 0;
    for (const std::string& piece : def->class_chain) {
      for (const std::string& value : object_classes) {
        if (text::IEquals(piece, value)) {
          ++count;
          // One match is enough, so repeated values in the entry do not raise the count of a
          // piece.
          break;
        }
      }
    }
    // Strictly greater, so on equal counts the type name that sorts first wins.
    if (count > best_count) {
      best = def.get();
      best_count = count;
    }
  }
  // A single shared class says little, since top is common to nearly all entries.
  return best_count >= 2 ? best : nullptr;
}

void CTypeSchema::NamingAttributes(std::vector<std::string>* names) const {
  for (const auto& [name, def] : definitions_) {
    bool present = false;
    // The list grows during the outer loop, so this also catches repeats among the definitions
    // themselves.
    for (const std::string& known : *names) {
      if (text::IEquals(known, def->naming_attribute)) {
        present = true;
        break;
      }
    }
    if (!present) names->push_back(def->naming_attribute);
  }
}

}  // namespace nim::ombrin
