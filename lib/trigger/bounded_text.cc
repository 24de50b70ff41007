/*
 * Measures text entering or leaving a fixed field with strnlen, so no read goes past kTextField
 * bytes.
 */
#include "trigger/bounded_text.h"

#include <cstring>

#include "trigger/exceptions.h"

namespace nim::trigger {

namespace kwep_detail {

void copyBoundedText(char (&dst)[kTextField], const char* src, int line) {
  if (src == nullptr) {
    dst[0] = '\0';
    return;
  }
  const std::size_t len = strnlen(src, kTextField);
  if (len >= kTextField) throw MemoryException(kwep_source::kObjects, line);
  // With 255 characters this copies 256 bytes, terminator included, which exactly fills dst.
  std::memcpy(dst, src, len + 1);
}

std::string_view boundedView(const char (&field)[kTextField]) {
  const std::size_t len = strnlen(field, kTextField);
  if (len == kTextField) throw MemoryException(kwep_source::kObjects, __LINE__);
  // The view points into the field and must not outlive it.
  return std::string_view(field, len);
}

}  // namespace kwep_detail

}  // namespace nim::trigger
