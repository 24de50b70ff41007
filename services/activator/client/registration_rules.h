#pragma once
// What a registration may hold. A registration names a program of the
// programs folder and the arguments it gets; no shell ever reads them, and
// these rules keep names usable as file names and in listings.

#include <string>
#include <vector>

namespace nim::activator {

constexpr std::size_t kMaxServerNameLength = 64;
constexpr std::size_t kMaxArguments = 256;
constexpr std::size_t kMaxArgumentLength = 4096;

// Letters, digits, "_", "-" and "."; 1 to 64 characters; not beginning with
// "." or "-". The rule for every registered name, DSM names included.
enum class NameFault { kNone, kLength, kFirstCharacter, kCharacter };
NameFault FindNameFault(const std::string& name);

// False and a reason when FindNameFault finds a fault.
bool CheckServerName(const std::string& name, std::string* reason);

// The names the system's own servers are registered or bound under (the
// administration service and its managers, the monitor, the sync engine,
// the state agent, the activator, the naming service, the publishing
// adapter), compared without regard to case: a DSM or any other server
// taking one over would take that server's place for every new client.
bool IsSystemName(const std::string& name);

// False and a reason for a system name.
bool CheckNotSystemName(const std::string& name, std::string* reason);

// A program given by bare name (it is looked for in the programs folder
// only), arguments without control characters, within the limits above.
bool CheckArguments(const std::vector<std::string>& args, std::string* reason);

// Empty (the programs folder) or an absolute path without control
// characters.
bool CheckWorkingFolder(const std::string& folder, std::string* reason);

}  // namespace nim::activator
