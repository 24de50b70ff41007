#include "tervak_process.h"

#include <sstream>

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

int CountLines(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  std::string got;
  int count = 0;
  while (std::getline(in, got)) count += got == line ? 1 : 0;
  return count;
}

int TervakProcess::Count(const std::string& line) const { return CountLines(Output(), line); }

void TervakProcess::WaitForCount(const std::string& line, int times, std::chrono::milliseconds timeout) {
  process_->WaitUntil([&] { return Count(line) >= times; }, timeout,
                      std::to_string(times) + " times \"" + line + "\"");
}

}  // namespace nim::tervak::test
