/*
 * Turns a server log into list rows, newest first and within fixed bounds. LoadLogRows reads the
 * file in pieces, cuts them at line feeds and hands them to LogEntryAssembler, which collects
 * lines in a BoundedText until one holds the transaction mark. The finished entry passes
 * TypeFilterAccepts and then SplitLogEntry, and its row joins a queue that gives up its oldest
 * rows once a limit is passed. Pieces have to arrive in file order, because the assembler carries
 * an unfinished line and entry from one call to the next.
 */
#include "log_entry.h"

#include <algorithm>
#include <deque>
#include <fstream>

#include "files/file_system.h"
#include "text/ascii_case.h"

namespace nim::varnel {

namespace {

constexpr std::string_view kTidMark = "|TID:";

std::string_view TrimRight(std::string_view text) {
  const size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1);
}

bool Holds(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

bool LogRow::operator==(const LogRow& other) const {
  return timestamp == other.timestamp && deviceClass == other.deviceClass && deviceId == other.deviceId &&
         transactionId == other.transactionId && message == other.message;
}

// Example: "-E:0102-10:11:12 disk full|DSM|A1|TID:7" loses its tag at the first colon, gives the
// timestamp "0102-10:11:12" up to the first blank, then the message "disk full", class "DSM", id
// "A1" and transaction "TID:7".
std::optional<LogRow> SplitLogEntry(std::string_view entry) {
  std::string_view rest = entry;
  if (const size_t colon = rest.find(':'); colon != std::string_view::npos) rest.remove_prefix(colon + 1);
  LogRow row;
  if (const size_t blank = rest.find(' '); blank != std::string_view::npos) {
    row.timestamp = std::string(rest.substr(0, blank));
    rest.remove_prefix(blank + 1);
  }
  const size_t first = rest.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = rest.find('|', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const size_t third = rest.find('|', second + 1);
  row.deviceClass = std::string(rest.substr(first + 1, second - first - 1));
  // With only two bars the last field serves as both device id and transaction id:
  // "text|DSM|TID:7" puts "TID:7" in both.
  row.deviceId = third == std::string_view::npos ? std::string(TrimRight(rest.substr(second + 1)))
                                                 : std::string(rest.substr(second + 1, third - second - 1));
  row.transactionId = std::string(TrimRight(rest.substr(rest.rfind('|') + 1)));
  row.message = std::string(rest.substr(0, first));
  return row;
}

LogTypeFilter TypeFilterFor(std::string_view text) {
  if (text::IEquals(text, "All")) return LogTypeFilter::kAll;
  if (text::IEquals(text, "Informational")) return LogTypeFilter::kInformational;
  return LogTypeFilter::kError;
}

// The tag is looked for anywhere in the entry, not just at its start, so an entry of several lines
// can pass both narrower filters.
bool TypeFilterAccepts(LogTypeFilter filter, std::string_view entry) {
  switch (filter) {
    case LogTypeFilter::kAll: return true;
    case LogTypeFilter::kInformational: return Holds(entry, "-T:") || Holds(entry, "-I:") || Holds(entry, "-W:");
    case LogTypeFilter::kError: return Holds(entry, "-E:");
  }
  return false;
}

// With 4 head and 2 tail bytes, "abcdefgh" fills the head with "abcd" and leaves "fgh" in the
// tail; MoveTo then writes "abcd [...] gh". The extra tail byte is there so that DropLast still
// leaves a full tail.
void BoundedText::Append(std::string_view text) {
  if (!cut_) {
    const size_t room = headBytes_ - head_.size();
    if (text.size() <= room) {
      head_.append(text);
      return;
    }
    head_.append(text.substr(0, room));
    text.remove_prefix(room);
    cut_ = true;
  }
  if (tailBytes_ == 0) return;
  const size_t keep = tailBytes_ + 1;
  if (text.size() >= keep) {
    tail_.assign(text.substr(text.size() - keep));
    return;
  }
  tail_.append(text);
  // Trimming waits until the tail is over twice its size, so small appends do not each move the
  // whole text.
  if (tail_.size() > 2 * keep) tail_.erase(0, tail_.size() - keep);
}

void BoundedText::DropLast(char c) {
  std::string& last = cut_ ? tail_ : head_;
  if (!last.empty() && last.back() == c) last.pop_back();
}

void BoundedText::MoveTo(std::string* out) {
  out->append(head_);
  if (cut_) {
    out->append(kLogEntryCut);
    out->append(tail_, tail_.size() > tailBytes_ ? tail_.size() - tailBytes_ : 0, std::string::npos);
  }
  head_.clear();
  tail_.clear();
  cut_ = false;
}

LogEntryAssembler::LogEntryAssembler(size_t entryBytes, size_t tailBytes) : current_(entryBytes, tailBytes) {}

bool LogEntryAssembler::AddPiece(std::string_view piece, bool lineEnds, std::string* entry) {
  if (atLineStart_) {
    // The line break is added when the next line starts, so a completed entry does not end in one.
    if (started_) current_.Append("\n");
    started_ = true;
    atLineStart_ = false;
    lineHasMark_ = false;
    markWindow_.clear();
  }
  if (!lineHasMark_) {
    // A mark may begin in the line's last bytes before this piece.
    const size_t keep = kTidMark.size() - 1;
    // Four bytes of the line are carried over, one less than the mark: after "ab|T" the piece
    // "ID:7" gives "ab|TID:7", where the mark is found.
    std::string joined = markWindow_;
    joined.append(piece.substr(0, std::min(piece.size(), keep)));
    lineHasMark_ = Holds(joined, kTidMark) || Holds(piece, kTidMark);
    if (piece.size() >= keep) {
      markWindow_.assign(piece.substr(piece.size() - keep));
    } else {
      markWindow_.append(piece);
      if (markWindow_.size() > keep) markWindow_.erase(0, markWindow_.size() - keep);
    }
  }
  current_.Append(piece);
  if (!lineEnds) return false;
  atLineStart_ = true;
  if (!lineHasMark_) return false;
  entry->clear();
  current_.MoveTo(entry);
  started_ = false;
  return true;
}

std::string LogFileName(const std::string& logName) {
  if (text::IEquals(logName, "zura") || text::IEquals(logName, "vodud")) return text::AsciiLowerCopy(logName) + ".log";
  if (logName.empty() || logName == "." || logName == ".." || logName.find('/') != std::string::npos ||
      logName.find('\0') != std::string::npos)
    return std::string();
  return logName + ".log";
}

std::string LogDisplayName(const std::string& logName) {
  if (text::IEquals(logName, "zura") || text::IEquals(logName, "vodud")) return text::AsciiUpperCopy(logName);
  return logName;
}

namespace {

// Counts text lengths, not capacities, so a row gives the same figure when it is added and when it
// is dropped, and the running total stays exact.
size_t RowBytes(const LogRow& row) {
  return sizeof(LogRow) + row.timestamp.size() + row.deviceClass.size() + row.deviceId.size() +
         row.transactionId.size() + row.message.size();
}

}  // namespace

LogLoadResult LoadLogRows(const std::string& path, LogTypeFilter filter, const std::function<bool()>& keepGoing,
                          const LogLoadLimits& limits) {
  LogLoadResult result;
  if (path.empty() || !nim::files::IsRegularFile(path)) return result;
  std::ifstream in(path, std::ios::binary);
  if (!in) return result;
  result.opened = true;
  LogEntryAssembler assembler(limits.entryBytes, limits.tailBytes);
  std::string entry;
  // Gathered in file order, the oldest dropped first, then turned round.
  std::deque<LogRow> inFileOrder;
  size_t keptBytes = 0;
  auto take = [&](std::string_view piece, bool lineEnds) {
    if (!assembler.AddPiece(piece, lineEnds, &entry) || !TypeFilterAccepts(filter, entry)) return;
    auto row = SplitLogEntry(entry);
    if (!row) return;
    keptBytes += RowBytes(*row);
    inFileOrder.push_back(std::move(*row));
    // The new row is counted before the check, so one that is larger than rowBytes by itself
    // empties the queue and is dropped too.
    while (!inFileOrder.empty() && (inFileOrder.size() > limits.rows || keptBytes > limits.rowBytes)) {
      keptBytes -= RowBytes(inFileOrder.front());
      inFileOrder.pop_front();
      ++result.rowsDropped;
    }
  };
  // At least one byte, since a read of no bytes would look like the end of the file.
  std::vector<char> buffer(std::max<size_t>(limits.pieceBytes, 1));
  // Read as text: a CR before the line feed is not part of the line. One
  // that ends a piece waits for the next.
  bool heldCr = false;
  bool lineOpen = false;
  for (;;) {
    if (keepGoing && !keepGoing()) {
      // A stopped load returns no rows, as they are handed over only after the last piece.
      result.stopped = true;
      return result;
    }
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const auto got = static_cast<size_t>(in.gcount());
    if (got == 0) break;
    const std::string_view data(buffer.data(), got);
    size_t start = 0;
    while (start < data.size()) {
      if (start > 0 && !lineOpen && keepGoing && !keepGoing()) {
        result.stopped = true;
        return result;
      }
      const size_t newline = data.find('\n', start);
      std::string_view piece = data.substr(start, newline == std::string_view::npos ? newline : newline - start);
      // A CR held from the last piece is text unless a line feed comes right after it: "ab\r" then
      // "\n" gives "ab", but "ab\r" then "cd\n" gives "ab\rcd".
      if (heldCr && !(newline == start)) take("\r", false);
      heldCr = false;
      if (!piece.empty() && piece.back() == '\r') {
        piece.remove_suffix(1);
        heldCr = newline == std::string_view::npos;
      }
      if (newline == std::string_view::npos) {
        take(piece, false);
        lineOpen = true;
        break;
      }
      take(piece, true);
      lineOpen = false;
      start = newline + 1;
    }
  }
  // A last line without a line break ends at the end of the file.
  if (lineOpen) take("", true);
  result.rows.reserve(inFileOrder.size());
  for (auto it = inFileOrder.rbegin(); it != inFileOrder.rend(); ++it) result.rows.push_back(std::move(*it));
  return result;
}

}  // namespace nim::varnel
