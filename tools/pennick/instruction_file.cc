// The instruction file: which configurations, sync engines and DSMs to
// import, entries numbered from 1 in three sections.
#include <climits>

#include "config_file.h"
#include "pennick.h"
#include "protocol/win_config.h"

namespace nim::pennick {
namespace {

// The next entry number; 0 after the largest, so that a count of INT_MAX
// ends the loop.
int Next(int entry) { return entry < INT_MAX ? entry + 1 : 0; }

}  // namespace

int Pennick::EntryCount(protocol::CWinConfigEx& file, const char* section, const char* key, const char* prefix,
                        const std::vector<std::string>& endings, const char* what) {
  const std::string text = file.GetString(section, key, "");
  const int count = file.GetInt(section, key, 0);
  if (!text.empty() && count == 0 && text.find_first_not_of(" \t0") != std::string::npos) {
    out_ << "Error: " << key << " " << '"' << text << '"' << " is not a number." << std::endl;
    Failed();
    return 0;
  }
  if (!scanned_) return count;
  const int held = HighestEntry(scan_, section, prefix, endings);
  if (count <= held) return count;
  // Entries the file does not hold would each be reported missing: once is enough.
  out_ << "Error: " << key << "=" << count << " but the file holds " << what << " entries up to " << held
       << " only; entries " << held + 1 << " to " << count << " are missing." << std::endl;
  Failed();
  return held;
}

// In the entries' keys "%d" stands for the entry's number.
void Pennick::ImportConfigurations(protocol::CWinConfigEx& file) {
  const int count = EntryCount(file, "Configurations", "ConfigCount", "Config", {"Name", "Path", "Class"},
                               "configuration");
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
  const int count = EntryCount(file, "SyncEngines", "SECount", "SE", {"Name", "Config", "Host"}, "SE");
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
  const int count = EntryCount(file, "DSMS", "DSMCount", "DSM", {"Name", "Config", "Host", "Server"}, "DSM");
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
  scan_ = ScanInstructionFile(LocalPath(argument));
  if (scan_.read.status == ReadStatus::kReadFailed) {
    out_ << "Input file " << argument << " refused: " << scan_.read.error << "." << std::endl;
    return kExitFailed;
  }
  scanned_ = scan_.read.status == ReadStatus::kOk;
  // Every value is read from the file when asked for.
  protocol::CWinConfigEx file(LocalPath(argument).c_str(), 0);
  if (file.GetString("general", "version", "") != "1.0") {
    out_ << "Input file version is incorrect, or file is not a valid configuration file." << std::endl;
    return kExitFailed;
  }
  for (const std::string& line : scan_.malformed) {
    out_ << "Error: malformed " << line << std::endl;
    Failed();
  }
  ImportConfigurations(file);
  ImportSyncEngines(file);
  ImportDSMs(file);
  return RunResult();
}

int Pennick::ImportDsmFiles(const std::vector<std::string>& files) {
  for (const std::string& argument : files) {
    const std::string name = DsmConfigurationName(argument);
    out_ << "Adding DSM configuration: " << name << std::endl;
    ImportConfiguration(Nim::ds, name, LocalPath(argument));
  }
  return RunResult();
}

}  // namespace nim::pennick
