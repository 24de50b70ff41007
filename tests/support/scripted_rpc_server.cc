/*
 * One worker thread accepts loopback connections in turn, reads each framed call, records it and
 * answers by the mode set at that time. The test's thread changes the script and reads the
 * recorded calls under the same mutex, so both can happen while a client is connected. Waits for
 * input are short polls, which lets the destructor end the worker even when a client sends
 * nothing.
 */
#include "support/scripted_rpc_server.h"

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstring>

#include "net/tcp.h"
#include "support/free_port.h"

namespace nim::test {
namespace {

// Upper bound of one wait for input, and so roughly how late an idle worker notices a stop
// request.
constexpr int kPollMs = 20;

// Big-endian read; past the end it gives 0, so a truncated call can be parsed first and rejected
// by its length afterwards.
uint32_t Word(const std::vector<uint8_t>& bytes, size_t at) {
  if (at + 4 > bytes.size()) return 0;
  return (uint32_t{bytes[at]} << 24) | (uint32_t{bytes[at + 1]} << 16) | (uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

void PutWord(std::vector<uint8_t>* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(value >> shift));
}

}  // namespace

ScriptedRpcServer::ScriptedRpcServer(uint32_t program, std::vector<uint32_t> versions)
    : program_(program), versions_(std::move(versions)) {}

// The worker polls the listener until it ends, so it is joined before the descriptor is closed.
ScriptedRpcServer::~ScriptedRpcServer() {
  worker_.StopAndJoin();
  if (listener_ >= 0) net::CloseDescriptor(listener_);
}

bool ScriptedRpcServer::Start() {
  net::ListenResult listening = net::ListenTcp(0, "127.0.0.1");
  if (listening.fd < 0) return false;
  listener_ = listening.fd;
  port_ = listening.local_port;
  return worker_.Start([this] { Serve(); });
}

// Takes effect with a later call; a run of wrong-id replies already under way goes on until the
// client leaves or the server stops.
void ScriptedRpcServer::SetAnswer(Answer answer) {
  std::lock_guard<std::mutex> hold(lock_);
  answer_ = answer;
}

void ScriptedRpcServer::SetResultMaker(ResultMaker maker) {
  std::lock_guard<std::mutex> hold(lock_);
  maker_ = std::move(maker);
}

void ScriptedRpcServer::SetPace(int milliseconds) {
  std::lock_guard<std::mutex> hold(lock_);
  pace_ms_ = milliseconds;
}

std::vector<ScriptedRpcServer::Call> ScriptedRpcServer::Calls() {
  std::lock_guard<std::mutex> hold(lock_);
  return calls_;
}

void ScriptedRpcServer::Serve() {
  while (!worker_.StopRequested()) {
    if (net::WaitReadable(listener_, kPollMs) <= 0) continue;
    int error = 0, peer_port = 0;
    std::string peer;
    int fd = net::AcceptTcp(listener_, &error, &peer_port, &peer);
    if (fd < 0) continue;
    ServeConnection(fd);
    net::CloseDescriptor(fd);
  }
}

// Reads one record-marked message: fragments until the last one.
bool ScriptedRpcServer::ReadRecord(int fd, std::vector<uint8_t>* record) {
  record->clear();
  auto read_exactly = [&](uint8_t* into, size_t size) {
    size_t got = 0;
    while (got < size) {
      if (worker_.StopRequested()) return false;
      // Zero is a timeout, which only leads back to the stop check.
      int ready = net::WaitReadable(fd, kPollMs);
      if (ready < 0) return false;
      if (ready == 0) continue;
      int error = 0;
      long n = net::ReceiveSome(fd, reinterpret_cast<char*>(into + got), size - got, &error);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  };
  for (;;) {
    uint8_t mark[4];
    if (!read_exactly(mark, 4)) return false;
    uint32_t header = (uint32_t{mark[0]} << 24) | (uint32_t{mark[1]} << 16) | (uint32_t{mark[2]} << 8) | mark[3];
    // The top bit marks the last fragment and the other 31 give its length: 0x80000028 is a final
    // fragment of 40 bytes.
    size_t length = header & 0x7FFFFFFFu;
    // Checked before the resize, so a garbled header cannot demand a huge buffer.
    if (length > (1u << 20)) return false;
    size_t at = record->size();
    record->resize(at + length);
    if (!read_exactly(record->data() + at, length)) return false;
    if (header & 0x80000000u) return true;
  }
}

// Takes the mutex itself, so the caller must not hold it. The result maker runs under that mutex
// and must not call the setters or Calls(), which would deadlock.
std::vector<uint8_t> ScriptedRpcServer::Reply(const Call& call, uint32_t xid, bool* send) {
  std::vector<uint8_t> reply;
  PutWord(&reply, xid);
  PutWord(&reply, 1);  // REPLY
  PutWord(&reply, 0);  // MSG_ACCEPTED
  PutWord(&reply, 0);  // verifier AUTH_NONE
  PutWord(&reply, 0);
  *send = true;
  // Decided before the mode is looked at, so an unserved version is answered even when the server
  // is Silent.
  if (std::find(versions_.begin(), versions_.end(), call.version) == versions_.end()) {
    PutWord(&reply, 2);  // PROG_MISMATCH
    PutWord(&reply, *std::min_element(versions_.begin(), versions_.end()));
    PutWord(&reply, *std::max_element(versions_.begin(), versions_.end()));
    return reply;
  }
  std::lock_guard<std::mutex> hold(lock_);
  if (answer_ == Answer::Silent) {
    *send = false;
    return reply;
  }
  PutWord(&reply, 0);  // SUCCESS
  std::vector<uint8_t> result = maker_ ? maker_(call) : std::vector<uint8_t>();
  // A 12-byte result becomes 8 bytes; one under 4 bytes becomes empty.
  if (answer_ == Answer::OneWordShort) result.resize(result.size() >= 4 ? result.size() - 4 : 0);
  reply.insert(reply.end(), result.begin(), result.end());
  return reply;
}

void ScriptedRpcServer::ServeConnection(int fd) {
  std::vector<uint8_t> message;
  while (ReadRecord(fd, &message)) {
    // xid, CALL, RPC version, program, version, procedure, credential, verifier.
    uint32_t xid = Word(message, 0);
    Call call;
    call.version = Word(message, 16);
    call.procedure = Word(message, 20);
    size_t at = 24;
    for (int auth = 0; auth < 2; ++auth) {
      uint32_t length = Word(message, at + 4);
      // Flavour and length words, then the body padded to whole words: a length of 5 advances 8 +
      // 8 = 16 bytes.
      at += 8 + (std::min<size_t>(length, 400) + 3) / 4 * 4;
    }
    // Ends the connection unrecorded; the length check also keeps the iterator below within the
    // message.
    if (Word(message, 12) != program_ || at > message.size()) return;
    call.arguments.assign(message.begin() + static_cast<long>(at), message.end());
    {
      std::lock_guard<std::mutex> hold(lock_);
      calls_.push_back(call);
    }
    {
      std::lock_guard<std::mutex> hold(lock_);
      // The call is already recorded; closing here differs from Silent, which keeps the connection
      // open.
      if (answer_ == Answer::Drop) return;
    }
    // Copied so that no lock is held while sending or sleeping.
    Answer answer;
    int pace_ms;
    {
      std::lock_guard<std::mutex> hold(lock_);
      answer = answer_;
      pace_ms = pace_ms_;
    }
    bool send = false;
    std::vector<uint8_t> reply = Reply(call, answer == Answer::WrongId ? xid + 1 : xid, &send);
    if (!send) continue;
    std::vector<uint8_t> framed;
    // The whole reply is one final fragment: 24 bytes give the mark 0x80000018.
    PutWord(&framed, 0x80000000u | static_cast<uint32_t>(reply.size()));
    framed.insert(framed.end(), reply.begin(), reply.end());
    if (answer == Answer::Drip) {
      if (!SendPaced(fd, framed, pace_ms)) return;
      continue;
    }
    if (answer == Answer::WrongId) {
      // Whole replies, each of another call, until the client goes away.
      while (!worker_.StopRequested()) {
        if (!SendPaced(fd, framed, 0)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
      }
      return;
    }
    size_t sent = 0;
    while (sent < framed.size()) {
      int error = 0;
      long n = net::SendSome(fd, reinterpret_cast<const char*>(framed.data() + sent), framed.size() - sent, &error);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
}

bool ScriptedRpcServer::SendPaced(int fd, const std::vector<uint8_t>& framed, int pace_ms) {
  // A positive pace sends single bytes, the mark included: 28 bytes at 50 ms take about 1.4
  // seconds.
  const size_t step = pace_ms > 0 ? 1 : framed.size();
  for (size_t sent = 0; sent < framed.size();) {
    if (worker_.StopRequested()) return false;
    int error = 0;
    const long n = net::SendSome(fd, reinterpret_cast<const char*>(framed.data() + sent),
                                 std::min(step, framed.size() - sent), &error);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
    if (pace_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pace_ms));
  }
  return true;
}

CLIENT* ConnectRpcClient(int port, uint32_t program, uint32_t version) {
  sockaddr_in address = LoopbackAddress(port);
  // Has the library open and connect its own socket; the zeros below choose its default buffer
  // sizes.
  int sock = RPC_ANYSOCK;
  return clnttcp_create(&address, program, version, &sock, 0, 0);
}

}  // namespace nim::test
