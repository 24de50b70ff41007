/*
 * Answers simple questions through stat and readdir; a failed call gives false, zero or an empty
 * list, without the reason.
 */
#include "files/file_system.h"

#include <dirent.h>
#include <sys/stat.h>

namespace nim::files {

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

std::uint64_t OpenFileSize(std::FILE* stream) {
  struct stat st {};
  // The size is the one the system knows, so bytes still waiting in the stream's buffer are not
  // counted.
  if (stream == nullptr || ::fstat(fileno(stream), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> entries;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return entries;
  while (const dirent* entry = ::readdir(dir)) entries.emplace_back(entry->d_name);
  ::closedir(dir);
  return entries;
}

}  // namespace nim::files
