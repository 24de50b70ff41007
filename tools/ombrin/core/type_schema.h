#pragma once
// The directory's entry types as the administrator describes them in the
// schema definition file: for each type the object classes an entry of it
// carries, the attribute that names it and the attributes it may have.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nim::ombrin {

// One defined entry type.
struct CLDAPObjDef {
  std::string name;
  std::string naming_attribute;
  std::vector<std::string> attributes;
  // Handed unchanged as the objectclass values of a new entry.
  std::vector<std::string> class_chain;
};

class CTypeSchema {
 public:
  // Values are read into buffers of this many characters and cut there.
  static constexpr size_t kValueLimit = 1024;

  // Reads the schema definition file; a missing or unreadable file gives an
  // empty schema. Replaces what was loaded before.
  void LoadSchema(const std::string& path);

  // Every type name of section Classes in file order, with or without a
  // definition (entry creation offers them all).
  const std::vector<std::string>& TypeNames() const { return type_names_; }
  // Type names whose section marks them as offered first.
  const std::vector<std::string>& RootTypes() const { return root_types_; }

  // Exact match with case; nullptr when the type has no definition.
  const CLDAPObjDef* FindClass(const std::string& type_name) const;
  // The definition whose class chain shares most pieces (at least two) with
  // the entry's objectclass values; nullptr when none does.
  const CLDAPObjDef* MatchClass(const std::vector<std::string>& object_classes) const;
  // Appends every definition's naming attribute not yet in `names`
  // (compared without regard to case), in the order of the type names.
  void NamingAttributes(std::vector<std::string>* names) const;

  size_t size() const { return definitions_.size(); }
  bool empty() const { return definitions_.empty(); }

 private:
  // std::string compares its characters as unsigned bytes, so upper-case
  // names sort before lower-case ones.
  std::map<std::string, std::unique_ptr<CLDAPObjDef>> definitions_;
  std::vector<std::string> type_names_;
  std::vector<std::string> root_types_;
};

}  // namespace nim::ombrin
