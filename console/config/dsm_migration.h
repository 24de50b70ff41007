#pragma once
// Moving every DSM's configuration through files. Migrate Out writes one
// file per DSM and the list of DSMs ("name.id" lines) into the installation
// root's "extract" folder; Migrate In reads them straight back into the
// administration database, gives each DSM a row of its own and registers
// its host with the activator. Names read from the list file are data: they
// are checked, bound as parameters and passed in argument vectors only.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "admin/db/record_sets.h"
#include "admin/devices/dsm_registration.h"
#include "ports.h"

namespace odbc {
class Connection;
}

namespace nim::varnel {

constexpr const char* kExtractFolder = "extract";
constexpr const char* kDsmListFile = "dsmList.txt";

// One line of the list file: the name before its first point, the
// configuration id after it.
struct DsmListEntry {
  std::string name;
  std::string configurationId;
};
// False for a line without a point.
bool SplitDsmEntry(const std::string& line, DsmListEntry* entry);
// Whether the DSM's line reads back as this DSM and this configuration: a
// name holding a point would read back as another DSM. False with the
// reason when it does not.
bool CheckListableDsm(const DsmListEntry& dsm, std::string* why);

// The lines of a DSM's file: a header at the first row and wherever the
// section changes (byte for byte), then "key=value"; rows sorted by
// configuration id, section and key.
std::vector<std::string> DsmFileLines(std::vector<nim::admin::ConfigRow> rows);
// The rows a DSM's file gives back for the configuration, read as the
// system reads configuration text: comments and lines before the first
// header ignored, an entry split at its first "=". Sections without
// entries give no rows.
std::vector<nim::admin::ConfigRow> DsmFileRows(const std::vector<std::string>& lines,
                                               const std::string& configurationId);

// Lines each followed by CR LF, written beside the file and renamed over
// it; false when that failed (the old file is then untouched).
bool WriteCrLfLines(const std::string& path, const std::vector<std::string>& lines);
// A file's bytes as lines: split at LF, a CR ending a line dropped.
std::vector<std::string> SplitFileLines(const std::string& bytes);
// The file's lines without their line ends; false when it cannot be read.
bool ReadFileLines(const std::string& path, std::vector<std::string>* lines);

// Replaces the DSM's row of DSInfo: an existing row keeps its type, host,
// comment and the rest, and gets the configuration, the marker "*" and the
// server; a new row gets those four columns. Part of the caller's
// transaction when one is open on the connection.
void ReplaceDSInfoRow(odbc::Connection& db, const std::string& dsm, const std::string& configurationId);

// Where the console registers DSM hosts: the host of "[home] host" in
// varnel.ini (the computer's name by default), the naming service and the
// activator at "[initial] NameServicePort" and "ImplRepoServicePort"
// (10013 and 10014 by default).
nim::admin::RegistrationSettings ConsoleRegistrationSettings(const std::string& settingsPath);
// The command line with which the activator starts a migrated DSM's host.
std::vector<std::string> ConsoleActivationCommand(const std::string& dsm,
                                                  const nim::admin::RegistrationSettings& settings);

// Registers a DSM's host with the activator as the console does: the add
// and the update of the registration, the seed run, the name checked in the
// naming service. False with the reason when any step failed.
std::function<bool(const std::string& dsm, std::string* why)> ConsoleRegistrar(
    CORBA::ORB_ptr orb, std::string settingsPath, nim::admin::RegistrationPlaces places,
    nim::admin::RegistrationTimings timings = {});

// The one connection on "VARNEL" the console keeps for the migration,
// opened on first use; null when it cannot be opened (the next call tries
// again). GUI thread only.
odbc::Connection* GetSharedDatabase();

// What a migration needs of its surroundings; tests replace each.
struct MigrationPorts {
  // The installation root: the extract folder is inside it.
  std::string root;
  UserPrompt* prompt = nullptr;
  // The connection the tables are read and written through.
  std::function<odbc::Connection*()> database = GetSharedDatabase;
  // Registers a migrated DSM's host; false with the reason when it failed.
  std::function<bool(const std::string& dsm, std::string* why)> registerDsm;
};

class DsmMigration {
 public:
  explicit DsmMigration(MigrationPorts ports);

  // Writes the extract folder; false, after its box, when nothing or not
  // everything could be written. A DSM whose file was not written is left
  // out of the list, so that Migrate In never reads an older file for it.
  bool MigrateOut();
  // Reads the extract folder back; true only when every listed DSM was
  // imported and registered. Skipped() says which were not, and why.
  bool MigrateIn();

  bool EnsureExtractFolder();
  void ListDSMEntries(std::vector<DsmListEntry>* dsms);
  bool WriteDSMList(const std::vector<std::string>& entries);
  bool ReadDSMList(std::vector<std::string>* entries);
  // False with the reason when the DSM's file was not written: it could
  // not be, or the configuration has no rows.
  bool ExportDSMConfiguration(const DsmListEntry& dsm, std::string* why);
  // False with the reason when the DSM was not imported, or imported but
  // not registered.
  bool ImportDSMConfiguration(const std::string& entry, std::string* why);

  std::string ExtractFolder() const;
  std::string ListFile() const;
  // "name: why" for each DSM the last migration left out.
  const std::vector<std::string>& Skipped() const { return skipped_; }

 private:
  void Show(const std::string& text, const std::string& caption, PromptIcon icon);

  MigrationPorts ports_;
  std::vector<std::string> skipped_;
};

}  // namespace nim::varnel
