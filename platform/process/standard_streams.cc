/*
 * Works on the standard descriptors directly, past any stdio buffer, so text still held in one is
 * not ordered with these writes.
 */
#include "process/standard_streams.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace nim::process {

bool WriteStandardOutput(const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(STDOUT_FILENO, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // write may take less than it was offered; the rest goes in the next round.
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void WaitForStandardInputEnd() {
  char byte;
  while (::read(STDIN_FILENO, &byte, 1) != 0) {
  }
}

int DivertStandardStreams() {
  // Copied before the dup2 calls, which close the original descriptor 1.
  const int results_fd = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  if (results_fd < 0 || null_fd < 0) return -1;
  ::dup2(null_fd, STDOUT_FILENO);
  ::dup2(null_fd, STDERR_FILENO);
  ::close(null_fd);
  return results_fd;
}

}  // namespace nim::process
