#pragma once
// A named pipe in a test folder, with a reader that takes what a writer
// sends without ever blocking the test.

#include <chrono>
#include <string>

namespace nim::test {

// Creates a FIFO at `path`; false when it cannot.
bool MakeFifo(const std::string& path);

class FifoReader {
 public:
  // Opens the FIFO for reading without waiting for a writer.
  explicit FifoReader(const std::string& path);
  ~FifoReader();
  FifoReader(const FifoReader&) = delete;
  FifoReader& operator=(const FifoReader&) = delete;

  bool is_open() const { return fd_ >= 0; }
  // Reads and drops everything until the writer closes, or the time is up.
  void DrainUntilClosed(std::chrono::milliseconds timeout);

 private:
  int fd_ = -1;
};

}  // namespace nim::test
