#pragma once
// Rendering into memory: a stream opened on a growing buffer, read back as
// one text once closed.
#include <cstdio>
#include <cstdlib>
#include <string>

namespace nim::dravik {

class MemoryTrace {
 public:
  MemoryTrace() : file_(open_memstream(&buffer_, &size_)) {}
  ~MemoryTrace() {
    if (file_ != nullptr) std::fclose(file_);
    std::free(buffer_);
  }
  MemoryTrace(const MemoryTrace&) = delete;
  MemoryTrace& operator=(const MemoryTrace&) = delete;

  std::FILE* file() { return file_; }
  // Everything written so far.
  std::string Text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

// Joins lines given as (spaces, text) into the trace's text.
struct Line {
  int spaces;
  const char* text;
};
inline std::string Lines(std::initializer_list<Line> lines) {
  std::string out;
  for (const Line& line : lines) out += std::string(line.spaces, ' ') + line.text + "\n";
  return out;
}

}  // namespace nim::dravik
