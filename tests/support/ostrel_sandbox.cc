/*
 * Keeps a private ODBC setup and an installation root in one temporary folder, and hands both to
 * the install step and the service through the same environment.
 */
#include "support/ostrel_sandbox.h"

#include <chrono>
#include <filesystem>

namespace nim::test {

using namespace std::chrono_literals;

OstrelSandbox::OstrelSandbox(const std::string& prefix) : dir_(prefix) {
  std::filesystem::create_directories(dir_.File("odbc"));
  std::filesystem::create_directories(Root());
}

std::vector<std::string> OstrelSandbox::Env() const {
  return {"ODBCSYSINI=" + dir_.File("odbc"), "ODBCINI=" + dir_.File("user-odbc.ini"), "NIMBREL_HOME=" + Root()};
}

// output must not be null, as it is written without a check.
int OstrelSandbox::Install(const std::string& installProgram, std::string* output) const {
  ChildProcess install({installProgram, Root()}, Env());
  const int code = install.Wait(60s);
  *output = install.Output();
  return code;
}

std::unique_ptr<ChildProcess> OstrelSandbox::Start(const std::string& program, const std::string& namingInitRef,
                                                   const std::string& workDir) const {
  auto ostrel = std::make_unique<ChildProcess>(
      std::vector<std::string>{program, "-ORBInitRef", namingInitRef, "-L" + dir_.File("ostrel.log")}, Env(), workDir);
  // Readiness is judged by this line of the program's output, waited for up to 30 s, before the
  // process goes to the caller.
  ostrel->WaitForOutput("Running server: VODUD", 30s);
  return ostrel;
}

}  // namespace nim::test
