#pragma once
// The entries of a server log as the message log viewer reads them. A
// server writes an entry as "-E:date-time text|context|server|TID:n" (tag
// "-T:", "-I:", "-W:" or "-E:"); its text may run over several lines, and
// the entry ends at the first line that holds "|TID:". No Qt: the fuzz
// build takes this alone.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nim::varnel {

// One row of the viewer's list.
struct LogRow {
  std::string timestamp;
  std::string deviceClass;
  std::string deviceId;
  std::string transactionId;
  std::string message;
  bool operator==(const LogRow& other) const;
};

// The row of one entry; none when the entry holds fewer than two "|" after
// its timestamp.
std::optional<LogRow> SplitLogEntry(std::string_view entry);

// "All" lists every entry, "Informational" those holding "-T:", "-I:" or
// "-W:", any other text those holding "-E:"; the text is read without
// regard to case.
enum class LogTypeFilter { kAll, kInformational, kError };
LogTypeFilter TypeFilterFor(std::string_view text);
bool TypeFilterAccepts(LogTypeFilter filter, std::string_view entry);

// Gathers whole lines into entries: an entry is complete at the first line
// holding "|TID:", its lines joined by "\n". A line is taken whole, however
// long, so the end of an entry is never missed.
class LogEntryAssembler {
 public:
  // Adds a line (without its line break); true with the completed entry in
  // `entry` when the line ends one.
  bool AddLine(std::string_view line, std::string* entry);
  // Lines after the last complete entry (dropped by the viewer).
  const std::string& pending() const { return current_; }

 private:
  std::string current_;
  bool started_ = false;
};

// The viewer's log names: "ZURA" and "VODUD" stand for the sync engine's
// and the administration service's logs "zura.log" and "vodud.log"
// (compared without regard to case); any other name is a DSM's and gives
// "<name>.log". A name that could leave the log folder ("/", "..") or is
// empty has no file: the answer is then empty.
std::string LogFileName(const std::string& logName);
// "ZURA" and "VODUD" in capitals, any other name as it is.
std::string LogDisplayName(const std::string& logName);

struct LogLoadResult {
  bool opened = false;
  bool stopped = false;
  // Newest first: the last accepted entry of the file is row 0.
  std::vector<LogRow> rows;
};

// Reads the log at `path` (only a regular file) and splits the entries the
// filter accepts. `keepGoing` is asked before every line; when it answers
// false the load stops and reports so.
LogLoadResult LoadLogRows(const std::string& path, LogTypeFilter filter,
                          const std::function<bool()>& keepGoing = nullptr);

}  // namespace nim::varnel
