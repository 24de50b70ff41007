// datasource_probe FOLDER: runs the administration data-source check on
// FOLDER and prints "CHECK=1" or "CHECK=0"; the check's own messages go to
// the standard error stream.
#include <iostream>

#include "admin/data_source.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: datasource_probe FOLDER\n";
    return 2;
  }
  const bool ok = nim::admin::CheckAdminDataSource(argv[1]);
  std::cout << "CHECK=" << (ok ? 1 : 0) << std::endl;
  return 0;
}
