// ostrel_install [ROOT] [--first-user NAME --rights FILE]: creates the
// administration database (Varnel.mdb with its tables) in ROOT, by default
// the installation root NIMBREL_HOME names (with neither it prints its
// usage and changes nothing), and the data source "VARNEL" over it, then the
// console's macro database (Macros.mdb) and its data source "ZEVAZAVURI".
// The administration tables come from schema.sql beside the programs. With
// --first-user it adds the first console profile to a database without
// one: the password is the first line of standard input, the rights one per
// line of FILE.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "admin/db/data_source.h"
#include "admin/db/installer.h"
#include "admin/security/first_profile.h"
#include "layout/layout.h"

namespace {

int Usage() {
  std::cerr << "usage: ostrel_install [ROOT] [--first-user NAME --rights FILE]\n"
               "  ROOT: the installation root (default: the folder " << nim::layout::kHomeVariable
            << " names); it receives Varnel.mdb and Macros.mdb, and the data sources VARNEL and ZEVAZAVURI\n"
               "  are written where ODBCINI (or ODBCSYSINI) says\n";
  return 2;
}

bool ReadWhole(const std::string& path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  *text = out.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root;
  std::string user;
  std::string rights_path;
  bool have_user = false;
  bool have_rights = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") return Usage();
    if (arg == "--first-user" || arg == "--rights") {
      if (i + 1 >= argc) return Usage();
      (arg == "--first-user" ? user : rights_path) = argv[++i];
      (arg == "--first-user" ? have_user : have_rights) = true;
    } else if (root.empty() && !arg.empty() && arg[0] != '-') {
      root = arg;
    } else {
      return Usage();
    }
  }
  if (have_user != have_rights) return Usage();
  if (root.empty()) {
    // Without a root the databases would land beside the programs and the
    // data sources in the system's own ODBC settings: nothing is changed.
    const char* home = std::getenv(nim::layout::kHomeVariable);
    if (home == nullptr || home[0] == '\0') return Usage();
    root = nim::layout::DataFolder();
  }

  const std::string schemaPath = nim::layout::ProgramsFolder() + "/schema.sql";
  std::string schema;
  if (!ReadWhole(schemaPath, &schema)) {
    std::cerr << "cannot read " << schemaPath << "\n";
    return 1;
  }
  if (!nim::admin::InstallAdminDatabase(root, schema, std::cerr)) return 1;
  if (!nim::admin::InstallMacroDatabase(root, std::cerr)) return 1;
  if (!have_user) return 0;

  std::string rights_text;
  if (!ReadWhole(rights_path, &rights_text)) {
    std::cerr << "cannot read " << rights_path << "\n";
    return 1;
  }
  // A bare name allows nothing: the console skips it and says so at each
  // login; said here first, where the file is written.
  const std::vector<std::string> rights = nim::admin::ReadRightsText(rights_text);
  for (const std::string& right : rights) {
    if (right.find('=') == std::string::npos) {
      std::cerr << "warning: " << rights_path << ": \"" << right << "\" has no value and allows nothing; write "
                << right << "=1 to allow it\n";
    }
  }
  std::string password;
  std::getline(std::cin, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  const std::string connect = std::string("DRIVER=") + nim::admin::kDriverName +
                              ";Database=" + nim::admin::DatabasePath(root) +
                              ";Timeout=" + std::to_string(nim::admin::kBusyTimeoutMs);
  return nim::admin::AddFirstProfile(connect, user, password, rights, std::cerr)
             ? 0
             : 1;
}
