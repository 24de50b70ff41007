#include "messaging/conversion_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <random>

#include "files/file_descriptor.h"

namespace nim::fennor {

namespace {

std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

bool SameFile(const char* first, const char* second) {
  struct stat a {}, b {};
  if (first == nullptr || second == nullptr) return false;
  if (::stat(first, &a) != 0 || ::stat(second, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::FILE* ConversionTarget::Open() {
  Abandon();
  static std::atomic<unsigned> counter{0};
  std::random_device seed;
  const std::string prefix = Folder(target_) + ".fennor-" + std::to_string(::getpid()) + "-";
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = prefix + std::to_string(counter++) + "-" + std::to_string(seed() % 1000000);
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return nullptr;
    }
    // A target that exists keeps its permissions.
    struct stat existing {};
    if (::stat(target_.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
      (void)::fchmod(fd, existing.st_mode & 07777);
    }
    file_ = ::fdopen(fd, "w+b");
    if (file_ == nullptr) {
      ::close(fd);
      ::unlink(name.c_str());
      return nullptr;
    }
    temporary_ = name;
    return file_;
  }
  return nullptr;
}

bool ConversionTarget::Commit() {
  if (file_ == nullptr) return false;
  bool ok = std::fflush(file_) == 0 && std::ferror(file_) == 0 && files::SyncFileData(::fileno(file_));
  if (std::fclose(file_) != 0) ok = false;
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
  if (!temporary_.empty()) ::unlink(temporary_.c_str());
  temporary_.clear();
}

}  // namespace nim::fennor
