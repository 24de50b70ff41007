#pragma once
// The administration database on disk and its data source: the file
// "Varnel.mdb" in the installation's data folder, reached through the system
// data source "VARNEL" over the SQLite driver.

#include <string>

namespace nim::admin {

constexpr const char* kDatabaseFile = "Varnel.mdb";
constexpr const char* kDriverName = "SQLite3";
// How long a statement waits for another connection's write lock.
constexpr int kBusyTimeoutMs = 15000;

// The database file in `folder`.
std::string DatabasePath(const std::string& folder);

// The start-up check: false when the database file in `folder` is missing
// (before any ODBC call) or when the data source can be neither found nor
// created. Progress and failures go to the standard error stream, the
// missing file also to the message handler.
bool CheckAdminDataSource(const std::string& folder);

// Writes the system data source "VARNEL" over the database file, with the
// SQLite driver registered beside it when ODBCSYSINI names a private folder.
// False, with the reason in `error`, when it cannot be written.
bool CreateAdminDataSource(const std::string& databasePath, std::string* error);
// The same for a data source of another name.
bool CreateDataSource(const std::string& name, const std::string& databasePath, std::string* error);

// A private ODBCSYSINI starts without drivers: copies the system's entry of
// the SQLite driver into its "odbcinst.ini" when it is missing there. False,
// with the reason in `error`, when that cannot be done.
bool RegisterDriver(std::string* error);

}  // namespace nim::admin
