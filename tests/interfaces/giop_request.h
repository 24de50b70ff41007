#pragma once
// Hand-made GIOP 1.2 requests and a raw exchange, for tests that send a
// server what no stub would: counts far beyond the bytes that follow.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "net/tcp.h"

namespace nim::test::giop {

// Writes CDR little-endian with alignment counted from the start of the
// GIOP message, as GIOP 1.2 requires.
class Cdr {
 public:
  void Align(size_t n) {
    while (buf_.size() % n) buf_.push_back('\0');
  }
  void ULong(uint32_t v) {
    Align(4);
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  void Short(uint16_t v) {
    Align(2);
    buf_.push_back(static_cast<char>(v & 0xFF));
    buf_.push_back(static_cast<char>(v >> 8));
  }
  void Octet(uint8_t v) { buf_.push_back(static_cast<char>(v)); }
  void String(const std::string& s) {
    ULong(static_cast<uint32_t>(s.size() + 1));
    buf_ += s;
    buf_.push_back('\0');
  }
  void Octets(const std::string& s) {
    ULong(static_cast<uint32_t>(s.size()));
    buf_ += s;
  }
  std::string& bytes() { return buf_; }

 private:
  std::string buf_;
};

// A Request message up to its body: the header (size patched by Finish),
// the id, a response expected, the object key, the operation and no service
// contexts; the body that follows starts aligned.
inline Cdr Request(uint32_t request_id, const std::string& object_key, const std::string& operation) {
  Cdr c;
  c.bytes() = std::string("GIOP\x01\x02\x01\x00", 8);
  c.ULong(0);  // size, patched by Finish
  c.ULong(request_id);
  c.Octet(3);  // response expected
  c.Octet(0);
  c.Octet(0);
  c.Octet(0);
  c.Short(0);  // KeyAddr
  c.Octets(object_key);
  c.String(operation);
  c.ULong(0);  // no service contexts
  c.Align(8);
  return c;
}

// The message with its size written into the header.
inline std::string Finish(Cdr& c) {
  const uint32_t size = static_cast<uint32_t>(c.bytes().size() - 12);
  std::memcpy(&c.bytes()[8], &size, 4);
  return c.bytes();
}

// Sends one request and returns the reply message (empty when none came).
inline std::string Exchange(int port, const std::string& request) {
  const nim::net::ConnectResult connected = nim::net::ConnectTcp("127.0.0.1", port);
  if (connected.fd < 0) return {};
  const int fd = connected.fd;
  nim::net::SetReceiveTimeout(fd, 10);
  int error = 0;
  (void)nim::net::SendSome(fd, request.data(), request.size(), &error);
  std::string reply;
  char buf[4096];
  while (true) {
    if (reply.size() >= 12) {
      uint32_t size;
      std::memcpy(&size, reply.data() + 8, 4);
      if (reply.size() >= 12 + size) break;
    }
    const long n = nim::net::ReceiveSome(fd, buf, sizeof buf, &error);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  nim::net::CloseDescriptor(fd);
  return reply;
}

// The status of a GIOP 1.2 Reply: 0 no exception, 2 system exception; 99
// when the message is too short to hold one.
inline uint32_t ReplyStatus(const std::string& reply) {
  uint32_t status = 99;
  if (reply.size() >= 20) std::memcpy(&status, reply.data() + 16, 4);
  return status;
}

// Whether the message is the Reply to request_id and raises the system
// exception with that repository id; a failure says what differs.
inline ::testing::AssertionResult RaisesSystemException(const std::string& reply, uint32_t request_id,
                                                        const std::string& exception_id) {
  if (reply.size() < 24) return ::testing::AssertionFailure() << "no reply (" << reply.size() << " bytes)";
  if (reply.compare(0, 4, "GIOP") != 0) return ::testing::AssertionFailure() << "not a GIOP message";
  if (reply[7] != 1) return ::testing::AssertionFailure() << "not a Reply message";
  uint32_t replied_to;
  std::memcpy(&replied_to, reply.data() + 12, 4);
  if (replied_to != request_id) return ::testing::AssertionFailure() << "the reply to request " << replied_to;
  const uint32_t status = ReplyStatus(reply);
  if (status != 2) return ::testing::AssertionFailure() << "status " << status << ", not a system exception";
  if (reply.find(exception_id) == std::string::npos) return ::testing::AssertionFailure() << "no " << exception_id;
  return ::testing::AssertionSuccess();
}

}  // namespace nim::test::giop
