#include "publisher/publish_log.h"

#include <iostream>

#include "files/file_descriptor.h"

namespace nim::pastrel {

void WriteText(const std::string& text) {
  // What the stream may still hold goes first, so that the order of the
  // process's messages is kept.
  std::cerr.flush();
  constexpr int kStandardError = 2;
  files::WriteAll(kStandardError, text);
}

void WriteLine(const std::string& text) { WriteText(text + "\n"); }

}  // namespace nim::pastrel
