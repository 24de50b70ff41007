/*
 * Carries messages one way between processes of one machine over Unix datagram sockets, where each
 * send arrives as one message. The reader binds a socket to a path and must do so before a writer
 * can connect. Writers then settle among themselves, by a lock on "<path>.writers", whether they
 * share the mailslot or one has it alone.
 */
#include "mailslot/mailslot.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <vector>

namespace nim::mailslot {

namespace {

// A path must leave room for the zero that the memset put at the end: where sun_path has 108
// bytes, 107 is the longest.
bool Address(const std::string& path, sockaddr_un* address) {
  std::memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address->sun_path) return false;
  std::memcpy(address->sun_path, path.data(), path.size());
  return true;
}

// Makes the parents only: "/a/b/slot" gives "/a" and "/a/b". Results are not looked at, since a
// folder often exists already and bind fails if one is lacking.
void MakeFolders(const std::string& path) {
  for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
    ::mkdir(path.substr(0, at).c_str(), 0700);
  }
}

}  // namespace

std::string MailslotPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

bool MailslotWriter::OpenExisting(const std::string& path, WriterSharing sharing) {
  // Connecting comes first, so that without a reader no ".writers" file is created.
  if (!Connect(path)) return false;
  lock_fd_ = ::open((path + ".writers").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  const int mode = sharing == WriterSharing::kExclusive ? LOCK_EX : LOCK_SH;
  // LOCK_NB refuses at once instead of waiting: an exclusive writer fails beside any other, a
  // shared one only beside an exclusive one.
  if (lock_fd_ < 0 || ::flock(lock_fd_, mode | LOCK_NB) != 0) {
    Close();
    return false;
  }
  return true;
}

bool MailslotWriter::Connect(const std::string& path) {
  Close();
  sockaddr_un address;
  if (!Address(path, &address)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

bool MailslotWriter::Write(const char* data, size_t size) {
  if (fd_ < 0) return false;
  // Never block the writer on a slow reader: a full mailslot loses the message.
  const ssize_t sent = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0 || static_cast<size_t>(sent) != size) {
    // After a failed send the writer is closed, and further writes answer false until it is opened
    // again.
    Close();
    return false;
  }
  return true;
}

void MailslotWriter::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Closing the lock's descriptor leaves the writers.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

bool MailslotReader::Create(const std::string& path, bool exclusive) {
  Close();
  sockaddr_un address;
  if (!Address(path, &address)) return false;
  MakeFolders(path);
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // Only a path that already exists is worth a second try; other errors would come again.
    if (errno != EADDRINUSE) {
      ::close(fd);
      return false;
    }
    // A path left by a reader that ended is stale; one a reader still holds
    // is refused to an exclusive open.
    MailslotWriter probe;
    // The probe uses Connect, not OpenExisting, so it takes no writers' lock.
    if (probe.Connect(path) && exclusive) {
      ::close(fd);
      return false;
    }
    ::unlink(path.c_str());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      return false;
    }
  }
  // Set only once bind has succeeded, so Close never removes a path this reader did not bind.
  fd_ = fd;
  path_ = path;
  return true;
}

bool MailslotReader::Receive(std::string* message, int timeout_ms) {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  // A timeout of 0 only looks, a negative one waits without limit; running out of time and an
  // error both answer false.
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  std::vector<char> buffer(kMaxMessage);
  // Takes exactly one message; whatever exceeds the buffer is dropped by the system, not kept for
  // the next call. An empty message is a success.
  const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
  if (got < 0) return false;
  message->assign(buffer.data(), static_cast<size_t>(got));
  return true;
}

// Create calls this first and it may run repeatedly: with no socket open it removes nothing.
void MailslotReader::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
    ::unlink((path_ + ".writers").c_str());
  }
  fd_ = -1;
  path_.clear();
}

}  // namespace nim::mailslot
