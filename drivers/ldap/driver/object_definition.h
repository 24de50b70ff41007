#pragma once
// How one gateway type is stored in the directory: its object class chain,
// the attribute that names its entries, its attribute names, and the
// template of the DN of the container its entries live under. A definition
// turns a set of attribute values into the container DN and the entry to
// write.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "text/ascii_case.h"

namespace nim::protocol {
class CWinConfigEx;
}  // namespace nim::protocol

namespace nim::ldap {

class LDAPEntry;

// Attribute values by name, names compared without regard to case.
using LDAPValueMap = std::map<std::string, std::string, nim::text::ILess>;

class LDAPObjectDef {
 public:
  // One piece of the container template: literal text (kind 's') or a
  // substitution whose kind names what is put in ('a' or 'A': the value of
  // the attribute the text names).
  struct RootSegment {
    char kind;
    std::string text;
    bool operator==(const RootSegment& other) const { return kind == other.kind && text == other.text; }
  };

  // How a driver reads its definitions.
  struct LoadOptions {
    // Only the class after the last "," of ClassChain is kept, as the
    // type's one class (the messaging directory gives each type one class).
    bool last_class_only = false;
    // The directory driver's FrSw_* and FrLDAP_* switches are read.
    bool driver_switches = true;
  };

  explicit LDAPObjectDef(const std::string& type_name) : type_name_(type_name) {}

  // The definition in the section named after the type; null when the
  // section lacks AttrNumber, ClassChain or DNAttr.
  static std::unique_ptr<LDAPObjectDef> Load(nim::protocol::CWinConfigEx& config, const std::string& type_name);
  static std::unique_ptr<LDAPObjectDef> Load(nim::protocol::CWinConfigEx& config, const std::string& type_name,
                                             const LoadOptions& options);
  // The segments of a container template ("&" marks substitutions, "&&" a
  // literal "&").
  static std::vector<RootSegment> ParseRoot(const std::string& root);

  const std::string& TypeName() const { return type_name_; }
  const std::string& DNAttr() const { return dn_attr_; }
  void SetDNAttr(const std::string& attribute) { dn_attr_ = attribute; }
  // Object classes in the order they are written; empty when there is none.
  const std::vector<std::string>& ClassChain() const { return class_chain_; }
  void SetClassChain(std::vector<std::string> chain) { class_chain_ = std::move(chain); }
  // Splits a comma-separated list of classes (blanks around names dropped).
  void SetClassChain(const std::string& comma_separated);
  // The chain joined with ",".
  std::string ClassChainText() const;
  const std::vector<std::string>& Attributes() const { return attributes_; }
  void SetAttributes(std::vector<std::string> names) { attributes_ = std::move(names); }
  const std::vector<RootSegment>& Root() const { return root_; }
  void SetRoot(const std::string& root) { root_ = ParseRoot(root); }
  // A top-level type has a container template; nested types live under
  // the entry of their parent object.
  bool IsTopLevel() const { return !root_.empty(); }

  bool NameFormat() const { return name_format_; }
  bool ShortFormat() const { return short_format_; }
  bool ChildClassAlwaysDoMod() const { return child_class_always_mod_; }
  bool PrependRoot() const { return prepend_root_; }
  const std::string& PrependRootAttr() const { return prepend_root_attr_; }
  const std::string& PrependRootName() const { return prepend_root_name_; }
  const std::string& DNAttrChildClass() const { return dn_attr_child_class_; }

  // The container DN for these values; empty when the template is empty or
  // names an attribute that has no value (an entry written without it
  // would land one level too high).
  std::string BuildRootDN(const LDAPValueMap& values) const;
  // The entry for these values under the container; null when the naming
  // attribute's value is empty.
  std::unique_ptr<LDAPEntry> CreateEntry(const LDAPValueMap& values, const std::string& container_dn) const;
  // How many of the listed classes are in the chain (case ignored).
  int CountClassMatches(const std::vector<std::string>& classes) const;
  // The node name of an object of this type: `type<attr:"value">` with the
  // naming value, or the bare type name without NameFormat.
  std::string FormatNodeName(const LDAPValueMap& values) const;
  // The container where there is no object to fill the template: the
  // first part's text (less a trailing ",") followed by the last part when
  // there are several and the last is literal; the parts between are left
  // out. Adjacent literal parts ("&&" among them) count as one.
  std::string GetRootPath() const;
  // The last template segment when it is literal text (a static search
  // base for the type), else empty.
  std::string GetLastListEntry() const;
  bool HasAttribute(const std::string& name) const;

 private:
  std::string type_name_;
  std::string dn_attr_;
  std::vector<RootSegment> root_;
  std::vector<std::string> class_chain_;
  bool name_format_ = true;
  bool short_format_ = false;
  bool child_class_always_mod_ = false;
  bool prepend_root_ = false;
  std::string prepend_root_attr_;
  std::string prepend_root_name_;
  std::string dn_attr_child_class_;
  std::vector<std::string> attributes_;
};

}  // namespace nim::ldap
