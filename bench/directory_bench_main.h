#pragma once
// The main of a benchmark that runs a directory server of its own. The
// server runs in a process group of its own, so nothing stops it but the
// benchmark: stop_directory is called when the run returns, on exit(), on
// std::terminate and on SIGINT, SIGTERM and SIGHUP.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "process/signals.h"

namespace nim::bench {

// For the terminate handler, which takes no state.
inline void (*g_stop_directory)() = nullptr;

// Runs the benchmarks the command line names; 1 on an argument the library
// does not know or an exception, which is reported under name.
inline int RunWithDirectory(int argc, char** argv, const char* name, void (*stop_directory)()) {
  g_stop_directory = stop_directory;
  nim::process::OnTerminationSignal([stop_directory](int sig) {
    stop_directory();
    std::_Exit(128 + sig);
  });
  std::atexit(stop_directory);
  std::set_terminate([] {
    g_stop_directory();
    std::abort();
  });
  int rc = 0;
  try {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
      rc = 1;
    } else {
      benchmark::RunSpecifiedBenchmarks();
    }
    benchmark::Shutdown();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", name, e.what());
    rc = 1;
  }
  stop_directory();
  return rc;
}

}  // namespace nim::bench
