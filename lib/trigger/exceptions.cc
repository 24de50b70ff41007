/*
 * Writes each failure to stderr as one line with the members its type carries; print is virtual,
 * so a handler holding an Exception reference still gets the derived type's line.
 */
#include "trigger/exceptions.h"

#include <cstdio>

namespace nim::trigger {

void Exception::print() const { std::fprintf(stderr, "Exception: file=%s line=%d\n", file, line); }

void IOException::print() const {
  std::fprintf(stderr, "IOException(%d): %s file=%s line=%d\n", error, text.c_str(), file, line);
}

void TriggerDBException::print() const {
  std::fprintf(stderr, "TriggerDBException(%d): %s file=%s line=%d\n", code, text.c_str(), file,
               line);
}

void MemoryException::print() const {
  std::fprintf(stderr, "MemoryException:  file=%s line=%d\n", file, line);
}

}  // namespace nim::trigger
