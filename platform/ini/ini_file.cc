#include "ini/ini_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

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

std::atomic<long long> g_lock_bound_ms{5000};

// Writers of one file take turns under an exclusive lock on a file of their
// own beside it, "<file>.lock": the file itself cannot carry the lock, as
// every write replaces it, and its folder is not ours to lock (a run, or an
// operator's tool, may hold a lock on the folder for a purpose of its own).
// The lock file is removed by its holder before it lets go; a writer that
// took the lock of a file removed meanwhile tries again, so two writers
// never hold locks on two different files of the same name. A writer waits
// for the lock only as long as the bound: a hung writer keeps the others
// from writing, never from answering.
class WriterLock {
 public:
  explicit WriterLock(const std::string& target) : path_(target + ".lock") {}
  ~WriterLock() {
    if (fd_ < 0) return;
    unlink(path_.c_str());
    close(fd_);
  }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

  bool Take(std::string* error) {
    const auto bound = std::chrono::milliseconds(g_lock_bound_ms.load());
    const auto deadline = std::chrono::steady_clock::now() + bound;
    auto pause = std::chrono::milliseconds(2);
    for (;;) {
      int fd;
      do {
        fd = open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
      } while (fd < 0 && errno == EINTR);
      if (fd < 0) {
        *error = "cannot open " + path_ + ": " + std::strerror(errno);
        return false;
      }
      int rc;
      do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
      } while (rc != 0 && errno == EINTR);
      if (rc == 0) {
        struct stat held {}, named {};
        if (fstat(fd, &held) == 0 && stat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
            held.st_ino == named.st_ino) {
          fd_ = fd;
          return true;
        }
        // Its holder removed it as we opened it: the next one.
        close(fd);
        continue;
      }
      const int failure = errno;
      close(fd);
      if (failure != EWOULDBLOCK) {
        *error = "cannot lock " + path_ + ": " + std::strerror(failure);
        return false;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) {
        *error = "cannot write " + target() + ": another writer has held " + path_ + " for " +
                 std::to_string(bound.count()) + " ms";
        return false;
      }
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
  }

 private:
  std::string target() const { return path_.substr(0, path_.size() - 5); }

  std::string path_;
  int fd_ = -1;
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
    const int failure = errno;
    unlink(temp.c_str());
    errno = failure;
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
  return UpdateDocument(path, edit, nullptr, access);
}

bool UpdateDocument(const std::string& path, const std::function<bool(IniDocument&)>& edit, std::string* error,
                    FileAccess access) {
  std::string reason;
  if (error == nullptr) error = &reason;
  error->clear();
  if (path.empty()) {
    *error = "no file named";
    return false;
  }
  const std::string target = ResolveTarget(path);
  WriterLock lock(target);
  if (!lock.Take(error)) return false;
  IniDocument doc;
  if (LoadDocument(target, &doc) == ReadStatus::kError) {
    *error = "cannot read " + target + ": " + std::strerror(errno);
    return false;
  }
  if (!edit(doc)) return false;
  if (!ReplaceFile(target, doc.Serialize(), access)) {
    *error = "cannot write " + target + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

void SetWriteLockBound(std::chrono::milliseconds bound) { g_lock_bound_ms = bound.count(); }

std::chrono::milliseconds WriteLockBound() { return std::chrono::milliseconds(g_lock_bound_ms.load()); }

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
