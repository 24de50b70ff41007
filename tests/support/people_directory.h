#pragma once
// A slapd under "o=test" with access rules for tests of changes made with
// a user's own credentials: everyone reads; only "cn=writer,o=test"
// (password "wpw") may write below ou=people; "cn=reader,o=test"
// (password "rpw") may only read. The root DN is cn=admin,o=test
// (password "secret").

#include <memory>
#include <string>

#include "support/slapd.h"

namespace nim::test {

inline constexpr char kPeopleWriter[] = "cn=writer,o=test";
inline constexpr char kPeopleWriterPassword[] = "wpw";
inline constexpr char kPeopleReader[] = "cn=reader,o=test";
inline constexpr char kPeopleReaderPassword[] = "rpw";

// The directory with ou=people and both users; schema_file is added to the
// standard schema when not empty.
std::unique_ptr<Slapd> PeopleDirectory(const std::string& schema_file);

// True when a base search as the root DN finds the entry.
bool DirectoryHasEntry(Slapd& slapd, const std::string& dn);

// Runs the directory agent's stand-in `program` over the LDIF file as the
// writer: it asks the DSM host listening on 127.0.0.1:trigger_port and
// applies the change once it is accepted. Its exit status (-1 when it did
// not end within 60 s), its output in *output.
int RunDirectoryAgent(const std::string& program, int trigger_port, Slapd& slapd, const std::string& ldif_file,
                      std::string* output);

}  // namespace nim::test
