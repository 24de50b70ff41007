#include "publisher/publish_log.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace nim::pastrel {

void WriteText(const std::string& text) {
  // What the stream may still hold goes first, so that the order of the
  // process's messages is kept.
  std::cerr.flush();
  const char* at = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t written = ::write(STDERR_FILENO, at, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    at += written;
    left -= static_cast<size_t>(written);
  }
}

void WriteLine(const std::string& text) { WriteText(text + "\n"); }

}  // namespace nim::pastrel
