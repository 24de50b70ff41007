// The instruction file: which configurations, sync engines and DSMs to
// import, entries numbered from 1 in three sections.
#include "config_file.h"
#include "pennick.h"
#include "protocol/win_config.h"

namespace nim::pennick {

std::vector<int> Pennick::Entries(protocol::CWinConfigEx& file, const char* section, const char* key,
                                  const char* prefix, const std::vector<std::string>& endings, const char* what) {
  const std::string text = file.GetString(section, key, "");
  const int count = file.GetInt(section, key, 0);
  if (!text.empty() && count == 0 && text.find_first_not_of(" \t0") != std::string::npos) {
    out_ << "Error: " << key << " " << '"' << text << '"' << " is not a number." << std::endl;
    Failed();
    return {};
  }
  // Only the entries the file names are read: an entry it does not name
  // at all is reported with the others like it in one line, however many.
  std::vector<int> present;
  std::string absent;
  long long next = 1;  // the lowest number not yet accounted for
  const auto gapUpTo = [&](long long last) {
    if (last < next) return;
    absent += (absent.empty() ? " " : ", ") + std::to_string(next);
    if (last > next) absent += " to " + std::to_string(last);
  };
  for (const int entry : EntriesPresent(scan_, section, prefix, endings)) {
    if (entry > count) break;
    gapUpTo(entry - 1);
    present.push_back(entry);
    next = entry + 1LL;
  }
  gapUpTo(count);
  if (!absent.empty()) {
    out_ << "Error: " << key << "=" << count << " but the file holds no " << what << " entries" << absent << "."
         << std::endl;
    Failed();
  }
  return present;
}

// In the entries' keys "%d" stands for the entry's number.
void Pennick::ImportConfigurations(protocol::CWinConfigEx& file) {
  for (const int i : Entries(file, "Configurations", "ConfigCount", "Config", {"Name", "Path", "Class"},
                             "configuration")) {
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
  for (const int i : Entries(file, "SyncEngines", "SECount", "SE", {"Name", "Config", "Host"}, "SE")) {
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
  for (const int i : Entries(file, "DSMS", "DSMCount", "DSM", {"Name", "Config", "Host", "Server"}, "DSM")) {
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
  // The file is read once: its values are then looked up in memory, so
  // that the time a run takes grows with the number of its entries only.
  protocol::CWinConfigEx file(nullptr, 1);
  scan_ = ScanInstructionFile(LocalPath(argument), &file);
  if (scan_.read.status == ReadStatus::kReadFailed) {
    out_ << "Input file " << argument << " refused: " << scan_.read.error << "." << std::endl;
    return kExitFailed;
  }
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
