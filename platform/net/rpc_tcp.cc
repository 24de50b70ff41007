#include "net/rpc_tcp.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <rpc/pmap_prot.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <new>
#include <random>
#include <type_traits>

#include "net/ipv4_socket.h"
#include "net/socket_address.h"

namespace nim::net {

namespace {

using Clock = std::chrono::steady_clock;

long ToMilliseconds(const timeval& t) { return t.tv_sec * 1000L + t.tv_usec / 1000L; }

// The handle's state. libtirpc's own stream client applies its time-out to
// each wait for bytes and reads past replies of other transaction ids, so
// a peer that trickles a reply or keeps answering with the wrong id holds
// a call for as long as it likes. This client owns the socket's waiting:
// every wait of a call, sending or receiving, is bounded by one deadline
// taken when the call begins.
struct StreamClient {
  int fd = -1;
  bool close_fd = false;
  sockaddr_in peer{};
  rpcprog_t program = 0;
  rpcvers_t version = 0;
  uint32_t xid = 0;
  long timeout_ms = 25000;
  bool timeout_set = false;
  // A record went out in part: the server can no longer tell where the
  // next one begins, so no further call is sent on the connection.
  bool broken = false;
  Clock::time_point deadline;
  rpc_err error{};
  XDR xdrs{};
};

StreamClient* StateOf(CLIENT* client) { return static_cast<StreamClient*>(client->cl_private); }

// Waits until the socket is ready for the events or the deadline passes;
// false with the call's status set when it is not.
bool WaitFor(StreamClient* s, short events, clnt_stat on_failure) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s->deadline - Clock::now()).count();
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

int ReadStream(void* handle, void* buffer, int length) {
  auto* s = static_cast<StreamClient*>(handle);
  if (length == 0) return 0;
  for (;;) {
    if (!WaitFor(s, POLLIN, RPC_CANTRECV)) return -1;
    const ssize_t n = ::recv(s->fd, buffer, static_cast<size_t>(length), 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      s->error.re_status = RPC_CANTRECV;
      s->error.re_errno = ECONNRESET;
      return -1;
    }
    if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
    s->error.re_status = RPC_CANTRECV;
    s->error.re_errno = errno;
    return -1;
  }
}

int WriteStream(void* handle, void* buffer, int length) {
  auto* s = static_cast<StreamClient*>(handle);
  const char* at = static_cast<const char*>(buffer);
  int left = length;
  while (left > 0) {
    if (!WaitFor(s, POLLOUT, RPC_CANTSEND)) {
      s->broken = true;
      return -1;
    }
    const ssize_t n = ::send(s->fd, at, static_cast<size_t>(left), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      s->error.re_status = RPC_CANTSEND;
      s->error.re_errno = errno;
      s->broken = true;
      return -1;
    }
    at += n;
    left -= static_cast<int>(n);
  }
  return length;
}

clnt_stat Call(CLIENT* client, rpcproc_t procedure, xdrproc_t encode, void* arguments, xdrproc_t decode,
               void* results, timeval timeout) {
  StreamClient* s = StateOf(client);
  const long limit_ms = s->timeout_set ? s->timeout_ms : ToMilliseconds(timeout);
  s->deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  s->error = rpc_err{};
  if (s->broken) {
    s->error.re_status = RPC_CANTSEND;
    s->error.re_errno = EPIPE;
    return RPC_CANTSEND;
  }
  XDR* xdrs = &s->xdrs;
  const uint32_t xid = ++s->xid;

  rpc_msg call{};
  call.rm_xid = xid;
  call.rm_direction = CALL;
  call.rm_call.cb_rpcvers = RPC_MSG_VERSION;
  call.rm_call.cb_prog = s->program;
  call.rm_call.cb_vers = s->version;
  xdrs->x_op = XDR_ENCODE;
  s->error.re_status = RPC_SUCCESS;
  if (!xdr_callhdr(xdrs, &call) || !xdr_u_int32_t(xdrs, &procedure) || !AUTH_MARSHALL(client->cl_auth, xdrs) ||
      !encode(xdrs, arguments)) {
    if (s->error.re_status == RPC_SUCCESS) s->error.re_status = RPC_CANTENCODEARGS;
    // Drop what was buffered so that the next call starts a clean record.
    (void)xdrrec_endofrecord(xdrs, TRUE);
    return s->error.re_status;
  }
  if (!xdrrec_endofrecord(xdrs, TRUE)) {
    if (s->error.re_status == RPC_SUCCESS) s->error.re_status = RPC_CANTSEND;
    return s->error.re_status;
  }

  // Replies to earlier calls that timed out are read past, under the same
  // deadline as everything else.
  xdrs->x_op = XDR_DECODE;
  rpc_msg reply{};
  for (;;) {
    reply = rpc_msg{};
    reply.acpted_rply.ar_verf = _null_auth;
    reply.acpted_rply.ar_results.where = nullptr;
    reply.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(reinterpret_cast<void (*)()>(xdr_void));
    if (!xdrrec_skiprecord(xdrs)) {
      if (s->error.re_status == RPC_SUCCESS) s->error.re_status = RPC_CANTRECV;
      return s->error.re_status;
    }
    if (!xdr_replymsg(xdrs, &reply)) {
      if (s->error.re_status == RPC_SUCCESS) continue;  // a record that is no reply
      return s->error.re_status;
    }
    if (reply.rm_xid == xid) break;
  }
  _seterr_reply(&reply, &s->error);
  if (s->error.re_status == RPC_SUCCESS) {
    if (!AUTH_VALIDATE(client->cl_auth, &reply.acpted_rply.ar_verf)) {
      s->error.re_status = RPC_AUTHERROR;
      s->error.re_why = AUTH_INVALIDRESP;
    } else if (!decode(xdrs, results)) {
      if (s->error.re_status == RPC_SUCCESS) s->error.re_status = RPC_CANTDECODERES;
    }
    if (reply.acpted_rply.ar_verf.oa_base != nullptr) {
      xdrs->x_op = XDR_FREE;
      (void)xdr_opaque_auth(xdrs, &reply.acpted_rply.ar_verf);
      xdrs->x_op = XDR_DECODE;
    }
  }
  return s->error.re_status;
}

void Abort(CLIENT*) {}

void GetError(CLIENT* client, rpc_err* error) { *error = StateOf(client)->error; }

bool_t FreeResults(CLIENT* client, xdrproc_t procedure, void* results) {
  XDR* xdrs = &StateOf(client)->xdrs;
  const xdr_op before = xdrs->x_op;
  xdrs->x_op = XDR_FREE;
  const bool_t freed = procedure(xdrs, results);
  xdrs->x_op = before;
  return freed;
}

void Destroy(CLIENT* client) {
  StreamClient* s = StateOf(client);
  if (s->close_fd && s->fd >= 0) ::close(s->fd);
  XDR_DESTROY(&s->xdrs);
  if (client->cl_auth != nullptr) AUTH_DESTROY(client->cl_auth);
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
    case CLGET_TIMEOUT:
      *static_cast<timeval*>(info) = timeval{s->timeout_ms / 1000, (s->timeout_ms % 1000) * 1000};
      return TRUE;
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
  xdrrec_create(&state->xdrs, 0, 0, state, ReadStream, WriteStream);
  client->cl_auth = authnone_create();
  client->cl_ops = &kStreamOps;
  client->cl_private = state;
  client->cl_netid = nullptr;
  client->cl_tp = nullptr;
  if (client->cl_auth == nullptr) {
    XDR_DESTROY(&state->xdrs);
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
