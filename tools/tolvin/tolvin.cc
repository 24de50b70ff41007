#include "tolvin.h"

namespace nim::tolvin {
namespace {

constexpr char kDQ = '"';

// A name that addresses exactly one key below Services: an empty name
// would address Services itself, one with a backslash a key further down.
bool IsServiceName(const std::string& name) { return !name.empty() && name.find('\\') == std::string::npos; }

}  // namespace

int RunTolvin(const std::vector<std::string>& args, registry::Registry& store, std::ostream& out) {
  out << "SRVANY Service Registration Utility" << std::endl;
  if (args.size() < 3) {
    out << "Usage: " << std::endl
        << "    Tolvin <svc> <param-name> <value>" << std::endl
        << "Be sure to enclose the value in quotes if it contains spaces!" << std::endl;
    return kExitUsage;
  }
  const std::string& service = args[0];
  const std::string& name = args[1];
  const std::string& value = args[2];

  // Every key down to the service's must be there; none of them is made.
  const std::string serviceKey = "SYSTEM\\CurrentControlSet\\Services\\" + service;
  const bool opened = store.KeyExists("SYSTEM") && store.KeyExists("SYSTEM\\CurrentControlSet") &&
                      store.KeyExists("SYSTEM\\CurrentControlSet\\Services") && IsServiceName(service) &&
                      store.KeyExists(serviceKey);
  if (!opened) {
    out << "Failed to open registry key (read/write) for service: " << service << std::endl;
    return kExitNotWritten;
  }
  const std::string parameters = serviceKey + "\\Parameters";
  if (store.CreateKey(parameters, "") && store.SetString(parameters, name, value)) {
    // No double quote closes the value: scripts that read this line expect
    // exactly this form.
    out << "Service parameter " << kDQ << name << kDQ << " set to " << kDQ << value << " for service " << kDQ
        << service << kDQ << "." << std::endl;
    return kExitOk;
  }
  out << "Failed to write SRVANY parameter " << kDQ << value << kDQ << " to registry for service " << kDQ << service
      << kDQ << "." << std::endl;
  return kExitNotWritten;
}

}  // namespace nim::tolvin
