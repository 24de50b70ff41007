#pragma once
// The driver manager's system data sources: reading the list one entry at a
// time, and writing an entry. The SQLite driver has no set-up routine of its
// own, so an entry is written straight into the system "odbc.ini" (the one
// in ODBCSYSINI when that is set).

#include <string>
#include <utility>
#include <vector>

namespace nim::odbc {

// Walks the system data sources in the order the driver manager gives them.
// Not shared between threads.
class SystemDataSources {
 public:
  enum class Step { kEntry, kEnd, kError };

  SystemDataSources();
  ~SystemDataSources();
  SystemDataSources(const SystemDataSources&) = delete;
  SystemDataSources& operator=(const SystemDataSources&) = delete;

  // False when the ODBC environment could not be made; `error()` says why.
  bool ready() const { return env_ != nullptr && versioned_; }
  // Whether the environment exists at all, apart from its ODBC version.
  bool allocated() const { return env_ != nullptr; }

  // The first entry on the first call, the following ones after it.
  Step Next(std::string* name, std::string* description);
  const std::string& error() const { return error_; }

 private:
  void* env_ = nullptr;
  bool versioned_ = false;
  bool started_ = false;
  std::string error_;
};

// Writes a system data source `name` over `driver` with its attributes,
// replacing an entry of that name. False when the file cannot be written;
// `error` then says why.
bool WriteSystemDataSource(const std::string& name, const std::string& driver,
                           const std::vector<std::pair<std::string, std::string>>& attributes,
                           std::string* error);

}  // namespace nim::odbc
