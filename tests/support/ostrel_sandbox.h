#pragma once
// The administration service installed in a folder of its own (its ODBC
// settings under odbc/, its installation root under root/), for tests that
// run the real Ostrel against a private naming service.

#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace nim::test {

class OstrelSandbox {
 public:
  explicit OstrelSandbox(const std::string& prefix);

  const TempDir& dir() const { return dir_; }
  std::string Root() const { return dir_.File("root"); }
  // The environment the install step and the service run in.
  std::vector<std::string> Env() const;
  // Runs the install step on the root; its exit code, its output in *output.
  int Install(const std::string& installProgram, std::string* output) const;
  // Starts the service with the naming service's reference, logging to
  // ostrel.log, and waits until it serves.
  std::unique_ptr<ChildProcess> Start(const std::string& program, const std::string& namingInitRef,
                                      const std::string& workDir = "") const;

 private:
  TempDir dir_;
};

}  // namespace nim::test
