/*
 * Makes sure that the ODBC driver manager knows the administration database. CheckAdminDataSource
 * first probes the database file, then walks the system data sources and creates the entry if none
 * has the expected name. Creation goes through CreateDataSource, which registers the driver before
 * it writes the entry. The folder comes from the environment at each call, and when it is not /etc
 * the driver's section is copied there from the system list.
 */
#include "admin/db/data_source.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "admin/admin_messages.h"
#include "odbc/data_sources.h"
#include "protocol/messenger.h"
#include "text/ascii_case.h"

namespace nim::admin {
namespace {

// The check looks for this name and the creation writes it, so both must take it from here.
constexpr const char* kDataSourceName = "VARNEL";
constexpr const char* kSystemDriverList = "/etc/odbcinst.ini";

// The folder of the system ODBC files the driver manager reads.
std::string SystemIniFolder() {
  // An empty value counts as unset; otherwise the paths built from it would point into the root
  // folder.
  const char* folder = std::getenv("ODBCSYSINI");
  return folder != nullptr && folder[0] != '\0' ? folder : "/etc";
}

std::string ReadWhole(const std::string& path) {
  // A file that is missing or cannot be opened reads as an empty string, the same as an empty
  // file.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The section of one driver in a driver list, header included.
std::string DriverSection(const std::string& list, const std::string& driver) {
  const std::string header = "[" + driver + "]";
  // A header counts only at the start of a line, so the same text inside a value is passed over.
  size_t start = list.find(header);
  while (start != std::string::npos && start != 0 && list[start - 1] != '\n') start = list.find(header, start + 1);
  if (start == std::string::npos) return std::string();
  size_t end = list.find("\n[", start);
  // The end is moved past the newline, which stays with this section: in "[A]\nx=1\n[B]\n" the
  // newline before [B] is at 7, so A's section is the first 8 characters.
  end = end == std::string::npos ? list.size() : end + 1;
  return list.substr(start, end - start);
}

bool IsSystemFolder(const std::string& folder) {
  // The error code keeps equivalent() from throwing when the folder does not exist; it then
  // answers false. The comparison also recognises a link to /etc or another spelling of it.
  std::error_code ec;
  return folder == "/etc" || std::filesystem::equivalent(folder, "/etc", ec);
}

}  // namespace

bool RegisterDriver(std::string* error) {
  const std::string folder = SystemIniFolder();
  const std::string list = folder + "/odbcinst.ini";
  if (IsSystemFolder(folder)) return true;
  const std::string current = ReadWhole(list);
  // A section already present is left as it is, so repeated calls do not add it twice.
  if (!DriverSection(current, kDriverName).empty()) return true;
  std::string section = DriverSection(ReadWhole(kSystemDriverList), kDriverName);
  if (section.empty()) {
    if (error) *error = std::string("the ") + kDriverName + " driver is not registered in " + kSystemDriverList;
    return false;
  }
  if (section.back() != '\n') section += '\n';
  std::ofstream out(list, std::ios::binary | std::ios::app);
  // Without this newline the header would be joined to the file's last line, and DriverSection
  // would not find it at the next call.
  if (!current.empty() && current.back() != '\n') out << '\n';
  out << section;
  // The text may still be in the stream's buffer; flushing first lets the test below see a failed
  // write.
  out.flush();
  if (!out) {
    if (error) *error = "cannot write " + list;
    return false;
  }
  return true;
}

std::string DatabasePath(const std::string& folder) { return folder + "/" + kDatabaseFile; }

bool CreateAdminDataSource(const std::string& databasePath, std::string* error) {
  return CreateDataSource(kDataSourceName, databasePath, error);
}

bool CreateDataSource(const std::string& name, const std::string& databasePath, std::string* error) {
  std::error_code ec;
  if (!std::filesystem::exists(SystemIniFolder(), ec)) {
    if (error) *error = "the ODBC folder " + SystemIniFolder() + " does not exist";
    return false;
  }
  // The data source refers to its driver by name, so the driver has to be registered in the same
  // folder first.
  if (!RegisterDriver(error)) return false;
  const bool written = odbc::WriteSystemDataSource(
      name, kDriverName,
      {{"Database", databasePath}, {"Timeout", std::to_string(kBusyTimeoutMs)}, {"JournalMode", "WAL"}}, error);
  if (written && !IsSystemFolder(SystemIniFolder())) {
    // The data source names the database: in a folder of the service's own,
    // only the service's user reads it. The system-wide file is shared and
    // keeps its mode.
    std::filesystem::permissions(SystemIniFolder() + "/odbc.ini",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, ec);
  }
  return written;
}

bool CheckAdminDataSource(const std::string& folder) {
  if (folder.empty()) return false;
  const std::string path = DatabasePath(folder);
  std::cerr << "*** Checking database on: " << path << std::endl;
  {
    // Opening the file for reading tests that it exists and can be read; the block closes it again
    // before ODBC is used.
    std::ifstream probe(path, std::ios::binary);
    if (!probe.is_open()) {
      // The message below is given by its id, so the texts are registered before it is logged.
      RegisterAdminTexts();
      protocol::ConvertMessage(protocol::msg::MSG_ERROR, IDS_DATABASE_MISSING);
      return false;
    }
  }

  odbc::SystemDataSources sources;
  if (!sources.allocated()) {
    std::cerr << "ODBC ERROR: unable to allocate SQL env. handle" << std::endl;
    return false;
  }
  if (!sources.ready()) {
    std::cerr << "ODBC ERROR: unable to set SQL ODBC version" << std::endl;
    return false;
  }

  // Prints a general line first and the reason, if there is one, indented below it.
  const auto create = [&path] {
    std::string reason;
    if (CreateAdminDataSource(path, &reason)) return true;
    std::cerr << "ODBC ERROR: unable to create DSN" << std::endl;
    if (!reason.empty()) std::cerr << "  " << reason << std::endl;
    return false;
  };

  std::string name;
  std::string description;
  // The first step is taken apart from the loop because an end here means that the list is empty,
  // which is reported before the entry is created.
  switch (sources.Next(&name, &description)) {
    case odbc::SystemDataSources::Step::kError:
      std::cerr << "ODBC ERROR: unable to read first DSN" << std::endl;
      return false;
    case odbc::SystemDataSources::Step::kEnd:
      std::cerr << "ODBC ERROR: unable to read any DSN data" << std::endl;
      std::cerr << "ODBC ERROR: attempting to create DSN" << std::endl;
      return create();
    case odbc::SystemDataSources::Step::kEntry:
      // The first entry must match in case as well; every later one in any case.
      if (name == kDataSourceName) return true;
      break;
  }
  // Each break leaves only the switch, so a name that does not match leads to the next entry. With
  // "other" and then "varnel" in the list, the second one matches and nothing is created.
  for (;;) {
    switch (sources.Next(&name, &description)) {
      case odbc::SystemDataSources::Step::kError:
        std::cerr << "ODBC ERROR: unable to read subsequent DSN" << std::endl;
        return false;
      case odbc::SystemDataSources::Step::kEnd:
        return create();
      case odbc::SystemDataSources::Step::kEntry:
        if (text::IEquals(name, kDataSourceName)) return true;
        break;
    }
  }
}

}  // namespace nim::admin
