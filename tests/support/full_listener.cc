#include "support/full_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include "net/ipv4_socket.h"
#include "net/tcp.h"

namespace nim::test {

FullListener::FullListener() {
  const net::ListenResult listening = net::ListenTcp(0, "127.0.0.1", 0);
  if (listening.fd < 0) return;
  fd_ = listening.fd;
  port_ = listening.local_port;
  // A backlog of 0 queues one completed handshake; the connects after it
  // are the ones the kernel holds back. They stay pending in the background.
  for (int i = 0; i < 3; ++i) {
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (filler < 0) break;
    net::ConnectIPv4(filler, net::LoopbackIPv4(), port_, 0);
    fillers_.push_back(filler);
  }
  // Give the first one time to complete, so that the queue is full.
  usleep(50 * 1000);
}

FullListener::~FullListener() {
  for (int fd : fillers_) ::close(fd);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace nim::test
