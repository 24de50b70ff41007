// ostrel_install [ROOT]: creates the administration database (Varnel.mdb with
// its tables) in ROOT, by default the installation root, and the data source
// "VARNEL" over it. The tables come from schema.sql beside the programs.
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "admin/installer.h"
#include "layout/layout.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help"))) {
    std::cerr << "usage: ostrel_install [ROOT]\n";
    return 2;
  }
  const std::string root = argc == 2 ? argv[1] : nim::layout::DataFolder();
  const std::string schemaPath = nim::layout::ProgramsFolder() + "/schema.sql";
  std::ifstream in(schemaPath, std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << schemaPath << "\n";
    return 1;
  }
  std::ostringstream schema;
  schema << in.rdbuf();
  return nim::admin::InstallAdminDatabase(root, schema.str(), std::cerr) ? 0 : 1;
}
