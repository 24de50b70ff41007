/*
 * Gives a conversion a new file to write in the folder of its target and puts it in the target's
 * place at the end. Open sets both the stream and the temporary name, Commit flushes, syncs,
 * closes and renames, and Abandon undoes whatever is still pending. An empty temporary name means
 * there is nothing to remove, so Abandon can run repeatedly and from the destructor.
 */
#include "messaging/conversion_target.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

#include "files/file_descriptor.h"
#include "process/thread_id.h"

namespace nim::fennor {

namespace {

// Keeps the slash: "a/b.wav" gives "a/", while "b.wav" gives an empty string and so a name in the
// current directory. Staying in the target's folder matters because a rename cannot cross file
// systems.
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

bool SameFile(const char* first, const char* second) {
  if (first == nullptr || second == nullptr) return false;
  std::error_code error;
  // Same device and inode; false (with an error) when either is missing.
  return std::filesystem::equivalent(first, second, error) && !error;
}

std::FILE* ConversionTarget::Open() {
  Abandon();
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  const std::string prefix = Folder(target_) + ".fennor-" + std::to_string(process::CurrentProcessId()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = prefix + std::to_string(counter++) + "-" + std::to_string(seed() % 1000000);
    const int fd = files::CreateNewFile(name);
    if (fd < 0) {
      // A name already taken moves on to the next counter value; other errors would recur, so they
      // end the attempt.
      if (errno == EEXIST) continue;
      return nullptr;
    }
    // A target that exists keeps its permissions.
    std::error_code error;
    const std::filesystem::file_status existing = std::filesystem::status(target_, error);
    if (!error && std::filesystem::is_regular_file(existing)) {
      std::filesystem::permissions(name, existing.permissions(), error);
    }
    file_ = ::fdopen(fd, "w+b");
    if (file_ == nullptr) {
      files::CloseFile(fd);
      files::RemoveFile(name);
      return nullptr;
    }
    temporary_ = name;
    return file_;
  }
  return nullptr;
}

bool ConversionTarget::Commit() {
  if (file_ == nullptr) return false;
  // The stream's buffer must reach the system before the sync, or the sync would miss the last
  // bytes.
  bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0 && files::SyncFileData(::fileno(file_));
  if (std::fclose(file_) != 0) ok = false;
  // Cleared before the rename is tried, so that Abandon does not close the stream a second time.
  file_ = nullptr;
  if (ok && files::RenameFile(temporary_, target_)) {
    temporary_.clear();
    return true;
  }
  Abandon();
  return false;
}

void ConversionTarget::Abandon() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
  if (!temporary_.empty()) files::RemoveFile(temporary_);
  temporary_.clear();
}

}  // namespace nim::fennor
