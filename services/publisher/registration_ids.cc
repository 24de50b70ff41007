/*
 * Hands out rising registration ids backed by a file that records an upper bound, not the last id
 * given. Load starts both counters at that bound, so a restart skips what was left of the earlier
 * block. Next raises the bound on disk before it gives out an id above it. No lock is taken here,
 * so callers must not run these calls at the same time.
 */
#include "publisher/registration_ids.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>


#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "layout/layout.h"

namespace nim::pastrel {

namespace {

constexpr char kKey[] = "reserved=";

}  // namespace

std::string RegistrationIds::Folder() {
  const char* chosen = std::getenv("NIMBREL_PASTREL_DATA");
  const std::string folder = chosen != nullptr && chosen[0] != '\0' ? chosen : nim::layout::DataFolder();
  return folder.empty() ? std::string(".") : folder;
}

bool RegistrationIds::Load(std::string* error) {
  last_ = 0;
  reserved_ = 0;
  if (path_.empty()) return true;
  std::error_code status_error;
  // Just a missing file counts as a fresh start; a path whose status fails otherwise goes on to
  // the read.
  if (std::filesystem::status(path_, status_error).type() == std::filesystem::file_type::not_found) return true;
  std::string text;
  std::string read_error;
  if (!files::ReadRegularFile(path_, &text, &read_error)) {
    *error = "the registration ids in " + path_ + " cannot be read: " + read_error;
    return false;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  const size_t key = std::strlen(kKey);
  char* end = nullptr;
  errno = 0;
  const long long value = text.compare(0, key, kKey) == 0 ? std::strtoll(text.c_str() + key, &end, 10) : -1;
  // A missing prefix leaves end null, "reserved=12x" leaves it at the x, and a bare "reserved="
  // parses as 0, which the size test catches.
  if (end == nullptr || *end != '\0' || errno != 0 || value < 0 || text.size() == key) {
    *error = "the registration ids in " + path_ + " are not a reservation (\"" + kKey + "N\")";
    return false;
  }
  last_ = value;
  reserved_ = value;
  return true;
}

bool RegistrationIds::Next(int32_t* id, std::string* error) {
  const int64_t next = last_ + 1;
  if (next > std::numeric_limits<int32_t>::max()) {
    *error = "every registration id has been handed out";
    return false;
  }
  if (!path_.empty() && next > reserved_) {
    // Id 1 reserves up to 1000, ids 2 to 1000 write nothing, and 1001 reserves up to 2000.
    const int64_t reserve = std::min<int64_t>(next + kBlock - 1, std::numeric_limits<int32_t>::max());
    if (!files::ReplaceFileContents(path_, kKey + std::to_string(reserve) + "\n", 0644)) {
      *error = "the registration ids cannot be kept in " + path_ + ": " + std::strerror(errno);
      return false;
    }
    reserved_ = reserve;
  }
  // Advanced after the write, so a failed call uses up no id.
  last_ = next;
  *id = static_cast<int32_t>(next);
  return true;
}

}  // namespace nim::pastrel
