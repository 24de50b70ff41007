#include "config_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace nim::pennick {

ReadResult ReadConfigurationLines(const std::string& path, std::vector<std::string>* lines) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return {ReadStatus::kOpenFailed, std::strerror(errno)};
  ReadResult result;
  std::string line;
  bool pending = false;  // characters of a line not yet ended
  int error = 0;
  for (;;) {
    errno = 0;
    const int c = std::getc(file);
    if (c == EOF) {
      error = errno;
      break;
    }
    if (c == '\n') {
      // A text file written on Windows ends its lines with CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines->push_back(std::move(line));
      line.clear();
      pending = false;
      continue;
    }
    line += static_cast<char>(c);
    pending = true;
  }
  if (std::ferror(file)) {
    result = {ReadStatus::kReadFailed, std::strerror(error != 0 ? error : EIO)};
  } else if (pending) {
    lines->push_back(std::move(line));
  }
  std::fclose(file);
  return result;
}

}  // namespace nim::pennick
