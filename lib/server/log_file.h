#pragma once
// A log file that keeps itself under a size cap by dropping its oldest part.

#include <cstdint>
#include <cstdio>
#include <string>

namespace nim::server {

// Not thread-safe: ServerLog serialises every call.
class LogFile {
 public:
  // Bounds the values (a percentage from 0 to 9 or above 100 becomes 10, a
  // cap above 10000 KB becomes 10000, a cap of 0 or below means none),
  // opens the file for appending and writes the banner line. A file that
  // cannot be opened leaves the log without a file.
  LogFile(std::string file_name, int cap_kb, int percent);
  virtual ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Appends the line and a line end. At the cap, the oldest `percent` of
  // the file is dropped first, cut at a line boundary.
  void Write(const std::string& line);
  // Pushes written lines to the operating system.
  void Flush();

  bool is_open() const { return stream_ != nullptr; }
  int cap_kb() const { return cap_kb_; }
  int percent() const { return percent_; }
  const std::string& file_name() const { return file_name_; }

 private:
  bool Trim();
  bool RewriteWithTail(std::uint64_t size);
  void OpenForAppend();

  int cap_kb_;
  int percent_;
  std::string file_name_;
  std::FILE* stream_ = nullptr;
  // Bytes in the file, kept in memory so that the cap check needs no
  // file-system call per line.
  std::uint64_t size_ = 0;
};

}  // namespace nim::server
