#pragma once
// The gateway types the driver maps to directory object classes, read from
// [Classes] and one section per type, and the attributes it ignores, read
// from [Ignored].

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/object_definition.h"

namespace nim::protocol {
class CWinConfigEx;
}  // namespace nim::protocol

namespace nim::ldap {

// Filled once when the driver is created and read-only afterwards, so the
// driver's threads share it without a lock.
class ClassMapping {
 public:
  // How a driver reads its mapping.
  struct LoadOptions {
    // [Classes] Class1, Class2 ... are read until the first empty value,
    // with no ClassNumber key.
    bool classes_until_empty = false;
    // How many of a definition's classes an entry must have to match it.
    int match_threshold = 2;
    LDAPObjectDef::LoadOptions definition;
  };

  void Load(nim::protocol::CWinConfigEx& config);
  void Load(nim::protocol::CWinConfigEx& config, const LoadOptions& options);

  // The definition of a type (name compared without regard to case), or null.
  const LDAPObjectDef* FindClass(const std::string& type_name) const;
  // The definition whose class chain matches most of the classes (at least
  // the threshold, two unless loaded otherwise); the first in type-name
  // order wins a tie. Null when none does.
  const LDAPObjectDef* MatchClasses(const std::vector<std::string>& classes, std::string* type_name) const;
  bool IsIgnored(const std::string& attribute) const;
  // Takes a definition over under its type name (a later one replaces it).
  void Add(std::unique_ptr<LDAPObjectDef> definition);
  size_t size() const { return definitions_.size(); }
  // The type names, in the mapping's order.
  std::vector<std::string> TypeNames() const;

 private:
  std::map<std::string, std::unique_ptr<LDAPObjectDef>, nim::text::ILess> definitions_;
  std::vector<std::string> ignored_;
  int match_threshold_ = 2;
};

}  // namespace nim::ldap
