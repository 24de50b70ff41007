#pragma once
// The voice-mail stand-in as a program in a child process, on free
// loopback ports, with line commands on its control port: for tests of a
// library that must not be linked with the stand-in's own.
#include <rpc/rpc.h>

#include <memory>
#include <string>

#include "support/child_process.h"

namespace nim::test {

// The port vmsim printed for `name` ("rpc", "mapper", "control"); 0 when
// it printed none.
int VmsimPortFromOutput(const std::string& output, const std::string& name);
// One line command over vmsim's control port, its reply line
// ("unreachable" when the port is not).
std::string VmsimControl(int port, const std::string& line);

class VmsimProcess {
 public:
  // Starts `program` with the profile (G1, G2, G4-short, G4.3, G4.4); throws
  // when it does not serve in time.
  VmsimProcess(const std::string& program, const std::string& profile);

  int rpc_port() const { return rpc_port_; }
  int mapper_port() const { return mapper_port_; }
  // One command, its reply line ("unreachable" when the port is not).
  std::string Control(const std::string& line) const;
  // A client handle of the messaging program on a connection of its own;
  // null on failure. The caller destroys it.
  CLIENT* NewClient(rpcvers_t version) const;

 private:
  std::unique_ptr<ChildProcess> child_;
  int rpc_port_ = 0;
  int mapper_port_ = 0;
  int control_port_ = 0;
};

}  // namespace nim::test
