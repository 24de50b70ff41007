/*
 * Runs the agent and the activator as child processes and counts the lines the agent prints. Each
 * constructor completes the arguments and environment before it creates the child. Only the
 * activator's constructor also waits until its program is ready, so its port can be used on
 * return.
 */
#include "tervak_process.h"

#include <sstream>
#include <stdexcept>

#include "support/free_port.h"

namespace nim::tervak::test {

std::string TervakIni(const std::string& enabled, const std::string& interval) {
  return "[TERVAK]\nenabled=" + enabled + "\ninterval=" + interval + "\n";
}

TervakProcess::TervakProcess(const std::string& root, const std::vector<std::string>& orbArgs,
                             const std::string& timings, std::vector<std::string> env) {
  std::vector<std::string> argv{TERVAK_PROGRAM};
  argv.insert(argv.end(), orbArgs.begin(), orbArgs.end());
  env.push_back("NIMBREL_HOME=" + root);
  env.push_back("NIMBREL_TERVAK_TIMINGS=" + timings);
  process_ = std::make_unique<nim::test::ChildProcess>(argv, env, root);
}

ActivatorProcess::ActivatorProcess(const std::string& home, const std::string& namingInitRef,
                                   std::vector<std::string> env) {
  env.push_back("NIMBREL_HOME=" + home);
  // Tries up to three ports, since a port found free here is bound only later, by the child.
  for (int attempt = 1;; ++attempt) {
    port_ = nim::test::FreeLoopbackPort();
    process_ = std::make_unique<nim::test::ChildProcess>(
        std::vector<std::string>{ACTIVATOR_PROGRAM, "-ORBInitRef", namingInitRef, "-ORBendPoint",
                                 "giop:tcp:127.0.0.1:" + std::to_string(port_), "-a60000", "-g2000"},
        env);
    try {
      process_->WaitForOutput("Activator ready", std::chrono::seconds(20));
      return;
    } catch (const std::exception&) {
      // Only a start that failed with the address in use is repeated; another failure, or the
      // third, goes to the caller.
      if (attempt == 3 || process_->Output().find("Address in use") == std::string::npos) throw;
    }
  }
}

std::string ActivatorProcess::Corbaloc() const {
  return "corbaloc::127.0.0.1:" + std::to_string(port_) + "/ImplRepoService";
}

// Whole lines are compared: "a" is counted twice in "a\nab\na", the unended last line included.
int CountLines(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  std::string got;
  int count = 0;
  while (std::getline(in, got)) count += got == line ? 1 : 0;
  return count;
}

int TervakProcess::Count(const std::string& line) const { return CountLines(Output(), line); }

void TervakProcess::WaitForCount(const std::string& line, int times, std::chrono::milliseconds timeout) {
  // The test is "at least", because several lines can arrive between two looks at the output.
  process_->WaitUntil([&] { return Count(line) >= times; }, timeout,
                      std::to_string(times) + " times \"" + line + "\"");
}

}  // namespace nim::tervak::test
