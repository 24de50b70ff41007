/*
 * Reads a whole file into a string, checking its type on the open descriptor rather than on the
 * path, so that the file examined is the one read.
 */
#include "files/regular_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace nim::files {

namespace {

bool Fail(std::string* error, const std::string& reason) {
  if (error != nullptr) *error = reason;
  return false;
}

// Closes the file on every return path; a negative number from a failed open is left alone. Copies
// are deleted because two owners would close the same number twice.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool ReadRegularFile(const std::string& path, std::string* content, std::string* error) {
  // Opened without blocking, so that a FIFO with no writer does not hold
  // the open; it is then refused by its type.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(error, "cannot examine " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Fail(error, path + " is not a regular file");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // Gathered apart from *content, so that a read failing half way leaves the caller's string as it
  // was.
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A signal that arrives before any byte was read is no failure of the file, so the read is
      // tried again.
      if (errno == EINTR) continue;
      return Fail(error, "cannot read " + path + ": " + std::strerror(errno));
    }
    text.append(buffer, static_cast<size_t>(got));
  }
  *content = std::move(text);
  return true;
}

}  // namespace nim::files
