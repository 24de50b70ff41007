#include "server/log_file.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "files/file_system.h"

namespace nim::server {
namespace {

constexpr int kMaxCapKb = 10000;
constexpr int kDefaultPercent = 10;
constexpr const char* kBanner =
    "************************** Logging initialized **************************";

std::uint64_t SizeOf(std::FILE* stream) { return nim::files::OpenFileSize(stream); }

// Reads the file from `offset` to its end; false when it cannot be read.
bool ReadFrom(const std::string& path, std::uint64_t offset, std::uint64_t size,
              std::vector<char>& out) {
  std::FILE* in = std::fopen(path.c_str(), "rbe");
  if (in == nullptr) return false;
  bool ok = fseeko(in, static_cast<off_t>(offset), SEEK_SET) == 0;
  out.resize(static_cast<size_t>(size - offset));
  if (ok && !out.empty()) ok = std::fread(out.data(), 1, out.size(), in) == out.size();
  std::fclose(in);
  return ok;
}

}  // namespace

LogFile::LogFile(std::string file_name, int cap_kb, int percent)
    : cap_kb_(cap_kb), percent_(percent), file_name_(std::move(file_name)) {
  if (percent_ < kDefaultPercent || percent_ > 100) percent_ = kDefaultPercent;
  if (cap_kb_ > kMaxCapKb) cap_kb_ = kMaxCapKb;
  if (cap_kb_ <= 0) cap_kb_ = -1;
  OpenForAppend();
  if (stream_ == nullptr) return;
  std::fputs(kBanner, stream_);
  std::fputc('\n', stream_);
  std::fflush(stream_);
  size_ = SizeOf(stream_);
}

LogFile::~LogFile() {
  if (stream_ != nullptr) std::fclose(stream_);
}

void LogFile::OpenForAppend() {
  stream_ = file_name_.empty() ? nullptr : std::fopen(file_name_.c_str(), "ae");
}

void LogFile::Flush() {
  if (stream_ != nullptr) std::fflush(stream_);
}

void LogFile::Write(const std::string& line) {
  if (stream_ == nullptr) return;
  if (cap_kb_ > 0 && size_ / 1024 >= static_cast<std::uint64_t>(cap_kb_) && !Trim()) {
    // The cap stays off for good: a file we cannot rewrite would otherwise
    // be re-read at every line. The line itself is still kept.
    cap_kb_ = -1;
  }
  if (stream_ == nullptr) return;
  // A line the disk refuses is lost to the file only: the console has
  // already shown it, and there is nowhere else to report the failure.
  if (std::fwrite(line.data(), 1, line.size(), stream_) != line.size() ||
      std::fputc('\n', stream_) == EOF) {
    return;
  }
  size_ += line.size() + 1;
}

bool LogFile::Trim() {
  std::fflush(stream_);
  const std::uint64_t size = SizeOf(stream_);
  std::fclose(stream_);
  stream_ = nullptr;
  const bool ok = RewriteWithTail(size);
  OpenForAppend();
  if (ok) size_ = SizeOf(stream_);
  return ok && stream_ != nullptr;
}

// Keeps the newest part of the file, from the first line that starts at or
// after the cut, and replaces the file in one rename so that a failure
// part-way leaves the old file whole.
bool LogFile::RewriteWithTail(std::uint64_t size) {
  const std::uint64_t drop = size * static_cast<std::uint64_t>(percent_) / 100;
  std::vector<char> tail;
  // One byte before the cut tells whether the cut falls on a line start.
  const std::uint64_t from = drop > 0 ? drop - 1 : 0;
  if (!ReadFrom(file_name_, from, size, tail)) return false;
  size_t keep_from = 0;
  if (drop > 0) {
    size_t i = 0;
    while (i < tail.size() && tail[i] != '\n') ++i;
    keep_from = i < tail.size() ? i + 1 : tail.size();
  }
  const std::string temp = file_name_ + ".trim";
  std::FILE* out = std::fopen(temp.c_str(), "wbe");
  if (out == nullptr) return false;
  const size_t kept = tail.size() - keep_from;
  bool ok = kept == 0 || std::fwrite(tail.data() + keep_from, 1, kept, out) == kept;
  ok = std::fflush(out) == 0 && ok;
  ok = std::fclose(out) == 0 && ok;
  if (ok) ok = std::rename(temp.c_str(), file_name_.c_str()) == 0;
  if (!ok) std::remove(temp.c_str());
  return ok;
}

}  // namespace nim::server
