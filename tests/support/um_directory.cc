/*
 * Starts a directory server with the messaging schema and fills it from a seed file. The schema
 * list is settled first, because the server is built from it. The seed is then split into records
 * at blank lines, and those that are kept go to the server in a single Add.
 */
#include "support/um_directory.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace nim::test {

namespace {

// A plain text search; a file that cannot be read counts as not defining the name.
bool DefinesNativeNames(const std::string& schema_file) {
  std::ifstream in(schema_file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str().find("NAME 'korvVDNNativeName1'") != std::string::npos;
}

}  // namespace

std::string UmSystemFolder() { return NIMBREL_UM_SYSTEM; }

std::unique_ptr<Slapd> UmDirectory(const UmDirectoryOptions& options) {
  Slapd::Options slapd_options;
  slapd_options.suffix = kUmSuffix;
  slapd_options.root_dn = kUmRootDn;
  slapd_options.root_password = kUmRootPassword;
  // The messaging schema names the native-name attributes, which the PBX
  // schema defines too: they are defined once, before the subscriber class.
  slapd_options.extra_schemas = options.extra_schemas;
  const bool native_names_given = std::any_of(options.extra_schemas.begin(), options.extra_schemas.end(),
                                              [](const std::string& file) { return DefinesNativeNames(file); });
  if (!native_names_given) slapd_options.extra_schemas.push_back(UmSystemFolder() + "/native_name.schema");
  slapd_options.extra_schemas.push_back(UmSystemFolder() + "/um.schema");
  slapd_options.tls = options.tls;
  slapd_options.acls = options.acls;
  auto slapd = std::make_unique<Slapd>(slapd_options);

  std::ifstream in(UmSystemFolder() + "/seed.ldif");
  if (!in) throw std::runtime_error("cannot read the messaging directory seed");
  // The seed's records without the suffix entry, which the server already holds.
  std::string ldif;
  std::string record;
  std::string line;
  auto flush = [&]() {
    // The newline makes the match cover the whole dn line, so a longer name that merely begins
    // with the suffix is kept.
    if (!record.empty() && record.rfind("dn: " + std::string(kUmSuffix) + "\n", 0) != 0) ldif += record + "\n";
    record.clear();
  };
  while (std::getline(in, line)) {
    // A comment line is skipped without ending the record, so one in the middle does not split it.
    if (!line.empty() && line[0] == '#') continue;
    if (line.empty()) {
      flush();
    } else {
      record += line + "\n";
    }
  }
  // The last record may end with the file instead of a blank line; if nothing is pending, this
  // adds nothing.
  flush();
  slapd->Add(ldif);
  return slapd;
}

}  // namespace nim::test
