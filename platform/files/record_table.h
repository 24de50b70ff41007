#pragma once
// A small table of rows a process keeps for its next one, in a record log:
// one record a row, its fields joined by line ends (the last field may hold
// any text), the whole file written anew at each change. For state that
// stays small, such as a driver's refused moves. What goes wrong is told
// to `warn`; the rows then live in the process only.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "files/record_log.h"

namespace nim::files {

class RecordTable {
 public:
  using Row = std::vector<std::string>;
  using Warn = std::function<void(const std::string&)>;

  // `kind` marks the table's records; a row has `fields` fields; `what`
  // names the rows in the warnings ("refused moves").
  RecordTable(char kind, size_t fields, std::string what, Warn warn);

  // Reads the file (a missing one is an empty table) and keeps it: each
  // row read goes to `read`; damage is told (the file as it was is kept
  // aside) and a record that is not a row is passed over. A file that
  // cannot be read or written is told, and Write then does nothing.
  void Open(const std::string& path, const std::function<void(Row&&)>& read);
  // Writes the file anew with these rows (nothing when it is not open).
  void Write(const std::vector<Row>& rows);

 private:
  const char kind_;
  const size_t fields_;
  const std::string what_;
  const Warn warn_;
  std::unique_ptr<RecordLog> log_;
};

}  // namespace nim::files
