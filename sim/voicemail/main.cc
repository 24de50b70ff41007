// vmsim: the voice-mail messaging server's stand-in as a program.
//   vmsim [--profile G1|G2|G4-short|G4.3|G4.4] [--port N] [--mapper-port N]
//         [--control-port N] [--rpcbind] [--seed FILE] [--journal FILE] [--state FILE]
// Prints "rpc PORT", "mapper PORT" and "control PORT" once it serves, and
// runs until SIGTERM, SIGINT or the control command "quit".
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "process/signals.h"
#include "vmsim.h"

namespace {

std::atomic<bool> g_stop{false};

int Usage() {
  std::fprintf(stderr,
               "usage: vmsim [--profile G1|G2|G4-short|G4.3|G4.4] [--port N] [--mapper-port N] "
               "[--control-port N] [--rpcbind] [--seed FILE] [--journal FILE] [--state FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  nim::vmsim::ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--rpcbind") {
      options.register_with_rpcbind = true;
    } else if (arg == "--profile" && has_value) {
      if (!nim::vmsim::ParseProfile(argv[++i], &options.profile)) return Usage();
    } else if (arg == "--port" && has_value) {
      options.rpc_port = std::atoi(argv[++i]);
    } else if (arg == "--mapper-port" && has_value) {
      options.mapper_port = std::atoi(argv[++i]);
    } else if (arg == "--control-port" && has_value) {
      options.control_port = std::atoi(argv[++i]);
    } else if (arg == "--seed" && has_value) {
      options.seed_file = argv[++i];
    } else if (arg == "--state" && has_value) {
      options.state_file = argv[++i];
    } else if (arg == "--journal" && has_value) {
      options.journal_file = argv[++i];
    } else {
      return Usage();
    }
  }
  nim::process::IgnoreBrokenPipe();
  nim::process::OnTerminationSignal([](int) { g_stop = true; });
  nim::vmsim::VoicemailServer server(options);
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "vmsim: %s\n", error.c_str());
    return 1;
  }
  std::printf("profile %s\nrpc %d\n", nim::vmsim::ProfileName(options.profile), server.rpc_port());
  if (server.mapper_port() > 0) std::printf("mapper %d\n", server.mapper_port());
  if (server.control_port() > 0) std::printf("control %d\n", server.control_port());
  std::fflush(stdout);
  while (!g_stop && !server.QuitRequested()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.Stop();
  return 0;
}
