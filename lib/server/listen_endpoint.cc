#include "server/listen_endpoint.h"

#include <algorithm>
#include <cstdlib>

#include "ini/ini_file.h"
#include "layout/layout.h"

namespace nim::server {
namespace {

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

bool ReadListenHost(const std::string& settings_path, std::string* host, std::string* error) {
  host->clear();
  ini::IniDocument doc;
  switch (ini::LoadDocument(settings_path, &doc)) {
    case ini::ReadStatus::kMissing: return true;
    case ini::ReadStatus::kError:
      *error = settings_path + " cannot be read";
      return false;
    case ini::ReadStatus::kOk: break;
  }
  std::string value;
  if (!doc.GetValue("home", "ListenHost", &value)) return true;
  if (value.empty() || value.size() > 253 || !std::all_of(value.begin(), value.end(), IsHostCharacter)) {
    *error = "ListenHost=" + value + " in " + settings_path + " is not a host name or address";
    return false;
  }
  *host = value;
  return true;
}

std::vector<std::string> WithListenHost(std::vector<std::string> args, const std::string& host) {
  if (host.empty()) return args;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "-ORBendPoint" || args[i] == "-ORBendpoint") return args;
  }
  // The ORB takes an endpoint from its environment as well: one given there
  // is as explicit as one on the command line (with both, the server would
  // listen on each).
  const char* given = std::getenv("ORBendPoint");
  if (given != nullptr && given[0] != '\0') return args;
  args.emplace_back("-ORBendPoint");
  args.push_back("giop:tcp:" + host + ":");
  return args;
}

std::string ListenSettingsPath() { return layout::SettingsFolder() + "/" + kListenSettingsFile; }

}  // namespace nim::server
