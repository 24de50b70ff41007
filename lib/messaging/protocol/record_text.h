#pragma once
// A one-line rendering of any record from its descriptors, for journals:
// "<type> field=value field=value ...", nested fields with dotted names and
// array elements with their index.
#include <string>

#include "messaging/protocol/record_descriptors.h"

namespace nim::vomax {

// Numbers in decimal; texts up to their terminator in double quotes, with
// anything but printable ASCII (and the quote and backslash) as \xHH;
// opaque bytes in hexadecimal.
std::string RenderRecord(const RecordDescriptor& record, const void* value);

}  // namespace nim::vomax
