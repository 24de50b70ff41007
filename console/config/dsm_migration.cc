/*
 * Moves DSM configurations between the database and a folder of text files. On the way out, the
 * DSInfo rows are listed, each DSM's configuration is written to a .cfg file named after the DSM,
 * and a list file with "name.configurationId" lines is written last. On the way in, the list file
 * drives the work: each line's .cfg file is parsed, stored in one transaction, and the DSM is then
 * registered with the activator. Database, prompt and registrar come in through the ports, and
 * every run restarts skipped_, which gathers one reason for each DSM left out.
 */
#include "dsm_migration.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <tuple>

#include "exception_id.h"
#include "remote_call.h"
#include "admin/db/scoped_transaction.h"
#include "configtext/ini_config.h"
#include "files/file_descriptor.h"
#include "net/ipv4_socket.h"
#include "odbc/odbc.h"
#include "protocol/messenger.h"
#include "settings.h"

namespace nim::varnel {
namespace {

namespace fs = std::filesystem;
using nim::admin::ConfigData;
using nim::admin::ConfigRow;
using nim::admin::ConfigStore;
using nim::admin::DSInfoDefs;
using nim::admin::DSInfoRow;

constexpr size_t kSettingRead = 255;

// A value outside 1 to 65535 gives the fallback, so a setting of 70000 for NameServicePort yields
// 10013. Zero is refused too, which covers any text that DecimalOrZero turns into zero.
int PortSetting(const std::string& path, const char* key, int fallback) {
  const std::string text = ReadSetting(path, "initial", key, "", kSettingRead);
  const int value = DecimalOrZero(text);
  return value > 0 && value <= 65535 ? value : fallback;
}

// An exception may carry an empty text; the replacement keeps the reasons built from it from
// ending in nothing.
std::string Describe(const std::exception& e) {
  return e.what()[0] != '\0' ? e.what() : "unknown error";
}

// A name as the closing box shows it.
std::string Shortened(const std::string& name) { return name.size() > 80 ? name.substr(0, 80) + "..." : name; }

}  // namespace

// The cut is at the first point, so the id may hold points and the name may not: "A.B.X" gives
// name "A" and id "B.X". Either half may come back empty ("A." gives an empty id), which callers
// must check. Without a point the entry is left untouched.
bool SplitDsmEntry(const std::string& line, DsmListEntry* entry) {
  const size_t point = line.find('.');
  if (point == std::string::npos) return false;
  entry->name = line.substr(0, point);
  entry->configurationId = line.substr(point + 1);
  return true;
}

// Holds the rules a DSM must meet for its list line to survive the round trip through
// SplitDsmEntry. The reason is written only by the check that fails.
bool CheckListableDsm(const DsmListEntry& dsm, std::string* why) {
  if (!nim::admin::CheckDsmName(dsm.name, why)) return false;
  if (dsm.name.find('.') != std::string::npos) {
    // The list file splits its lines at the first point.
    *why = "its name holds a point: its line would read back as DSM \"" + dsm.name.substr(0, dsm.name.find('.')) +
           "\"; give it a name without a point to migrate it";
    return false;
  }
  // A line such as "A." would be turned down by ImportDSMConfiguration, so it is refused before
  // anything is written.
  if (dsm.configurationId.empty()) {
    *why = "it names no configuration";
    return false;
  }
  // A line feed inside the id would break its list line in two when read back. The cast matters
  // where char is signed: bytes from 0x80 up would otherwise compare below 0x20 and be refused.
  for (char c : dsm.configurationId) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      *why = "its configuration id holds a control character";
      return false;
    }
  }
  return true;
}

// Takes the rows by value because it sorts them. Sorting brings the rows of a section together, so
// each header is written once: rows (S2, a, 3), (S1, b, 2), (S1, a, 1) of one configuration become
// [S1], a=1, b=2, [S2], a=3. No rows give no lines, which the export reads as nothing to migrate.
std::vector<std::string> DsmFileLines(std::vector<ConfigRow> rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const ConfigRow& a, const ConfigRow& b) {
    return std::tie(a.ConfigurationID, a.Section, a.Key) < std::tie(b.ConfigurationID, b.Section, b.Key);
  });
  std::vector<std::string> lines;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Testing for the first row keeps the look back at i - 1 in range, and gives even a section
    // with an empty name its header.
    if (i == 0 || rows[i].Section != rows[i - 1].Section) lines.push_back("[" + rows[i].Section + "]");
    lines.push_back(rows[i].Key + "=" + rows[i].Value);
  }
  return lines;
}

// The way back from DsmFileLines. The id stored in each row is the caller's, since the file itself
// does not carry one.
std::vector<ConfigRow> DsmFileRows(const std::vector<std::string>& lines, const std::string& configurationId) {
  const CIniConfig config(lines, configurationId);
  std::vector<ConfigRow> rows;
  for (const std::string& name : config.SectionNames()) {
    const CIniSection* section = config.FindSection(name);
    if (section == nullptr) {
      std::printf("unable to access section: %s, skipping it.\n", name.c_str());
      continue;
    }
    // A row needs a key, so a section without entries has nothing to store and does not come back
    // from an import.
    if (section->Entries().empty()) {
      std::printf("unable to retrieve keys from section: %s, skipping section.\n", name.c_str());
      continue;
    }
    for (const auto& [key, value] : section->Entries()) rows.push_back({configurationId, name, key, value});
  }
  std::fflush(stdout);
  return rows;
}

// The last line is ended like the others, and SplitFileLines adds no empty line for that. An empty
// list gives an empty file.
bool WriteCrLfLines(const std::string& path, const std::vector<std::string>& lines) {
  std::string bytes;
  for (const std::string& line : lines) bytes.append(line).append("\r\n");
  return nim::files::ReplaceFileContents(path, bytes);
}

// Accepts lines ended by CR LF or by a line feed alone, and keeps blank ones: "a\r\n\r\nb" gives
// "a", "" and "b".
std::vector<std::string> SplitFileLines(const std::string& bytes) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < bytes.size()) {
    size_t end = bytes.find('\n', start);
    // A last line without a line feed runs to the end of the bytes; start then passes the size and
    // the loop ends.
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The output is assigned only after the whole file was read, so a failure leaves the caller's
// lines as they were.
bool ReadFileLines(const std::string& path, std::vector<std::string>* lines) {
  std::error_code error;
  if (!fs::is_regular_file(path, error)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  *lines = SplitFileLines(bytes);
  return true;
}

// Starts from the row already stored, so the columns not set below keep their values; a DSM not
// yet known starts from a default row. It commits nothing itself: the import calls it inside its
// transaction.
void ReplaceDSInfoRow(odbc::Connection& db, const std::string& dsm, const std::string& configurationId) {
  DSInfoDefs defs(db);
  const std::vector<DSInfoRow> rows = defs.Select({{"DSMName", dsm}});
  DSInfoRow row;
  if (!rows.empty()) row = rows.front();
  row.DSMName = dsm;
  row.ConfigurationID = configurationId;
  row.Marker = "*";
  row.Server = dsm;
  defs.Replace({{"DSMName", dsm}}, {row});
}

// The host comes from the "home" section, the ports from "initial". An empty host falls back to
// this machine's name.
nim::admin::RegistrationSettings ConsoleRegistrationSettings(const std::string& settingsPath) {
  nim::admin::RegistrationSettings settings;
  settings.host = ReadSetting(settingsPath, "home", "host", "", kSettingRead);
  if (settings.host.empty()) settings.host = net::LocalHostName();
  settings.naming_port = PortSetting(settingsPath, "NameServicePort", 10013);
  settings.imr_port = PortSetting(settingsPath, "ImplRepoServicePort", 10014);
  return settings;
}

// Some options and their values are joined in one argument: for DSM "A" the list holds "-sA" and
// "-L../A.log:3000.30".
std::vector<std::string> ConsoleActivationCommand(const std::string& dsm,
                                                  const nim::admin::RegistrationSettings& settings) {
  return {nim::admin::kHostProgram, "-ORBUseIMR", "1",   "-s" + dsm, "-ORBInitRef", settings.NamingReference(),
          "-ORBInitRef", settings.ImrReference(), "-t0", "-L../" + dsm + ".log:3000.30"};
}

std::function<bool(const std::string&, std::string*)> ConsoleRegistrar(CORBA::ORB_ptr orb, std::string settingsPath,
                                                                      nim::admin::RegistrationPlaces places,
                                                                      nim::admin::RegistrationTimings timings) {
  // The returned function can outlive the caller's ORB reference, so it holds a duplicate. The
  // shared pointer lets copies of the function, and calls still running, use that one reference
  // until the last is gone.
  auto shared = std::make_shared<CORBA::ORB_var>(CORBA::ORB::_duplicate(orb));
  return [shared, settingsPath, places, timings](const std::string& dsm, std::string* why) {
    // The activator's calls go through RemoteCall, owning what they use.
    std::pair<bool, std::string> outcome;
    try {
      outcome = RemoteCall<std::pair<bool, std::string>>("the registration of " + dsm, [shared, settingsPath, places,
                                                                                        timings, dsm] {
        std::string failure;
        nim::admin::DsmRegistrar registrar(shared->in(), places, timings, [&](int level, const std::string& text) {
          // Of the registrar's messages only errors are kept, and a later one overwrites an
          // earlier one, so the reason reported is the last error.
          if (level == nim::protocol::msg::MSG_ERROR) failure = text;
        });
        // Handed over as a source, so the settings file is read again whenever the registrar asks,
        // not once when this function was made.
        registrar.SetSettingsSource([settingsPath] { return ConsoleRegistrationSettings(settingsPath); });
        registrar.SetActivationCommand(ConsoleActivationCommand);
        const bool registered = registrar.Register(dsm);
        return std::make_pair(registered, failure);
      });
    } catch (const CORBA::Exception& ex) {
      outcome = {false, GetExceptionId(ex)};
    }
    // The reason may be empty when the registrar failed without an error message; callers must
    // allow for that.
    if (!outcome.first && why != nullptr) *why = outcome.second;
    return outcome.first;
  };
}

// The connection is opened at the first call and kept for later ones. A failed opening returns
// null and is tried again at the next call. The caller must not delete the result.
odbc::Connection* GetSharedDatabase() {
  static std::unique_ptr<odbc::Connection> shared;
  if (!shared) {
    try {
      shared = std::make_unique<odbc::Connection>(nim::admin::AdminConnectString());
    } catch (...) {
      shared.reset();
    }
  }
  return shared.get();
}

DsmMigration::DsmMigration(MigrationPorts ports) : ports_(std::move(ports)) {}

std::string DsmMigration::ExtractFolder() const { return ports_.root + "/" + kExtractFolder; }

std::string DsmMigration::ListFile() const { return ExtractFolder() + "/" + kDsmListFile; }

// Without a prompt no box appears; the outcome then shows only in the return values and skipped_.
void DsmMigration::Show(const std::string& text, const std::string& caption, PromptIcon icon) {
  if (ports_.prompt != nullptr) ports_.prompt->Show(text, caption, PromptButtons::kOk, icon);
}

bool DsmMigration::EnsureExtractFolder() {
  std::error_code error;
  const std::string folder = ExtractFolder();
  if (fs::is_directory(folder, error)) return true;
  // Only the last folder level is created, so the root folder must exist already.
  if (!fs::create_directory(folder, error) || error) {
    Show("Directory creation failed!", "Error", PromptIcon::kWarning);
    return false;
  }
  return true;
}

void DsmMigration::ListDSMEntries(std::vector<DsmListEntry>* dsms) {
  try {
    odbc::Connection* db = ports_.database();
    // Thrown so that a missing connection ends in the same box as a failed query. The list then
    // stays empty, and MigrateOut adds its own box and stops.
    if (db == nullptr) throw odbc::DbError("the data source VARNEL cannot be opened");
    DSInfoDefs defs(*db);
    for (const DSInfoRow& row : defs.Select()) dsms->push_back({row.DSMName, row.ConfigurationID});
  } catch (const odbc::DbError&) {
    Show("Database Exception", "Error", PromptIcon::kWarning);
  } catch (const std::bad_alloc&) {
    Show("Database error: memory exception!", "Error", PromptIcon::kWarning);
  } catch (...) {
    Show("Unknown C++ Exception!", "Error", PromptIcon::kWarning);
  }
}

bool DsmMigration::WriteDSMList(const std::vector<std::string>& entries) {
  if (WriteCrLfLines(ListFile(), entries)) return true;
  Show("Failure creating config file!", "Error", PromptIcon::kNone);
  Show("Unable to create DSM list file!", "Error", PromptIcon::kWarning);
  return false;
}

bool DsmMigration::ReadDSMList(std::vector<std::string>* entries) {
  if (ReadFileLines(ListFile(), entries)) return true;
  Show("Failure reading config file!", "Error", PromptIcon::kWarning);
  Show("Could not read in the DSM information list!", "Error", PromptIcon::kWarning);
  return false;
}

bool DsmMigration::ExportDSMConfiguration(const DsmListEntry& dsm, std::string* why) {
  // The name becomes a file name in the extract folder, and the line must
  // read back as this DSM.
  if (!CheckListableDsm(dsm, why)) return false;
  try {
    odbc::Connection* db = ports_.database();
    if (db == nullptr) {
      *why = "the data source VARNEL cannot be opened";
      return false;
    }
    // Rows are selected by configuration id but the file is named after the DSM, so two DSMs
    // sharing a configuration each get a file with the same rows.
    ConfigData data(ConfigStore::kDsm, *db);
    const std::vector<std::string> lines =
        DsmFileLines(data.Select({{"ConfigurationID", dsm.configurationId}}, {"ConfigurationID", "Section", "Key"}));
    // A configuration without rows gives no file, and nothing to migrate.
    if (lines.empty()) {
      *why = "its configuration \"" + dsm.configurationId + "\" has no rows; nothing to migrate";
      return false;
    }
    if (!WriteCrLfLines(ExtractFolder() + "/" + dsm.name + ".cfg", lines)) {
      *why = "its file could not be written";
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    *why = "its configuration could not be read: " + Describe(e);
  } catch (...) {
    *why = "its configuration could not be read";
  }
  return false;
}

bool DsmMigration::MigrateOut() {
  skipped_.clear();
  if (!EnsureExtractFolder()) return false;
  std::vector<DsmListEntry> dsms;
  ListDSMEntries(&dsms);
  if (dsms.empty()) {
    Show("Unable to find any DSMs in the database!", "Error", PromptIcon::kWarning);
    return false;
  }
  // Only DSMs whose file was written are listed: Migrate In never takes an
  // older file, or another DSM's, for one that was not.
  std::vector<std::string> entries;
  for (const DsmListEntry& dsm : dsms) {
    std::string why;
    if (ExportDSMConfiguration(dsm, &why)) {
      entries.push_back(dsm.name + "." + dsm.configurationId);
    } else {
      skipped_.push_back(Shortened(dsm.name) + ": " + why);
    }
  }
  // Written even when every DSM was skipped: the list is then empty, and an older list no longer
  // stands for this run.
  if (!WriteDSMList(entries)) return false;
  // False does not mean nothing was written: the DSMs that were not skipped are in the folder and
  // on the list.
  return skipped_.empty();
}

bool DsmMigration::ImportDSMConfiguration(const std::string& entry, std::string* why) {
  DsmListEntry dsm;
  if (!SplitDsmEntry(entry, &dsm)) {
    *why = "the line has no point";
    return false;
  }
  // The name comes from a text file that may have been edited and is about to become part of a
  // path, so it must pass the name check first.
  if (!nim::admin::CheckDsmName(dsm.name, why)) return false;
  if (dsm.configurationId.empty()) {
    *why = "the line names no configuration";
    return false;
  }
  // A list written before names with points were refused may hold a line
  // that names two DSMs ("A.B.X": A on "B.X", or A.B on "X"); it is not
  // guessed at.
  for (size_t point = entry.find('.', dsm.name.size() + 1); point != std::string::npos;
       point = entry.find('.', point + 1)) {
    const std::string longer = entry.substr(0, point);
    std::string ignored;
    std::error_code absent;
    if (nim::admin::CheckDsmName(longer, &ignored) && fs::exists(ExtractFolder() + "/" + longer + ".cfg", absent)) {
      *why = "the line could name DSM \"" + dsm.name + "\" or DSM \"" + longer + "\"; nothing was changed";
      return false;
    }
  }
  std::vector<std::string> lines;
  const std::string file = ExtractFolder() + "/" + dsm.name + ".cfg";
  if (!ReadFileLines(file, &lines)) {
    *why = "its file " + file + " cannot be read";
    return false;
  }
  const CIniConfig parsed(lines, dsm.configurationId);
  if (parsed.SectionNames().empty()) {
    *why = "its file holds no section";
    return false;
  }
  // The rows are built before the transaction opens, so the database is touched only once the file
  // has been read and parsed.
  const std::vector<ConfigRow> rows = DsmFileRows(lines, dsm.configurationId);
  try {
    odbc::Connection* db = ports_.database();
    if (db == nullptr) {
      *why = "the data source VARNEL cannot be opened";
      return false;
    }
    // The row and the configuration go in together, or neither does.
    nim::admin::ScopedTransaction transaction(*db);
    ReplaceDSInfoRow(*db, dsm.name, dsm.configurationId);
    ConfigData data(ConfigStore::kDsm, *db);
    data.Replace({{"ConfigurationID", dsm.configurationId}}, rows);
    // An exception before this point leaves the scope uncommitted, which is what lets the reasons
    // below say that the old rows stay.
    transaction.Commit();
  } catch (const std::exception& e) {
    *why = "the database refused it (" + Describe(e) + "); its old rows stay";
    return false;
  } catch (...) {
    *why = "the database refused it; its old rows stay";
    return false;
  }
  std::printf("attempting IMR registration: %s\n", dsm.name.c_str());
  std::fflush(stdout);
  std::string failure;
  // Registration follows the commit, so a failure here does not undo the import, and the reason
  // says so. An empty registrar is tested first because calling an empty std::function throws.
  if (!ports_.registerDsm || !ports_.registerDsm(dsm.name, &failure)) {
    *why = "imported, but not registered with the activator" + (failure.empty() ? "" : ": " + failure);
    return false;
  }
  return true;
}

bool DsmMigration::MigrateIn() {
  skipped_.clear();
  std::vector<std::string> entries;
  if (!ReadDSMList(&entries)) return false;
  // Blank lines are dropped here so that they are not reported as lines without a point.
  entries.erase(std::remove(entries.begin(), entries.end(), std::string()), entries.end());
  if (entries.empty()) {
    Show("No DSM information found in file!", "Error", PromptIcon::kWarning);
    return false;
  }
  // Each line has its own transaction, so one that fails is noted in skipped_ and the rest still
  // go in.
  for (const std::string& entry : entries) {
    std::string why;
    if (!ImportDSMConfiguration(entry, &why)) {
      DsmListEntry dsm;
      // A line that cannot be split has no DSM name, so the line itself stands in the report, cut
      // to 80 characters if longer.
      skipped_.push_back(Shortened(SplitDsmEntry(entry, &dsm) ? dsm.name : entry) + ": " + why);
    }
  }
  return skipped_.empty();
}

}  // namespace nim::varnel
