/*
 * Splits on commas through the shared list parser, then erases the empty items, so an empty text
 * yields no names.
 */
#include "client/name_list.h"

#include <algorithm>

#include "protocol/delimited_list.h"

using nim::protocol::CDelimitedList;

namespace nim::ldap::CCLDAP {

std::vector<std::string> SplitNameList(const std::string& text) {
  std::vector<std::string> names;
  CDelimitedList::List2Array(names, text, ',');
  names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
  return names;
}

}  // namespace nim::ldap::CCLDAP
