/*
 * Lists the system data sources through an ODBC environment handle and writes new entries through
 * the installer library. The two halves share no state and report errors differently: the walker
 * keeps its reason in error_, taken from the environment's diagnostics, while the writer fills the
 * caller's string, taken from the installer's own error list.
 */
#include "odbc/data_sources.h"

#include <odbcinst.h>
#include <sql.h>
#include <sqlext.h>

namespace nim::odbc {
namespace {

std::string EnvironmentDiagnostics(SQLHANDLE env) {
  SQLCHAR state[6] = {0};
  SQLINTEGER native = 0;
  SQLCHAR message[512] = {0};
  SQLSMALLINT length = 0;
  // Only the first record is read, and no record at all gives an empty string.
  if (!SQL_SUCCEEDED(SQLGetDiagRec(SQL_HANDLE_ENV, env, 1, state, &native, message,
                                   static_cast<SQLSMALLINT>(sizeof message), &length))) {
    return std::string();
  }
  return std::string(reinterpret_cast<char*>(state)) + ": " + reinterpret_cast<char*>(message);
}

std::string InstallerError() {
  DWORD code = 0;
  char message[512] = {0};
  WORD length = 0;
  if (!SQL_SUCCEEDED(SQLInstallerError(1, &code, message, static_cast<WORD>(sizeof message), &length))) {
    return "the driver manager gave no reason";
  }
  return message;
}

// Values reach "odbc.ini" as lines of their own; a line end would forge further entries.
bool FitsOnOneLine(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

}  // namespace

SystemDataSources::SystemDataSources() {
  SQLHANDLE env = SQL_NULL_HANDLE;
  if (!SQL_SUCCEEDED(SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env))) {
    error_ = "cannot allocate an ODBC environment";
    return;
  }
  env_ = env;
  // The version must be chosen before the environment is used for anything else. On failure the
  // handle stays in env_, so allocated() is true while ready() is false, and the destructor still
  // frees it.
  if (!SQL_SUCCEEDED(SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0))) {
    error_ = "cannot select ODBC 3: " + EnvironmentDiagnostics(env);
    return;
  }
  versioned_ = true;
}

SystemDataSources::~SystemDataSources() {
  if (env_ != nullptr) SQLFreeHandle(SQL_HANDLE_ENV, env_);
}

SystemDataSources::Step SystemDataSources::Next(std::string* name, std::string* description) {
  if (!ready()) return Step::kError;
  SQLCHAR nameBuffer[SQL_MAX_DSN_LENGTH + 1] = {0};
  SQLCHAR descriptionBuffer[1024] = {0};
  SQLSMALLINT nameLength = 0;
  SQLSMALLINT descriptionLength = 0;
  const SQLUSMALLINT direction = started_ ? SQL_FETCH_NEXT : SQL_FETCH_FIRST_SYSTEM;
  // Set before the outcome is known, so a failed first fetch is followed by SQL_FETCH_NEXT and not
  // by a new start.
  started_ = true;
  const SQLRETURN rc = SQLDataSources(env_, direction, nameBuffer, static_cast<SQLSMALLINT>(sizeof nameBuffer),
                                      &nameLength, descriptionBuffer,
                                      static_cast<SQLSMALLINT>(sizeof descriptionBuffer), &descriptionLength);
  if (rc == SQL_NO_DATA) return Step::kEnd;
  if (!SQL_SUCCEEDED(rc)) {
    error_ = EnvironmentDiagnostics(env_);
    return Step::kError;
  }
  // Either output may be null when the caller does not want it. Both are left untouched at the end
  // of the list and on an error.
  if (name) *name = reinterpret_cast<char*>(nameBuffer);
  if (description) *description = reinterpret_cast<char*>(descriptionBuffer);
  return Step::kEntry;
}

bool WriteSystemDataSource(const std::string& name, const std::string& driver,
                           const std::vector<std::pair<std::string, std::string>>& attributes,
                           std::string* error) {
  // The name becomes a section header, so brackets are refused: "a]b" would close the header
  // early. Everything is checked before the first write, so refused input leaves the file as it
  // was.
  bool usable = !name.empty() && FitsOnOneLine(name) && name.find_first_of("[]=") == std::string::npos &&
                FitsOnOneLine(driver);
  for (const auto& [key, value] : attributes) {
    usable = usable && !key.empty() && key.find('=') == std::string::npos && FitsOnOneLine(key) &&
             FitsOnOneLine(value);
  }
  if (!usable) {
    if (error) *error = "a data-source name, key or value that cannot be written";
    return false;
  }
  // This value is what gets restored if the current mode cannot be read.
  UWORD previousMode = ODBC_BOTH_DSN;
  SQLGetConfigMode(&previousMode);
  SQLSetConfigMode(ODBC_SYSTEM_DSN);
  // The section must exist before its attributes are added. The first failing attribute ends the
  // loop.
  bool written = SQLWriteDSNToIni(name.c_str(), driver.c_str()) != 0;
  for (size_t i = 0; written && i < attributes.size(); ++i) {
    written = SQLWritePrivateProfileString(name.c_str(), attributes[i].first.c_str(), attributes[i].second.c_str(),
                                           "odbc.ini") != 0;
  }
  // The reason is read before the mode is restored, because that is another installer call and may
  // replace the error list.
  if (!written && error) *error = InstallerError();
  SQLSetConfigMode(previousMode);
  return written;
}

}  // namespace nim::odbc
