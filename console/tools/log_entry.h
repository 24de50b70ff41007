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

// Bounds of one load, so that a log of any size or shape is read in bounded
// memory and time: the file is read in pieces; an entry keeps its first
// `entryBytes` and its last `tailBytes` (where the fields of its last line
// are), with " [...] " between them; only the newest `rows` rows are kept,
// and no more than `rowBytes` of them together.
struct LogLoadLimits {
  size_t pieceBytes = 64 * 1024;
  size_t entryBytes = 1024 * 1024;
  size_t tailBytes = 4 * 1024;
  size_t rows = 20000;
  size_t rowBytes = 64 * 1024 * 1024;
};

// What stands for the part of an entry past its bounds.
constexpr const char* kLogEntryCut = " [...] ";

// A text kept within bounds as it grows: its first `headBytes` and, once it
// is longer, its latest `tailBytes` after kLogEntryCut.
class BoundedText {
 public:
  BoundedText(size_t headBytes, size_t tailBytes) : headBytes_(headBytes), tailBytes_(tailBytes) {}
  void Append(std::string_view text);
  // Drops the text's last byte when it is `c` (a CR before a line feed).
  void DropLast(char c);
  // Appends the kept text to *out and starts again empty.
  void MoveTo(std::string* out);
  bool Empty() const { return head_.empty() && !cut_; }
  const std::string& head() const { return head_; }

 private:
  size_t headBytes_;
  size_t tailBytes_;
  std::string head_;
  // Once the head is full: the latest bytes, one more than the tail (for
  // DropLast) and at most twice that.
  std::string tail_;
  bool cut_ = false;
};

// Gathers lines, given whole or in pieces, into entries: an entry is
// complete at the first line holding "|TID:" (also when the mark spans two
// pieces), its lines joined by "\n". An entry longer than its bounds keeps
// its head and its tail, so the end of an entry is never missed and its
// fields survive.
class LogEntryAssembler {
 public:
  explicit LogEntryAssembler(size_t entryBytes = static_cast<size_t>(-1), size_t tailBytes = 4096);
  // Adds a piece of the current line (without its line break); `lineEnds`
  // when the piece is the line's last. True with the completed entry in
  // `entry` when the line it ends holds "|TID:".
  bool AddPiece(std::string_view piece, bool lineEnds, std::string* entry);
  bool AddLine(std::string_view line, std::string* entry) { return AddPiece(line, true, entry); }
  // The kept head of the entry after the last complete one (dropped by the
  // viewer).
  const std::string& pending() const { return current_.head(); }

 private:
  BoundedText current_;
  bool started_ = false;
  bool atLineStart_ = true;
  bool lineHasMark_ = false;
  // The current line's last bytes, to spot a mark split between pieces.
  std::string markWindow_;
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
  // Older accepted rows left out to keep within the limits.
  size_t rowsDropped = 0;
};

// Reads the log at `path` (only a regular file) and splits the entries the
// filter accepts, within `limits`. `keepGoing` is asked before every piece
// read and every line; when it answers false the load stops and reports so.
LogLoadResult LoadLogRows(const std::string& path, LogTypeFilter filter,
                          const std::function<bool()>& keepGoing = nullptr, const LogLoadLimits& limits = {});

}  // namespace nim::varnel
