/*
 * Runs vmsim as a child process and talks to it over loopback. The constructor blocks until the
 * port lines appear in the child's output and keeps the numbers; control commands and RPC clients
 * then each open a fresh connection to the stored port, so none shares a socket with another.
 */
#include "support/vmsim_process.h"

#include <chrono>
#include <cstdlib>
#include <regex>
#include <stdexcept>

#include "net/ipv4_socket.h"
#include "net/rpc_tcp.h"
#include "net/tcp.h"

namespace nim::test {

using namespace std::chrono_literals;

int VmsimPortFromOutput(const std::string& output, const std::string& name) {
  std::smatch m;
  // The closing newline keeps a half-written number from matching: "control 401" gives 0, "control
  // 40123\n" gives 40123.
  const std::regex line("(^|\n)" + name + " ([0-9]+)\n");
  return std::regex_search(output, m, line) ? std::atoi(m[2].str().c_str()) : 0;
}

std::string VmsimControl(int port, const std::string& line) {
  net::ConnectResult c = net::ConnectTcp("127.0.0.1", port);
  if (c.fd < 0) return "unreachable";
  int error = 0;
  const std::string sent = line + "\n";
  net::SendSome(c.fd, sent.data(), sent.size(), &error);
  std::string reply;
  char buffer[256];
  // The 5000 ms limit applies to each wait, not to the whole reply.
  while (reply.find('\n') == std::string::npos && net::WaitReadable(c.fd, 5000) > 0) {
    const long n = net::ReceiveSome(c.fd, buffer, sizeof buffer, &error);
    if (n <= 0) break;
    reply.append(buffer, static_cast<size_t>(n));
  }
  net::CloseDescriptor(c.fd);
  // Without a newline, whatever arrived is returned, possibly an empty string.
  return reply.substr(0, reply.find('\n'));
}

VmsimProcess::VmsimProcess(const std::string& program, const std::string& profile)
    : child_(std::make_unique<ChildProcess>(std::vector<std::string>{
          program, "--profile", profile, "--mapper-port", "0", "--control-port", "0"})) {
  // Only the control line is awaited, so the rpc and mapper lines must be out by then, or the
  // check below throws.
  child_->WaitUntil([&] { return VmsimPortFromOutput(child_->Output(), "control") != 0; }, 30s, "vmsim's ports");
  const std::string out = child_->Output();
  rpc_port_ = VmsimPortFromOutput(out, "rpc");
  mapper_port_ = VmsimPortFromOutput(out, "mapper");
  control_port_ = VmsimPortFromOutput(out, "control");
  if (rpc_port_ == 0 || mapper_port_ == 0) throw std::runtime_error("vmsim printed no ports: " + out);
}

std::string VmsimProcess::Control(const std::string& line) const { return VmsimControl(control_port_, line); }

CLIENT* VmsimProcess::NewClient(rpcvers_t version) const {
  net::ConnectResult c = net::ConnectTcp("127.0.0.1", rpc_port_);
  if (c.fd < 0) return nullptr;
  CLIENT* client = net::RpcClientOnSocket(c.fd, net::LoopbackIPv4(), rpc_port_, 101957, version);
  // No handle took over the descriptor, so it is closed here.
  if (client == nullptr) net::CloseDescriptor(c.fd);
  return client;
}

}  // namespace nim::test
