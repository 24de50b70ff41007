#include "log_entry.h"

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

bool TypeFilterAccepts(LogTypeFilter filter, std::string_view entry) {
  switch (filter) {
    case LogTypeFilter::kAll: return true;
    case LogTypeFilter::kInformational: return Holds(entry, "-T:") || Holds(entry, "-I:") || Holds(entry, "-W:");
    case LogTypeFilter::kError: return Holds(entry, "-E:");
  }
  return false;
}

bool LogEntryAssembler::AddLine(std::string_view line, std::string* entry) {
  if (started_) current_ += '\n';
  current_.append(line);
  started_ = true;
  if (!Holds(line, kTidMark)) return false;
  entry->swap(current_);
  current_.clear();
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

LogLoadResult LoadLogRows(const std::string& path, LogTypeFilter filter, const std::function<bool()>& keepGoing) {
  LogLoadResult result;
  if (path.empty() || !nim::files::IsRegularFile(path)) return result;
  std::ifstream in(path, std::ios::binary);
  if (!in) return result;
  result.opened = true;
  LogEntryAssembler assembler;
  std::string line;
  std::string entry;
  // Gathered in file order without moving earlier rows, then turned round.
  std::deque<LogRow> inFileOrder;
  while (std::getline(in, line)) {
    if (keepGoing && !keepGoing()) {
      result.stopped = true;
      return result;
    }
    // Read as text: a CR before the line feed is not part of the line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!assembler.AddLine(line, &entry) || !TypeFilterAccepts(filter, entry)) continue;
    if (auto row = SplitLogEntry(entry)) inFileOrder.push_back(std::move(*row));
  }
  result.rows.reserve(inFileOrder.size());
  for (auto it = inFileOrder.rbegin(); it != inFileOrder.rend(); ++it) result.rows.push_back(std::move(*it));
  return result;
}

}  // namespace nim::varnel
