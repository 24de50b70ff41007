/*
 * Makes a FIFO and empties it by polling a non-blocking descriptor.
 */
#include "support/pipe_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

namespace nim::test {

bool MakeFifo(const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// O_NONBLOCK lets the open succeed before a writer exists; a failed open leaves -1, which is_open
// reports.
FifoReader::FifoReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK)) {}

FifoReader::~FifoReader() {
  if (fd_ >= 0) ::close(fd_);
}

void FifoReader::DrainUntilClosed(std::chrono::milliseconds timeout) {
  char buf[65536];
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // 0 means that no writer has the pipe open, also before the first one came. With a silent
    // writer the read fails at once and the loop polls on.
    if (::read(fd_, buf, sizeof buf) == 0) return;  // writer closed
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace nim::test
