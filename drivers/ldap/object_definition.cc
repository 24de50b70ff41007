#include "object_definition.h"

void LDAPObjectDef::SetClassChain(const std::string& comma_separated) {
  class_chain_.clear();
  size_t start = 0;
  while (start <= comma_separated.size()) {
    size_t comma = comma_separated.find(',', start);
    if (comma == std::string::npos) comma = comma_separated.size();
    std::string name = comma_separated.substr(start, comma - start);
    name.erase(0, name.find_first_not_of(" \t"));
    name.erase(name.find_last_not_of(" \t") + 1);
    if (!name.empty()) class_chain_.push_back(name);
    start = comma + 1;
  }
}

std::string LDAPObjectDef::ClassChainText() const {
  std::string out;
  for (const auto& c : class_chain_) {
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}
