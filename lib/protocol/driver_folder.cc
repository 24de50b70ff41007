/*
 * Resolves a configured driver name to a file on disk. FindDriverFile splits off the folder,
 * expands the rest into candidate file names, and tries them either in the folder given or in each
 * driver folder in turn. The first hit wins, with folder order outranking candidate order. An
 * empty result means that no regular file matched.
 */
#include "protocol/driver_folder.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "files/file_system.h"
#include "text/ascii_case.h"

namespace nim::protocol {
namespace {

bool EndsWithNoCase(const std::string& text, const std::string& tail) {
  // The size test comes first, since the unsigned subtraction would wrap for a text shorter than
  // the tail.
  return text.size() >= tail.size() && nim::text::IEquals(text.substr(text.size() - tail.size()), tail);
}

bool StartsWithNoCase(const std::string& text, const std::string& head) {
  return text.size() >= head.size() && nim::text::IEquals(text.substr(0, head.size()), head);
}

// A folder written for the original platform ("C:\x", "\\server\x") means
// nothing here; only such a name is sent to the driver folders.
bool IsForeignPath(const std::string& name) {
  if (name.find('\\') != std::string::npos) return true;
  return name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]));
}

// File names the base name may stand for, most literal first.
std::vector<std::string> CandidateNames(const std::string& base) {
  std::string stem = base;
  for (const char* suffix : {".dll", ".so"}) {
    if (EndsWithNoCase(stem, suffix)) {
      stem.resize(stem.size() - std::string(suffix).size());
      break;
    }
  }
  std::vector<std::string> names;
  if (stem.empty()) return names;
  // A stem of just "lib" is kept whole, as cutting it would leave an empty core and the candidate
  // ".so".
  const std::string core = StartsWithNoCase(stem, "lib") && stem.size() > 3 ? stem.substr(3) : stem;
  // "Trellum.dll" gives itself, "libTrellum.so" and "Trellum.so"; "libtrellum.so" gives itself,
  // "liblibtrellum.so" and "trellum.so". Repeats are dropped, keeping the earliest place.
  for (const std::string& name : {base, "lib" + stem + ".so", stem + ".so", "lib" + core + ".so", core + ".so"}) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> entries = nim::files::FolderEntries(folder);
  // Sorted, so that a folder with several case variants always gives the same one.
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string FindInFolder(const std::string& folder, const std::vector<std::string>& candidates) {
  const std::string prefix = folder.empty() ? std::string() : folder + "/";
  const std::vector<std::string> entries = FolderEntries(folder.empty() ? "." : folder);
  for (const std::string& candidate : candidates) {
    // The exact spelling beats its case variants, and these in turn beat the next candidate.
    if (nim::files::IsRegularFile(prefix + candidate)) return prefix + candidate;
    for (const std::string& entry : entries) {
      if (nim::text::IEquals(entry, candidate) && nim::files::IsRegularFile(prefix + entry)) return prefix + entry;
    }
  }
  return std::string();
}

}  // namespace

std::vector<std::string> DriverFolders() {
  std::vector<std::string> folders;
  if (const char* extra = std::getenv(kDriverPathVariable)) {
    std::string list = extra;
    size_t start = 0;
    // Empty parts are skipped: "/a::/b" gives "/a" and "/b". The last part ends at the list size,
    // which puts start one past it and stops the loop.
    while (start <= list.size()) {
      const size_t colon = std::min(list.find(':', start), list.size());
      if (colon > start) folders.push_back(list.substr(start, colon - start));
      start = colon + 1;
    }
  }
  const std::string own = ExecutableFolder();
  if (!own.empty()) folders.push_back(own);
  return folders;
}

std::string FindDriverFile(const std::string& configured) {
  if (configured.empty()) return std::string();
  const size_t cut = configured.find_last_of("/\\");
  const std::string base = cut == std::string::npos ? configured : configured.substr(cut + 1);
  const std::vector<std::string> candidates = CandidateNames(base);
  if (candidates.empty()) return std::string();
  if (cut != std::string::npos && !IsForeignPath(configured)) {
    // A file directly under the root keeps "/" as its folder; an empty folder would make
    // FindInFolder search the current directory.
    return FindInFolder(configured.substr(0, cut == 0 ? 1 : cut), candidates);
  }
  for (const std::string& folder : DriverFolders()) {
    std::string found = FindInFolder(folder, candidates);
    if (!found.empty()) return found;
  }
  return std::string();
}

}  // namespace nim::protocol
