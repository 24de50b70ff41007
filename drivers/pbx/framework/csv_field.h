#pragma once
// The field reader of comma-separated configuration entries.

#include <cstddef>
#include <string>

namespace nim::dsdriver {

// Reads one field at `text` into `target` and answers the text after the
// field's comma, or null when the field is malformed. Leading blanks are
// skipped. A field that begins with a double quote runs to the closing
// quote (two double quotes stand for one) and may be followed only by
// blanks before its comma; any other field runs to the next comma. The
// comma must be there. At most size-1 characters are kept: a longer
// unquoted field is cut, a longer quoted one is refused, since its quotes
// promised the whole value.
const char* ParseCsvField(const char* text, std::string& target, size_t size);

}  // namespace nim::dsdriver
