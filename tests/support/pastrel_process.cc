/*
 * Builds numbered changes for tests: UserChange(7) carries transID 7 and the value "User.cn=Ann7".
 */
#include "support/pastrel_process.h"

namespace nim::test {

Nim::ChangeDescriptor UserChange(int n, std::size_t padding) {
  Nim::ChangeDescriptor cd;
  cd.transID = n;
  cd.trans_context = "ctx";
  cd.source_name = "WOLVIN_A";
  cd.source_id = 3;
  cd.sub_source = "";
  cd.username = "u";
  cd.userpwd = "";
  cd.OID = "";
  // A CORBA sequence does not grow on indexing, so its length is set before the elements are
  // assigned.
  cd.valStrings.length(padding > 0 ? 2 : 1);
  cd.valStrings[0] = ("User.cn=Ann" + std::to_string(n)).c_str();
  if (padding > 0) cd.valStrings[1] = ("User.note=" + std::string(padding, 'x')).c_str();
  return cd;
}

}  // namespace nim::test
