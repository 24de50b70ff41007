/*
 * Prints the folder and root it finds for itself, for a caller to compare.
 */
#include <iostream>

#include "layout/layout.h"

int main() {
  std::cout << "programs=" << nim::layout::ProgramsFolder() << "\n"
            << "root=" << nim::layout::InstallationRoot() << "\n";
  return 0;
}
