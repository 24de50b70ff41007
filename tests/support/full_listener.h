#pragma once
// A loopback listener that never accepts and whose queue of completed
// handshakes is full, so that the kernel drops further connection requests
// as a host that drops SYNs does: a connect to it waits until its own bound.
#include <vector>

namespace nim::test {

class FullListener {
 public:
  FullListener();
  ~FullListener();
  FullListener(const FullListener&) = delete;
  FullListener& operator=(const FullListener&) = delete;

  // 0 when no listener could be made.
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace nim::test
