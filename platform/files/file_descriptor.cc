/*
 * Wraps the POSIX calls on descriptors and builds whole-file operations from them. Descriptors are
 * opened close-on-exec here, apart from the one mkstemp makes and closes at once. The write and
 * read loops turn partial transfers into all or nothing for the caller. ReplaceFileContents joins
 * the pieces: it writes a new file beside the old one, flushes it, and only then renames it into
 * place.
 */
#include "files/file_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace nim::files {

int OpenForWriting(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
}

int OpenForWritingUnderMask(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
}

// O_EXCL makes the existence check and the creation one step, so of two processes creating the
// same name only one succeeds.
int CreateNewFile(const std::string& path, unsigned mode) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
}

std::string MakeTemporaryFile(const std::string& prefix) {
  std::string pattern = prefix + "XXXXXX";
  // mkstemp overwrites the six X characters in place, so pattern holds the real name afterwards.
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::string();
  ::close(fd);
  return pattern;
}

std::string TemporaryFolder() {
  std::error_code error;
  std::string folder = std::filesystem::temp_directory_path(error).string();
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return error || folder.empty() ? std::string("/tmp") : folder;
}

int OpenForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

int OpenForAppend(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC); }

bool TruncateFile(int fd, long long length) { return ::ftruncate(fd, static_cast<off_t>(length)) == 0; }

int OpenOrCreateForAppend(const std::string& path, unsigned mode) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
}

bool WriteAll(int fd, const std::string& bytes) { return WriteAll(fd, bytes.data(), bytes.size()); }

// Advances by what each write took: if 4096 of 10000 bytes go out, the next call starts at 4096
// with 5904 left. A zero length succeeds without a call.
bool WriteAll(int fd, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAllAt(int fd, long long offset, const void* data, std::size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    const ssize_t n = ::pwrite(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadAllAt(int fd, long long offset, void* data, std::size_t length) {
  char* p = static_cast<char*>(data);
  while (length > 0) {
    const ssize_t n = ::pread(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the end of the file, so a range that runs past it fails. Bytes read before that
    // are already in the caller's buffer.
    if (n <= 0) return false;
    p += n;
    offset += n;
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool SyncFile(int fd) { return ::fsync(fd) == 0; }

bool SyncFileData(int fd) { return ::fdatasync(fd) == 0; }

bool SyncFolder(const std::string& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool synced = ::fsync(dir) == 0;
  // close may change errno, so the outcome of the flush is kept across it.
  const int failure = errno;
  ::close(dir);
  errno = failure;
  return synced;
}

void CloseFile(int fd) {
  if (fd >= 0) ::close(fd);
}

bool CloseFileChecked(int fd) { return fd >= 0 && ::close(fd) == 0; }

bool RenameFile(const std::string& from, const std::string& to) { return std::rename(from.c_str(), to.c_str()) == 0; }

void RemoveFile(const std::string& path) { ::unlink(path.c_str()); }

namespace {

// Shared by all threads of the process; each attempt takes a new number.
std::atomic<unsigned> g_asideCounter{0};

// "/a/b" gives "/a", "/b" gives "/" and a bare "b" gives ".".
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

bool ReplaceFileContents(const std::string& path, const std::string& bytes, unsigned mode) {
  std::string target = path;
  struct stat st {};
  // rename replaces a link itself, not the file it points to, so the link is resolved first and
  // the new file is made beside the real one. That also keeps both names in the same folder, as
  // rename cannot cross file systems.
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) target = resolved;
  }
  // Fills st again, now for the target; its mode is needed below for the permissions.
  const bool existed = ::stat(target.c_str(), &st) == 0;
  if (existed && !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return false;
  }
  std::string aside;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // Process 812 might use "conf.new.812.0" for "conf". If that name is taken, O_EXCL fails with
    // EEXIST and the next round tries a new number.
    aside = target + ".new." + std::to_string(::getpid()) + "." + std::to_string(g_asideCounter++);
    // Owner only until the bytes are in: the old file's readers see nothing early.
    fd = ::open(aside.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, existed ? 0600 : mode);
    if (fd < 0 && errno != EEXIST && errno != EINTR) return false;
  }
  if (fd < 0) return false;
  // The steps stop at the first failure, so errno still belongs to it. The mask drops the file
  // type and keeps the permission and special bits: 0100644 becomes 0644.
  bool ok = WriteAll(fd, bytes) && (!existed || ::fchmod(fd, st.st_mode & 07777) == 0) && SyncFile(fd);
  int failure = ok ? 0 : errno;
  // The close comes first in the condition so that it runs even after a failure; its own error
  // counts only when nothing failed before.
  if (!CloseFileChecked(fd) && ok) {
    ok = false;
    failure = errno;
  }
  if (ok && !RenameFile(aside, target)) {
    ok = false;
    failure = errno;
  }
  if (!ok) {
    ::unlink(aside.c_str());
    errno = failure;
    return false;
  }
  SyncFolder(FolderOf(target));
  return true;
}

}  // namespace nim::files
