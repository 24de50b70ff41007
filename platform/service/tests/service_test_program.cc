// Runs as a service in the service-control tests:
//   --record FILE   writes its working folder, then each argument on a line,
//                   then "--end--"
//   --ignore-term   notes SIGTERM on standard error and runs on
//   --exit N        says why on standard error and ends at once with N
// It otherwise waits to be signalled, and ends by itself after five minutes
// so that no failed test leaves it behind.

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

void NoteTermination(int) {
  static const char kNote[] = "SIGTERM ignored\n";
  ssize_t ignored = ::write(2, kNote, sizeof kNote - 1);
  (void)ignored;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--exit" && i + 1 < argc) {
      std::cerr << "refusing to run: no settings" << std::endl;
      return std::atoi(argv[i + 1]);
    }
    if (arg == "--ignore-term") {
      struct sigaction action {};
      action.sa_handler = NoteTermination;
      ::sigaction(SIGTERM, &action, nullptr);
    }
    if (arg == "--record" && i + 1 < argc) {
      std::ofstream out(argv[i + 1]);
      char folder[4096];
      out << (::getcwd(folder, sizeof folder) != nullptr ? folder : "?") << "\n";
      for (int j = 1; j < argc; ++j) out << argv[j] << "\n";
      out << "--end--\n";
    }
  }
  std::cout << "running" << std::endl;
  ::alarm(300);
  for (;;) ::pause();
}
