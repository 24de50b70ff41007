#include "net/rpc_tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_prot.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <type_traits>
#include <vector>

#include "net/ipv4_socket.h"
#include "net/socket_address.h"

namespace nim::net {

namespace {

using Clock = std::chrono::steady_clock;

long ToMilliseconds(const timeval& t) { return t.tv_sec * 1000L + t.tv_usec / 1000L; }

constexpr uint32_t kLastFragment = 0x80000000u;
constexpr size_t kInputBuffer = 64 * 1024;
// How long the bytes of a reply's record after the decoded reply may take
// to arrive before the connection is given up.
constexpr long kReplyTailMs = 200;

// The handle's state. libtirpc's own stream client applies its time-out to
// each wait for bytes, reads past replies of other transaction ids without
// end, refuses a zero-length fragment and loses its place in the stream
// when a read fails part way. This client writes and reads the record
// marking itself: every wait of a call, sending or receiving, is bounded by
// one deadline taken when the call gets its turn on the handle, and it
// always knows where the next record starts. When it cannot know (a
// request sent in part, a reply cut off by the deadline or a read error, a
// record that does not end), it marks the connection broken: every later
// call fails at once and the owner makes a new connection.
//
// lock serialises the calls on one handle; the other fields are touched
// only by the call that holds it (or before the handle is shared).
struct StreamClient {
  std::timed_mutex lock;
  int fd = -1;
  bool close_fd = false;
  sockaddr_in peer{};
  rpcprog_t program = 0;
  rpcvers_t version = 0;
  uint32_t xid = 0;
  // Set by the owner, also while another thread's call is under way.
  std::atomic<long> timeout_ms{25000};
  std::atomic<bool> timeout_set{false};
  long tail_ms = kReplyTailMs;
  std::atomic<bool> broken{false};
  Clock::time_point deadline;
  rpc_err error{};

  // The request being built: a record mark, then the message.
  std::vector<uint8_t> out;
  XDR out_xdrs{};

  // Bytes received and not yet taken (from in_begin to in_end); they may
  // run past the current record into the next.
  std::vector<uint8_t> in = std::vector<uint8_t>(kInputBuffer);
  size_t in_begin = 0;
  size_t in_end = 0;
  // Where the current record stands: bytes left in its fragment, and
  // whether that fragment is its last. Between records: 0 and true.
  uint32_t fragment_left = 0;
  bool last_fragment = true;
  // Set when a read of the record found its end: the record was shorter
  // than its reader wanted.
  bool record_ended = false;
  uint32_t record_taken = 0;
  XDR in_xdrs{};
  XDR free_xdrs{};
};

// The outcome of a failed call, kept for the thread that made it: the
// handle's own copy may already belong to the next caller's call.
thread_local const void* t_error_owner = nullptr;
thread_local rpc_err t_error{};

StreamClient* StateOf(CLIENT* client) { return static_cast<StreamClient*>(client->cl_private); }
StreamClient* StateOf(XDR* xdrs) { return static_cast<StreamClient*>(xdrs->x_private); }

// Waits until the socket is ready for the events or the deadline passes;
// false with the call's status set when it is not.
bool WaitFor(StreamClient* s, short events, clnt_stat on_failure, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      s->error.re_status = RPC_TIMEDOUT;
      s->error.re_errno = ETIMEDOUT;
      return false;
    }
    pollfd p{s->fd, events, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) {
      s->error.re_status = on_failure;
      s->error.re_errno = errno;
      return false;
    }
  }
}

bool SendAll(StreamClient* s, const uint8_t* at, size_t length) {
  while (length > 0) {
    if (!WaitFor(s, POLLOUT, RPC_CANTSEND, s->deadline)) return false;
    const ssize_t n = ::send(s->fd, at, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      s->error.re_status = RPC_CANTSEND;
      s->error.re_errno = errno;
      return false;
    }
    at += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// Receives what the socket has into the input buffer, waiting until the
// deadline for at least one byte. False with the status set on a time-out,
// a read error or the peer's close.
bool Fill(StreamClient* s, Clock::time_point deadline) {
  if (s->in_begin == s->in_end) {
    s->in_begin = s->in_end = 0;
  } else if (s->in_end == s->in.size()) {
    std::memmove(s->in.data(), s->in.data() + s->in_begin, s->in_end - s->in_begin);
    s->in_end -= s->in_begin;
    s->in_begin = 0;
  }
  for (;;) {
    if (!WaitFor(s, POLLIN, RPC_CANTRECV, deadline)) return false;
    const ssize_t n = ::recv(s->fd, s->in.data() + s->in_end, s->in.size() - s->in_end, MSG_DONTWAIT);
    if (n > 0) {
      s->in_end += static_cast<size_t>(n);
      return true;
    }
    if (n == 0) {
      s->error.re_status = RPC_CANTRECV;
      s->error.re_errno = ECONNRESET;
      return false;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    s->error.re_status = RPC_CANTRECV;
    s->error.re_errno = errno;
    return false;
  }
}

// Takes length bytes of the stream itself (a record mark), reading as
// needed until the deadline.
bool TakeRaw(StreamClient* s, uint8_t* into, size_t length, Clock::time_point deadline) {
  while (length > 0) {
    if (s->in_begin == s->in_end && !Fill(s, deadline)) return false;
    const size_t n = std::min(length, s->in_end - s->in_begin);
    std::memcpy(into, s->in.data() + s->in_begin, n);
    s->in_begin += n;
    into += n;
    length -= n;
  }
  return true;
}

// Moves to the next fragment of the record that has one; a fragment may be
// empty, the last one too.
bool NextFragment(StreamClient* s, Clock::time_point deadline) {
  uint8_t mark[4];
  if (!TakeRaw(s, mark, sizeof mark, deadline)) return false;
  const uint32_t header = (uint32_t{mark[0]} << 24) | (uint32_t{mark[1]} << 16) | (uint32_t{mark[2]} << 8) | mark[3];
  s->last_fragment = (header & kLastFragment) != 0;
  s->fragment_left = header & ~kLastFragment;
  return true;
}

bool AtRecordEnd(const StreamClient* s) { return s->fragment_left == 0 && s->last_fragment; }

// Takes length bytes of the current record. False either with the status
// set (a time-out, a read error) or with record_ended when the record ended
// first; nothing past the record is taken.
bool TakeRecordBytes(StreamClient* s, uint8_t* into, size_t length) {
  while (length > 0) {
    if (s->fragment_left == 0) {
      if (s->last_fragment) {
        s->record_ended = true;
        return false;
      }
      if (!NextFragment(s, s->deadline)) return false;
      continue;
    }
    if (s->in_begin == s->in_end && !Fill(s, s->deadline)) return false;
    const size_t n = std::min({length, size_t{s->fragment_left}, s->in_end - s->in_begin});
    if (into != nullptr) {
      std::memcpy(into, s->in.data() + s->in_begin, n);
      into += n;
    }
    s->in_begin += n;
    s->fragment_left -= static_cast<uint32_t>(n);
    s->record_taken += static_cast<uint32_t>(n);
    length -= n;
  }
  return true;
}

// Reads past the rest of the current record, waiting until the deadline.
bool SkipRecord(StreamClient* s, Clock::time_point deadline) {
  while (!AtRecordEnd(s)) {
    if (s->fragment_left == 0) {
      if (!NextFragment(s, deadline)) return false;
      continue;
    }
    if (s->in_begin == s->in_end && !Fill(s, deadline)) return false;
    const size_t n = std::min(size_t{s->fragment_left}, s->in_end - s->in_begin);
    s->in_begin += n;
    s->fragment_left -= static_cast<uint32_t>(n);
  }
  return true;
}

void StartRecord(StreamClient* s) {
  s->fragment_left = 0;
  s->last_fragment = false;
  s->record_ended = false;
  s->record_taken = 0;
}

// The XDR stream the reply is decoded from: the current record.
bool_t InGetLong(XDR* xdrs, long* value) {
  uint8_t b[4];
  if (!TakeRecordBytes(StateOf(xdrs), b, sizeof b)) return FALSE;
  // As libtirpc's streams do: the 32 bits as an unsigned value.
  *value = static_cast<long>((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]);
  return TRUE;
}
bool_t InGetBytes(XDR* xdrs, char* into, u_int length) {
  return TakeRecordBytes(StateOf(xdrs), reinterpret_cast<uint8_t*>(into), length) ? TRUE : FALSE;
}
bool_t InPutLong(XDR*, const long*) { return FALSE; }
bool_t InPutBytes(XDR*, const char*, u_int) { return FALSE; }
u_int InGetPosition(XDR* xdrs) { return StateOf(xdrs)->record_taken; }

// The XDR stream the request is encoded into.
bool_t OutGetLong(XDR*, long*) { return FALSE; }
bool_t OutGetBytes(XDR*, char*, u_int) { return FALSE; }
bool_t OutPutLong(XDR* xdrs, const long* value) {
  const auto v = static_cast<uint32_t>(*value);
  const uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  auto& out = StateOf(xdrs)->out;
  out.insert(out.end(), b, b + 4);
  return TRUE;
}
bool_t OutPutBytes(XDR* xdrs, const char* from, u_int length) {
  auto& out = StateOf(xdrs)->out;
  out.insert(out.end(), from, from + length);
  return TRUE;
}
u_int OutGetPosition(XDR* xdrs) { return static_cast<u_int>(StateOf(xdrs)->out.size()); }

bool_t NoSetPosition(XDR*, u_int) { return FALSE; }
int32_t* NoInline(XDR*, u_int) { return nullptr; }
void NoDestroy(XDR*) {}
bool_t NoControl(XDR*, int, void*) { return FALSE; }

using XdrOps = std::remove_const_t<std::remove_pointer_t<decltype(XDR::x_ops)>>;
const XdrOps kInputOps = {InGetLong, InPutLong, InGetBytes, InPutBytes, InGetPosition,
                          NoSetPosition, NoInline, NoDestroy, NoControl};
const XdrOps kOutputOps = {OutGetLong, OutPutLong, OutGetBytes, OutPutBytes, OutGetPosition,
                           NoSetPosition, NoInline, NoDestroy, NoControl};

// Ends a call: the status, kept for clnt_geterr on this thread.
clnt_stat Finish(CLIENT* client, StreamClient* s) {
  t_error_owner = client;
  t_error = s->error;
  return s->error.re_status;
}

// A failure that leaves the stream at a place the client cannot know.
clnt_stat Break(CLIENT* client, StreamClient* s) {
  s->broken = true;
  return Finish(client, s);
}

// Frees the verifier a decoded reply holds. Only an accepted reply has
// one: in a rejection the same bytes hold the rejection's fields.
void FreeVerifier(StreamClient* s, rpc_msg* reply) {
  // The peer's bytes fill the enumerations unchecked: read as numbers.
  int direction = 0;
  int status = 0;
  std::memcpy(&direction, &reply->rm_direction, sizeof direction);
  std::memcpy(&status, &reply->rm_reply.rp_stat, sizeof status);
  if (direction != REPLY || status != MSG_ACCEPTED) return;
  if (reply->acpted_rply.ar_verf.oa_base == nullptr) return;
  (void)xdr_opaque_auth(&s->free_xdrs, &reply->acpted_rply.ar_verf);
}

clnt_stat CallLocked(CLIENT* client, StreamClient* s, rpcproc_t procedure, xdrproc_t encode, void* arguments,
                     xdrproc_t decode, void* results) {
  s->error = rpc_err{};
  if (s->broken) {
    s->error.re_status = RPC_CANTSEND;
    s->error.re_errno = EPIPE;
    return Finish(client, s);
  }
  const uint32_t xid = ++s->xid;

  rpc_msg call{};
  call.rm_xid = xid;
  call.rm_direction = CALL;
  call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
  call.rm_call.cb_prog = s->program;
  call.rm_call.cb_vers = s->version;
  s->out.assign(4, 0);
  XDR* out = &s->out_xdrs;
  if (!xdr_callhdr(out, &call) || !xdr_u_int32_t(out, &procedure) || !AUTH_MARSHALL(client->cl_auth, out) ||
      !encode(out, arguments)) {
    s->error.re_status = RPC_CANTENCODEARGS;
    return Finish(client, s);
  }
  // One record of one fragment.
  const uint32_t mark = kLastFragment | static_cast<uint32_t>(s->out.size() - 4);
  s->out[0] = static_cast<uint8_t>(mark >> 24);
  s->out[1] = static_cast<uint8_t>(mark >> 16);
  s->out[2] = static_cast<uint8_t>(mark >> 8);
  s->out[3] = static_cast<uint8_t>(mark);
  if (!SendAll(s, s->out.data(), s->out.size())) return Break(client, s);

  // Records that are no reply, and replies to earlier calls, are read past
  // under the same deadline as everything else.
  XDR* in = &s->in_xdrs;
  rpc_msg reply{};
  for (;;) {
    reply = rpc_msg{};
    reply.acpted_rply.ar_verf = _null_auth;
    reply.acpted_rply.ar_results.where = nullptr;
    reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
    StartRecord(s);
    if (!xdr_replymsg(in, &reply)) {
      FreeVerifier(s, &reply);
      if (s->error.re_status != RPC_SUCCESS) return Break(client, s);
      // A record that names this call but cannot be read as a reply is its
      // answer, however wrong: waiting for another would take the whole
      // deadline. What the peer sends is not to be trusted after it.
      if (reply.rm_xid == xid) {
        s->error.re_status = RPC_CANTDECODERES;
        s->broken = true;
        return Finish(client, s);
      }
      if (!SkipRecord(s, s->deadline)) return Break(client, s);
      continue;
    }
    if (reply.rm_xid == xid) break;
    FreeVerifier(s, &reply);
    if (!SkipRecord(s, s->deadline)) return Break(client, s);
  }
  _seterr_reply(&reply, &s->error);
  if (s->error.re_status == RPC_SUCCESS) {
    if (!AUTH_VALIDATE(client->cl_auth, &reply.acpted_rply.ar_verf)) {
      s->error.re_status = RPC_AUTHERROR;
      s->error.re_why = AUTH_INVALIDRESP;
    } else if (!decode(in, results)) {
      // A time-out or read error inside the reply leaves the stream at an
      // unknown place. A reply shorter than its layout ended with its
      // record: the stream stands at the next one.
      if (s->error.re_status != RPC_SUCCESS) return Break(client, s);
      // A record mark shorter than the reply sent leaves the rest of the
      // reply where the next record should start: the handle is done.
      s->error.re_status = RPC_CANTDECODERES;
      s->broken = true;
    }
  }
  FreeVerifier(s, &reply);
  // Bytes of the reply's record after what was decoded are read past now,
  // while they are arriving with it. A record that does not end soon (its
  // mark may promise far more than ever comes) leaves the next record's
  // start unknown: the answer in hand stands, and the connection is done.
  if (!AtRecordEnd(s)) {
    const rpc_err kept = s->error;
    const Clock::time_point tail_end = std::min(s->deadline, Clock::now() + std::chrono::milliseconds(s->tail_ms));
    if (!SkipRecord(s, tail_end)) {
      s->broken = true;
    }
    s->error = kept;
  }
  return Finish(client, s);
}

clnt_stat Call(CLIENT* client, rpcproc_t procedure, xdrproc_t encode, void* arguments, xdrproc_t decode,
               void* results, timeval timeout) {
  StreamClient* s = StateOf(client);
  const long limit_ms = s->timeout_set.load() ? s->timeout_ms.load() : ToMilliseconds(timeout);
  // The wait for another thread's call on this handle has a bound of its
  // own: a call that does not get its turn in time fails without touching
  // the handle.
  std::unique_lock<std::timed_mutex> hold(s->lock, std::defer_lock);
  if (!hold.try_lock_for(std::chrono::milliseconds(limit_ms))) {
    t_error_owner = client;
    t_error = rpc_err{};
    t_error.re_status = RPC_TIMEDOUT;
    t_error.re_errno = ETIMEDOUT;
    return RPC_TIMEDOUT;
  }
  // Its send and its reply get the whole time-out, however long the turn
  // took: a reply is never cut off, and the handle broken, because another
  // caller held the handle for a while.
  s->deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  return CallLocked(client, s, procedure, encode, arguments, decode, results);
}

void Abort(CLIENT*) {}

void GetError(CLIENT* client, rpc_err* error) {
  if (t_error_owner == client) {
    *error = t_error;
    return;
  }
  StreamClient* s = StateOf(client);
  std::lock_guard<std::timed_mutex> hold(s->lock);
  *error = s->error;
}

bool_t FreeResults(CLIENT* client, xdrproc_t procedure, void* results) {
  XDR free_xdrs = StateOf(client)->free_xdrs;
  return procedure(&free_xdrs, results);
}

void Destroy(CLIENT* client) {
  StreamClient* s = StateOf(client);
  if (s->close_fd && s->fd >= 0) ::close(s->fd);
  if (client->cl_auth != nullptr) AUTH_DESTROY(client->cl_auth);
  if (t_error_owner == client) t_error_owner = nullptr;
  delete s;
  delete client;
}

bool_t Control(CLIENT* client, u_int request, void* info) {
  StreamClient* s = StateOf(client);
  switch (request) {
    case CLSET_FD_CLOSE:
      s->close_fd = true;
      return TRUE;
    case CLSET_FD_NCLOSE:
      s->close_fd = false;
      return TRUE;
  }
  if (info == nullptr) return FALSE;
  switch (request) {
    case CLSET_TIMEOUT: {
      const auto* t = static_cast<const timeval*>(info);
      if (t->tv_sec < 0 || t->tv_usec < 0 || t->tv_usec >= 1000000) return FALSE;
      s->timeout_ms = ToMilliseconds(*t);
      s->timeout_set = true;
      return TRUE;
    }
    case CLGET_TIMEOUT: {
      const long ms = s->timeout_ms.load();
      *static_cast<timeval*>(info) = timeval{ms / 1000, (ms % 1000) * 1000};
      return TRUE;
    }
    case CLGET_SERVER_ADDR:
      *static_cast<sockaddr_in*>(info) = s->peer;
      return TRUE;
    case CLGET_FD:
      *static_cast<int*>(info) = s->fd;
      return TRUE;
    case CLGET_XID:
      *static_cast<uint32_t*>(info) = s->xid;
      return TRUE;
    case CLSET_XID:
      // The next call uses the value given.
      s->xid = *static_cast<const uint32_t*>(info) - 1;
      return TRUE;
    case CLGET_VERS:
      *static_cast<uint32_t*>(info) = static_cast<uint32_t>(s->version);
      return TRUE;
    case CLSET_VERS:
      s->version = *static_cast<const uint32_t*>(info);
      return TRUE;
    case CLGET_PROG:
      *static_cast<uint32_t*>(info) = static_cast<uint32_t>(s->program);
      return TRUE;
    case CLSET_PROG:
      s->program = *static_cast<const uint32_t*>(info);
      return TRUE;
    default:
      return FALSE;
  }
}

// The operations table is declared inside the handle's structure.
using ClientOps = std::remove_pointer_t<decltype(CLIENT::cl_ops)>;
ClientOps kStreamOps = {Call, Abort, GetError, FreeResults, Destroy, Control};

uint32_t FirstTransactionId() {
  static std::atomic<uint32_t> sequence{std::random_device{}()};
  return sequence.fetch_add(0x10000) ^ static_cast<uint32_t>(::getpid());
}

}  // namespace

CLIENT* RpcClientOnSocket(int fd, uint32_t address, int port, rpcprog_t program, rpcvers_t version) {
  if (fd < 0) return nullptr;
  auto* state = new (std::nothrow) StreamClient;
  auto* client = new (std::nothrow) CLIENT{};
  if (state == nullptr || client == nullptr) {
    delete state;
    delete client;
    return nullptr;
  }
  state->fd = fd;
  state->peer = MakeAddress(address, port);
  state->program = program;
  state->version = version;
  state->xid = FirstTransactionId();
  state->in_xdrs.x_op = XDR_DECODE;
  state->in_xdrs.x_ops = &kInputOps;
  state->in_xdrs.x_private = state;
  state->out_xdrs.x_op = XDR_ENCODE;
  state->out_xdrs.x_ops = &kOutputOps;
  state->out_xdrs.x_private = state;
  state->free_xdrs.x_op = XDR_FREE;
  state->free_xdrs.x_ops = &kInputOps;
  state->free_xdrs.x_private = state;
  client->cl_auth = authnone_create();
  client->cl_ops = &kStreamOps;
  client->cl_private = state;
  client->cl_netid = nullptr;
  client->cl_tp = nullptr;
  if (client->cl_auth == nullptr) {
    delete state;
    delete client;
    return nullptr;
  }
  clnt_control(client, CLSET_FD_CLOSE, nullptr);
  return client;
}

void SetRpcCallTimeout(CLIENT* client, long milliseconds) {
  timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
  clnt_control(client, CLSET_TIMEOUT, reinterpret_cast<char*>(&timeout));
}

bool RpcClientBroken(CLIENT* client) { return StateOf(client)->broken.load(); }

PortLookup PortMapperGetPort(uint32_t address, int mapper_port, rpcprog_t program, rpcvers_t version,
                             long timeout_ms) {
  PortLookup result;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return result;
  if (ConnectIPv4(fd, address, mapper_port, timeout_ms) != 0) {
    close(fd);
    return result;
  }
  CLIENT* client = RpcClientOnSocket(fd, address, mapper_port, PMAPPROG, PMAPVERS);
  if (client == nullptr) {
    close(fd);
    return result;
  }
  SetRpcCallTimeout(client, timeout_ms);
  pmap query{};
  query.pm_prog = program;
  query.pm_vers = version;
  query.pm_prot = IPPROTO_TCP;
  u_long port = 0;
  timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  if (clnt_call(client, PMAPPROC_GETPORT, reinterpret_cast<xdrproc_t>(xdr_pmap), reinterpret_cast<caddr_t>(&query),
                reinterpret_cast<xdrproc_t>(xdr_u_long), reinterpret_cast<caddr_t>(&port), timeout) == RPC_SUCCESS) {
    result.answered = true;
    result.port = static_cast<int>(port);
  }
  clnt_destroy(client);
  return result;
}

}  // namespace nim::net
