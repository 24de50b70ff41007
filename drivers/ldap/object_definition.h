#pragma once
// How one gateway type is stored in the directory: its object class chain,
// the attribute that names its entries, and its attribute names. Reading
// definitions from the configuration and the container-DN template are
// added beside these fields.

#include <string>
#include <vector>

class LDAPObjectDef {
 public:
  explicit LDAPObjectDef(const std::string& type_name) : type_name_(type_name) {}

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

 private:
  std::string type_name_;
  std::string dn_attr_;
  std::vector<std::string> class_chain_;
  std::vector<std::string> attributes_;
};
