#pragma once
// Questions about files and folders that the standard streams do not answer.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace nim::files {

// True when the path names a regular file (after following links).
bool IsRegularFile(const std::string& path);

// True when something of any kind is at the path (after following links).
bool PathExists(const std::string& path);

// The size of the file an open stream writes to; 0 when it cannot be read.
std::uint64_t OpenFileSize(std::FILE* stream);

// The names in a folder, "." and ".." included, in the order the system
// gives them; empty when the folder cannot be read.
std::vector<std::string> FolderEntries(const std::string& folder);

}  // namespace nim::files
