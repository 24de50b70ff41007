#include "net/rpc_tcp.h"

#include <netinet/in.h>
#include <rpc/pmap_prot.h>
#include <sys/socket.h>
#include <unistd.h>

namespace nim::net {

namespace {

sockaddr_in MakeAddress(uint32_t address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = address;
  a.sin_port = htons(static_cast<uint16_t>(port));
  return a;
}

}  // namespace

CLIENT* RpcClientOnSocket(int fd, uint32_t address, int port, rpcprog_t program, rpcvers_t version) {
  sockaddr_in peer = MakeAddress(address, port);
  netbuf remote{};
  remote.maxlen = remote.len = sizeof peer;
  remote.buf = &peer;
  CLIENT* client = clnt_vc_create(fd, &remote, program, version, 0, 0);
  if (client == nullptr) return nullptr;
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
  sockaddr_in mapper = MakeAddress(address, mapper_port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&mapper), sizeof mapper) != 0) {
    close(fd);
    return result;
  }
  CLIENT* client = RpcClientOnSocket(fd, address, mapper_port, PMAPPROG, PMAPVERS);
  if (client == nullptr) {
    close(fd);
    return result;
  }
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
