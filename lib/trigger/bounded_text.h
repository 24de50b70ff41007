#pragma once
// Copying into the library's fixed text fields (256 bytes: at most 255
// characters and the terminator).

#include <cstddef>
#include <string_view>

namespace nim::trigger {

namespace kwep_detail {

inline constexpr std::size_t kTextField = 256;

// Copies src into dst; a null src gives the empty text. A text of 256
// characters or more raises MemoryException and leaves dst unchanged,
// because a cut user name, password or host would silently point elsewhere.
void copyBoundedText(char (&dst)[kTextField], const char* src, int line);

// The text of a field. A caller may have written a field directly; one
// without its terminator inside the field raises MemoryException rather than
// being read past its end.
std::string_view boundedView(const char (&field)[kTextField]);

}  // namespace kwep_detail

}  // namespace nim::trigger
