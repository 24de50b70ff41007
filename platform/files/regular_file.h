#pragma once
// Reads the configuration files of the engine (Lexer.cfg, map files). Only a
// regular file is read: a FIFO or a device in their place would block the
// reader, and with it the engine's Init or its pump, for ever.

#include <string>

namespace nim::files {

// The whole content of the file at `path`; false and a reason when it cannot
// be opened, is not a regular file or cannot be read.
bool ReadRegularFile(const std::string& path, std::string* content, std::string* error);

}  // namespace nim::files
