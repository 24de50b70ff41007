#pragma once
// What the switch driver's benchmarks share: the station type the driver
// and the stand-in both know, and session timings without test pauses.

#include <chrono>
#include <map>
#include <string>

#include "session/korv_connector.h"

namespace nim::bench {

inline const std::map<std::string, std::string> kBenchStation = {{"Keys", "korvExtension"},
                                                                 {"ZEPLName", "station"},
                                                                 {"ListCommand", "list station"},
                                                                 {"Entry1", ",korvExtension,,8003ff00,K R,,"},
                                                                 {"Entry2", ",korvName,,8005ff00,,,"},
                                                                 {"Entry3", ",korvType,,8004ff00,,8410,"}};

inline nim::pbx::KorvTimings BenchTimings() {
  nim::pbx::KorvTimings t;
  t.transport.idle_wait = std::chrono::milliseconds(50);
  t.transport.connect_timeout = std::chrono::milliseconds(2000);
  t.ready_wait = std::chrono::milliseconds(5000);
  t.logoff_pause = std::chrono::milliseconds(10);
  return t;
}

}  // namespace nim::bench
