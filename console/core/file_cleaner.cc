/*
 * Deletes one named file, or the regular files of one folder that match a wildcard pattern, and
 * adds a line on each to the caller's report. DeleteFiles collects and sorts the names, then
 * passes each to DeleteAt, which words the error code from RemoveFile. Subfolders are not entered.
 */
#include "file_cleaner.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace nim::varnel {
namespace fs = std::filesystem;

bool WildcardMatch(const std::string& pattern, const std::string& name) {
  // Iterative match with one back-track point for the last "*".
  size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  auto same = [](char a, char b) {
    // The casts matter: tolower is undefined for a negative char other than EOF.
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  };
  while (n < name.size()) {
    // A "*" in the pattern is kept out of the literal comparison, or a "*" in the name would use
    // it up as one character.
    if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && same(pattern[p], name[n])))) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      // Lets the last "*" take one more character and retries. With "a*c" and "abcc", the "*"
      // first takes nothing, then "b", then "bc", after which the final "c" matches.
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

int CFileCleaner::RemoveFile(const std::string& path) {
  std::error_code ec;
  if (fs::remove(path, ec)) return 0;
  // remove() answers false without an error when nothing was there.
  return ec ? ec.value() : ENOENT;
}

int CFileCleaner::DeleteAt(const std::string& path, const std::string& shownName, std::string& report) {
  const int error = RemoveFile(path);
  report += shownName;
  switch (error) {
    case 0: report += " :deleted successfully\n"; return 1;
    case ENOENT: report += " :Could not delete. File does not exist\n"; break;
    case EACCES:
    case EPERM:
    case EBUSY:
    case EROFS: report += " :Could not delete. File is locked, access is denied\n"; break;
    default: report += " :Could not delete, Unknown error\n"; break;
  }
  return 0;
}

int CFileCleaner::DeleteFile(const std::string& fileName, std::string& report) {
  return DeleteAt(fileName, fileName, report);
}

int CFileCleaner::DeleteFiles(std::string pattern, std::string& report, std::string folder) {
  std::error_code ec;
  // The pattern may carry a folder part of its own; without a folder it is
  // resolved against the current folder.
  const fs::path search = folder.empty() ? fs::absolute(fs::path(pattern), ec) : fs::path(folder) / pattern;
  const std::string searchFolder = search.parent_path().string();
  pattern = search.filename().string();
  if (!fs::is_directory(searchFolder.empty() ? "/" : searchFolder, ec)) {
    // Both early exits replace the report, while deletions append to it.
    report = "Unable to locate the directory: " + (folder.empty() ? searchFolder : folder);
    return 0;
  }
  // The matches are listed first, so that deleting never disturbs the walk.
  std::vector<std::string> names;
  for (fs::directory_iterator it(searchFolder.empty() ? "/" : searchFolder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeError;
    if (!it->is_regular_file(typeError)) continue;
    const std::string name = it->path().filename().string();
    if (WildcardMatch(pattern, name)) names.push_back(name);
  }
  if (names.empty()) {
    report = "No files found matching criteria specified";
    return 0;
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) DeleteAt((search.parent_path() / name).string(), name, report);
  // 1 says that files matched, not that each was deleted; the report tells that.
  return 1;
}

}  // namespace nim::varnel
