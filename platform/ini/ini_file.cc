#include "ini/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace nim::ini {
namespace {

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Writes go to the target of a symbolic link, so that the link survives.
std::string ResolveTarget(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// An exclusive lock on the folder: the file itself cannot carry it, as every
// write replaces it with a new one.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder) : fd_(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (fd_.get() < 0) return;
    int rc;
    do {
      rc = flock(fd_.get(), LOCK_EX);
    } while (rc != 0 && errno == EINTR);
    locked_ = rc == 0;
  }
  ~FolderLock() {
    if (locked_) flock(fd_.get(), LOCK_UN);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  bool locked() const { return locked_; }

 private:
  FdCloser fd_;
  bool locked_ = false;
};

ReadStatus ReadWhole(const std::string& path, std::string* text) {
  text->clear();
  int fd;
  do {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return (errno == ENOENT || errno == ENOTDIR) ? ReadStatus::kMissing : ReadStatus::kError;
  FdCloser closer(fd);
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::kError;
    }
    if (n == 0) return ReadStatus::kOk;
    text->append(buffer, static_cast<size_t>(n));
  }
}

bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::atomic<unsigned> g_temp_counter{0};

// Writes the text beside the file, makes it durable and renames it over the
// file, so that a crash leaves either the old or the new file whole.
bool ReplaceFile(const std::string& path, const std::string& text, FileAccess access) {
  struct stat old_st {};
  const bool existed = stat(path.c_str(), &old_st) == 0;
  const bool ownerOnly = access == FileAccess::kOwnerOnly;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(g_temp_counter++);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0666);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return false;
  }
  if (fd < 0) return false;
  bool ok;
  {
    FdCloser closer(fd);
    const bool permitted = ownerOnly ? fchmod(fd, 0600) == 0 : !existed || fchmod(fd, old_st.st_mode & 07777) == 0;
    ok = WriteAll(fd, text) && permitted && fsync(fd) == 0;
  }
  ok = ok && rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  // The rename itself becomes durable with the folder.
  const int dir = open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace

ReadStatus LoadDocument(const std::string& path, IniDocument* doc) {
  std::string text;
  const ReadStatus status = path.empty() ? ReadStatus::kMissing : ReadWhole(path, &text);
  *doc = status == ReadStatus::kOk ? IniDocument::Parse(text) : IniDocument();
  return status;
}

bool UpdateDocument(const std::string& path, const std::function<bool(IniDocument&)>& edit, FileAccess access) {
  if (path.empty()) return false;
  const std::string target = ResolveTarget(path);
  FolderLock lock(FolderOf(target));
  if (!lock.locked()) return false;
  IniDocument doc;
  if (LoadDocument(target, &doc) == ReadStatus::kError) return false;
  if (!edit(doc)) return false;
  return ReplaceFile(target, doc.Serialize(), access);
}

bool DeleteEntry(const std::string& path, const std::string& section, const std::string& key) {
  struct stat st {};
  if (path.empty() || (stat(path.c_str(), &st) != 0 && errno == ENOENT)) return true;
  bool read = false;
  bool changed = false;
  const bool ok = UpdateDocument(path, [&](IniDocument& doc) {
    read = true;
    changed = key.empty() ? doc.DeleteSection(section) : doc.DeleteKey(section, key);
    return changed;
  });
  // Nothing to remove is success; a file that could not be read is not.
  return ok || (read && !changed);
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  if (!a.empty() && !b.empty() && stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  return a == b;
}

}  // namespace nim::ini
