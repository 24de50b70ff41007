/*
 * Turns comma-separated class text into the stored chain and joins the chain back in order; an
 * empty chain gives empty text.
 */
#include "object_definition.h"

#include "name_list.h"

void LDAPObjectDef::SetClassChain(const std::string& comma_separated) {
  class_chain_ = CCLDAP::SplitNameList(comma_separated);
}

std::string LDAPObjectDef::ClassChainText() const {
  std::string out;
  for (const auto& c : class_chain_) {
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}
