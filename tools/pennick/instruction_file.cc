// The instruction file: which configurations, sync engines and DSMs to
// import, entries numbered from 1 in three sections.
#include <climits>

#include "pennick.h"
#include "protocol/win_config.h"

namespace nim::pennick {
namespace {

// The next entry number; 0 after the largest, so that a count of INT_MAX
// ends the loop.
int Next(int entry) { return entry < INT_MAX ? entry + 1 : 0; }

}  // namespace

// In the entries' keys "%d" stands for the entry's number.
void Pennick::ImportConfigurations(protocol::CWinConfigEx& file) {
  const int count = file.GetInt("Configurations", "ConfigCount", 0);
  for (int i = 1; i > 0 && i <= count; i = Next(i)) {
    const std::string name = file.GetString("Configurations", i, "Config%dName", "");
    const std::string path = file.GetString("Configurations", i, "Config%dPath", "");
    const std::string kind = file.GetString("Configurations", i, "Config%dClass", "");
    if (name.empty() || path.empty()) {
      out_ << "Error: Configuration missing for entry " << i << std::endl;
      Failed();
      continue;
    }
    const bool syncEngine = !kind.empty() && (kind[0] == 'S' || kind[0] == 's');
    ImportConfiguration(syncEngine ? Nim::se : Nim::ds, name, path);
  }
}

void Pennick::ImportSyncEngines(protocol::CWinConfigEx& file) {
  const int count = file.GetInt("SyncEngines", "SECount", 0);
  for (int i = 1; i > 0 && i <= count; i = Next(i)) {
    const std::string name = file.GetString("SyncEngines", i, "SE%dName", "");
    const std::string configuration = file.GetString("SyncEngines", i, "SE%dConfig", "");
    const std::string host = file.GetString("SyncEngines", i, "SE%dHost", "localhost");
    if (configuration.empty()) {
      out_ << "Error: Configuration data missing for SE entry " << i << std::endl;
      Failed();
      continue;
    }
    AddSyncEngine(name, host, configuration);
  }
}

void Pennick::ImportDSMs(protocol::CWinConfigEx& file) {
  const int count = file.GetInt("DSMS", "DSMCount", 0);
  for (int i = 1; i > 0 && i <= count; i = Next(i)) {
    const std::string name = file.GetString("DSMS", i, "DSM%dName", "");
    const std::string configuration = file.GetString("DSMS", i, "DSM%dConfig", "");
    const std::string host = file.GetString("DSMS", i, "DSM%dHost", "localhost");
    const std::string server = file.GetString("DSMS", i, "DSM%dServer", name.c_str());
    if (configuration.empty()) {
      out_ << "Error: Configuration data missing for DSM entry " << i << std::endl;
      Failed();
      continue;
    }
    AddDSM(name, host, server, configuration);
  }
}

int Pennick::ImportInstructionFile(const std::string& argument) {
  out_ << "Processing input configuration file: " << argument << std::endl;
  // Every value is read from the file when asked for.
  protocol::CWinConfigEx file(LocalPath(argument).c_str(), 0);
  if (file.GetString("general", "version", "") != "1.0") {
    out_ << "Input file version is incorrect, or file is not a valid configuration file." << std::endl;
    return kExitFailed;
  }
  ImportConfigurations(file);
  ImportSyncEngines(file);
  ImportDSMs(file);
  return failures_ ? kExitItemsFailed : kExitOk;
}

int Pennick::ImportDsmFiles(const std::vector<std::string>& files) {
  for (const std::string& argument : files) {
    const std::string name = DsmConfigurationName(argument);
    out_ << "Adding DSM configuration: " << name << std::endl;
    ImportConfiguration(Nim::ds, name, LocalPath(argument));
  }
  return failures_ ? kExitItemsFailed : kExitOk;
}

}  // namespace nim::pennick
