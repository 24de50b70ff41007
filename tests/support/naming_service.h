#pragma once
#include <memory>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace nim::test {

// omniNames on a free loopback port with its log in a temporary folder.
class NamingService {
 public:
  NamingService();
  int port() const { return port_; }
  // "corbaloc::127.0.0.1:<port>/NameService"
  std::string Corbaloc() const;
  // The "-ORBInitRef NameService=..." pair for a program's command line.
  std::string InitRef() const { return "NameService=" + Corbaloc(); }
  ChildProcess& process() { return *process_; }

 private:
  TempDir dir_;
  int port_;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace nim::test
