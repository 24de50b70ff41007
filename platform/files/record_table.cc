/*
 * Keeps rows as records of one kind: Open splits each payload back into fields, and Write joins
 * the fields and replaces the whole log. Write depends on the log that Open leaves in log_, so
 * Open has to come first.
 */
#include "files/record_table.h"

#include <utility>

namespace nim::files {

RecordTable::RecordTable(char kind, size_t fields, std::string what, Warn warn)
    : kind_(kind), fields_(fields), what_(std::move(what)), warn_(std::move(warn)) {}

void RecordTable::Open(const std::string& path, const std::function<void(Row&&)>& read) {
  RecordLogReport opened;
  std::string error;
  log_ = RecordLog::Open(
      path,
      [&](LogRecord&& record) {
        if (record.kind != kind_ || fields_ == 0) return;
        Row row;
        size_t begin = 0;
        // Only the first fields_ - 1 line ends split: with three fields, "a\nb\nc\nd" gives "a",
        // "b" and "c\nd". A payload with too few line ends is dropped whole.
        while (row.size() + 1 < fields_) {
          const size_t end = record.payload.find('\n', begin);
          if (end == std::string::npos) return;
          row.push_back(record.payload.substr(begin, end - begin));
          begin = end + 1;
        }
        row.push_back(record.payload.substr(begin));
        read(std::move(row));
      },
      &opened, &error);
  if (opened.Damaged()) warn_(opened.Describe(path));
  if (!log_) warn_("Cannot keep " + path + " (" + error + "): the " + what_ + " are remembered in this process only");
}

void RecordTable::Write(const std::vector<Row>& rows) {
  if (!log_) return;
  std::string records;
  for (const Row& row : rows) {
    std::string payload;
    for (size_t i = 0; i < row.size(); ++i) payload += (i > 0 ? "\n" : "") + row[i];
    records += EncodeRecord(kind_, payload);
  }
  std::string error;
  // log_ is kept after a failure, so the next call tries again with its own full set of rows.
  if (!log_->Replace(records, &error)) {
    warn_("Cannot write " + log_->path() + " (" + error + "): the " + what_ +
          " written since are remembered in this process only");
  }
}

}  // namespace nim::files
