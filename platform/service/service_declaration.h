#pragma once
// The services of an installation, declared in "services.ini" in its root,
// one section per service:
//
//   [TERVAK]
//   program=Tervak
//   argument1=-ORBInitRef
//   argument2=NameService=corbaloc::127.0.0.1:10013/NameService
//   folder=/srv/nimbrel
//
// `program` is a bare name of the programs folder. Each `argumentN` is one
// argument as it stands: no shell reads it, so blanks, ";", "$" and "*" stay
// in it (as in every INI value, blanks at its ends are dropped and one pair
// of matching quotes around it is removed). They are numbered from 1 without
// gaps. `folder` is the working folder, an absolute path; without it the
// service works in the installation root. Section names match without regard
// to case; any other key is refused, so a misspelt one is not quietly lost.

#include <string>
#include <vector>

namespace nim::service {

constexpr const char* kServicesFile = "services.ini";
constexpr std::size_t kMaxServiceNameLength = 64;

struct ServiceDeclaration {
  std::string name;     // as the section header spells it
  std::string program;  // bare name
  std::vector<std::string> arguments;
  std::string folder;  // absolute; empty for the installation root
};

// Letters, digits, blanks, "_", "-" and "."; 1 to 64 characters, beginning
// with a letter, a digit or "_", not ending in a blank. Names are used as
// file names, so nothing else may reach the file system.
bool CheckServiceName(const std::string& name, std::string* reason);

// Reads the declaration of `name` from the services file at `path`. False
// and a reason for a file that cannot be read, a name it does not declare,
// and a declaration that breaks the rules above.
bool LoadServiceDeclaration(const std::string& path, const std::string& name, ServiceDeclaration* declaration,
                            std::string* reason);

}  // namespace nim::service
