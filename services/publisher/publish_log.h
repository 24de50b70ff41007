#pragma once
// Pastrel's messages on the standard error stream. Delivery runs on many
// threads: each message is written whole, with one write, so that lines of
// different threads never interleave.

#include <string>

namespace nim::pastrel {

// Writes the text and a line end in one write.
void WriteLine(const std::string& text);
// Writes the text as it is (it ends with its own line end) in one write.
void WriteText(const std::string& text);

}  // namespace nim::pastrel
