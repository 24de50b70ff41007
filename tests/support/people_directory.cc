/*
 * Sets up a small LDAP tree with access rules, runs a program against it as the writer and looks
 * up what came of it.
 */
#include "support/people_directory.h"

#include <chrono>

#include "support/child_process.h"

namespace nim::test {

std::unique_ptr<Slapd> PeopleDirectory(const std::string& schema_file) {
  Slapd::Options options;
  options.suffix = "o=test";
  options.root_dn = "cn=admin,o=test";
  options.root_password = "secret";
  if (!schema_file.empty()) options.extra_schemas = {schema_file};
  // slapd applies the first rule that matches an entry and attribute, so the order counts: with
  // "access to *" at the top, everyone could read userPassword and the writer could write nothing.
  options.acls = {
      "access to attrs=userPassword by self write by anonymous auth by * none",
      "access to dn.subtree=\"ou=people,o=test\" by dn.exact=\"cn=writer,o=test\" write by * read",
      "access to * by * read",
  };
  auto slapd = std::make_unique<Slapd>(options);
  // LDIF ends a record with an empty line, hence the doubled newline between entries.
  slapd->Add(
      "dn: ou=people,o=test\nobjectClass: organizationalUnit\nou: people\n\n"
      "dn: cn=writer,o=test\nobjectClass: person\ncn: writer\nsn: W\nuserPassword: wpw\n\n"
      "dn: cn=reader,o=test\nobjectClass: person\ncn: reader\nsn: R\nuserPassword: rpw\n");
  return slapd;
}

bool DirectoryHasEntry(Slapd& slapd, const std::string& dn) {
  // ldapsearch also prints why nothing came back; only an entry starts with "dn: ".
  return slapd.Search(dn, "(objectClass=*)", "base").find("dn: ") != std::string::npos;
}

int RunDirectoryAgent(const std::string& program, int trigger_port, Slapd& slapd, const std::string& ldif_file,
                      std::string* output) {
  ChildProcess agent({program, "--driver", "127.0.0.1:" + std::to_string(trigger_port), "--ldap", slapd.Url(), "--user",
                      kPeopleWriter, "--password", kPeopleWriterPassword, "--timeout", "30000", ldif_file});
  // The output is taken after the wait, so that it holds what the agent printed up to its end or
  // the time-out.
  const int status = agent.Wait(std::chrono::seconds(60));
  *output = agent.Output();
  return status;
}

}  // namespace nim::test
