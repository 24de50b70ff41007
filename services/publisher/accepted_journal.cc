#include "publisher/accepted_journal.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "files/file_descriptor.h"
#include "files/regular_file.h"

namespace nim::pastrel {

namespace {

// The file is rewritten with only what is outstanding past this size.
constexpr uint64_t kCompactAt = 64 * 1024 * 1024;

void PutField(std::string* out, const std::string& text) {
  *out += std::to_string(text.size());
  *out += ':';
  *out += text;
}

bool GetField(const std::string& in, size_t* pos, std::string* text) {
  size_t colon = in.find(':', *pos);
  if (colon == std::string::npos || colon == *pos || colon - *pos > 12) return false;
  uint64_t length = 0;
  for (size_t i = *pos; i < colon; ++i) {
    if (in[i] < '0' || in[i] > '9') return false;
    length = length * 10 + static_cast<uint64_t>(in[i] - '0');
  }
  if (length > in.size() - colon - 1) return false;
  *text = in.substr(colon + 1, length);
  *pos = colon + 1 + length;
  return true;
}

bool GetNumber(const std::string& in, size_t* pos, uint64_t* value) {
  std::string text;
  if (!GetField(in, pos, &text) || text.empty() || text.size() > 19) return false;
  *value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    *value = *value * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::string AcceptRecord(uint64_t seq, const std::vector<std::string>& names, const RenderedChange& change) {
  std::string record = "C";
  PutField(&record, std::to_string(seq));
  PutField(&record, std::to_string(names.size()));
  for (const std::string& name : names) PutField(&record, name);
  PutField(&record, std::to_string(change.size()));
  for (const std::string& line : change) PutField(&record, line);
  record += '\n';
  return record;
}

}  // namespace

AcceptedJournal::~AcceptedJournal() {
  if (fd_ >= 0) files::CloseFile(fd_);
}

AcceptedJournal::AcceptedJournal(AcceptedJournal&& other) noexcept
    : path_(std::move(other.path_)),
      fd_(other.fd_),
      next_(other.next_),
      written_(other.written_),
      failed_(other.failed_),
      remaining_(std::move(other.remaining_)) {
  other.fd_ = -1;
}

AcceptedJournal& AcceptedJournal::operator=(AcceptedJournal&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) files::CloseFile(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    next_ = other.next_;
    written_ = other.written_;
    failed_ = other.failed_;
    remaining_ = std::move(other.remaining_);
    other.fd_ = -1;
  }
  return *this;
}

bool AcceptedJournal::Open(std::map<std::string, std::vector<Outstanding>>* outstanding, std::string* error) {
  if (path_.empty()) return true;
  std::string text;
  std::string read_error;
  std::error_code status_error;
  const bool present =
      std::filesystem::status(path_, status_error).type() != std::filesystem::file_type::not_found;
  if (present && !files::ReadRegularFile(path_, &text, &read_error)) {
    *error = "what an earlier run accepted cannot be read: " + read_error;
    return false;
  }
  // Every accepted change with its names, less the names finished.
  std::map<uint64_t, std::pair<std::vector<std::string>, RenderedChange>> changes;
  size_t pos = 0;
  while (pos < text.size()) {
    const char kind = text[pos];
    size_t at = pos + 1;
    bool whole = false;
    if (kind == 'C') {
      uint64_t seq = 0;
      uint64_t count = 0;
      std::vector<std::string> names;
      RenderedChange change;
      whole = GetNumber(text, &at, &seq) && GetNumber(text, &at, &count) && count < 1000000;
      for (uint64_t i = 0; whole && i < count; ++i) {
        names.emplace_back();
        whole = GetField(text, &at, &names.back());
      }
      whole = whole && GetNumber(text, &at, &count) && count < 100000000;
      for (uint64_t i = 0; whole && i < count; ++i) {
        change.emplace_back();
        whole = GetField(text, &at, &change.back());
      }
      if (whole && at < text.size() && text[at] == '\n') {
        changes[seq] = {std::move(names), std::move(change)};
        next_ = std::max(next_, seq + 1);
      } else {
        whole = false;
      }
    } else if (kind == 'D') {
      uint64_t seq = 0;
      std::string name;
      whole = GetNumber(text, &at, &seq) && GetField(text, &at, &name) && at < text.size() && text[at] == '\n';
      if (whole) {
        const auto it = changes.find(seq);
        if (it != changes.end()) {
          auto& names = it->second.first;
          names.erase(std::remove(names.begin(), names.end(), name), names.end());
          if (names.empty()) changes.erase(it);
        }
      }
    }
    // A record cut short by a crash is the last one written.
    if (!whole) break;
    pos = at + 1;
  }
  std::string rewritten;
  remaining_.clear();
  for (auto& [seq, entry] : changes) {
    rewritten += AcceptRecord(seq, entry.first, entry.second);
    for (const std::string& name : entry.first) (*outstanding)[name].push_back({seq, entry.second});
    remaining_[seq] = entry.first;
  }
  if (!files::ReplaceFileContents(path_, rewritten, 0600)) {
    *error = "what was accepted cannot be kept in " + path_ + ": " + std::strerror(errno);
    return false;
  }
  fd_ = files::OpenForAppend(path_);
  if (fd_ < 0) {
    *error = "cannot open " + path_ + ": " + std::strerror(errno);
    return false;
  }
  written_ = rewritten.size();
  return true;
}

bool AcceptedJournal::Append(const std::string& record) {
  if (!files::WriteAll(fd_, record)) return false;
  written_ += record.size();
  return true;
}

uint64_t AcceptedJournal::Accept(const std::vector<std::string>& names, const XRZData& data, std::string* error) {
  if (fd_ < 0 || names.empty()) return 0;
  RenderedChange change;
  change.reserve(data.length());
  for (CORBA::ULong i = 0; i < data.length(); ++i) change.emplace_back(data[i].in());
  const uint64_t seq = next_++;
  if (!Append(AcceptRecord(seq, names, change))) {
    if (!failed_) *error = "what was accepted cannot be written to " + path_ + ": " + std::strerror(errno);
    failed_ = true;
    return 0;
  }
  failed_ = false;
  remaining_[seq] = names;
  return seq;
}

void AcceptedJournal::Finish(const std::string& name, uint64_t seq) {
  if (fd_ < 0 || seq == 0) return;
  const auto it = remaining_.find(seq);
  if (it == remaining_.end()) return;
  auto& names = it->second;
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return;
  names.erase(found);
  if (names.empty()) remaining_.erase(it);
  if (remaining_.empty()) {
    // Nothing outstanding: the file starts again empty.
    if (files::TruncateFile(fd_, 0)) {
      written_ = 0;
      return;
    }
  }
  std::string record = "D";
  PutField(&record, std::to_string(seq));
  PutField(&record, name);
  record += '\n';
  Append(record);
  if (written_ > kCompactAt) {
    std::string ignored;
    Compact(&ignored);
  }
}

bool AcceptedJournal::Compact(std::string* error) {
  if (fd_ >= 0) files::CloseFile(fd_);
  fd_ = -1;
  std::map<std::string, std::vector<Outstanding>> ignored;
  return Open(&ignored, error);
}

}  // namespace nim::pastrel
