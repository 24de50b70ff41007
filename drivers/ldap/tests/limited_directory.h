#pragma once
// A directory stand-in whose searches end at a server limit: it accepts any
// simple bind and answers every search with a number of entries below the
// search base followed by a final result with the code it was given (3 time
// limit, 4 size limit, 11 administrative limit ...). One connection at a
// time, on a free loopback port; connections that only probe are fine.

#include <atomic>
#include <string>
#include <thread>

namespace nim::test {

class LimitedDirectory {
 public:
  LimitedDirectory(int entries, int final_code);
  ~LimitedDirectory();
  LimitedDirectory(const LimitedDirectory&) = delete;
  LimitedDirectory& operator=(const LimitedDirectory&) = delete;

  int port() const { return port_; }
  int searches() const { return searches_; }

 private:
  void Loop();
  void Serve(int fd);

  int entries_;
  int final_code_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> searches_{0};
  std::thread thread_;
};

}  // namespace nim::test
