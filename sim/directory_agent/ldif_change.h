#pragma once
// The changes an operator writes for the agent, in LDIF change records:
// "dn:", then "changetype: add | delete | modify" (add when missing), then
// for add the attribute lines, for modify "add:", "delete:" or "replace:"
// blocks ended by "-". Records are separated by blank lines; "#" starts a
// comment line and "name:: base64" a base64 value.

#include <string>
#include <utility>
#include <vector>

namespace nim::agent {

struct LdifChange {
  struct Modification {
    int op = 2;  // 0 add, 1 delete, 2 replace
    std::string name;
    std::vector<std::string> values;
  };
  std::string dn;
  std::string changetype = "add";
  // add: the entry's attributes in the order written
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
  std::vector<Modification> modifications;
};

// Parses every record; false with the reason and the line on a bad one.
bool ParseLdif(const std::string& text, std::vector<LdifChange>* changes, std::string* error);

}  // namespace nim::agent
