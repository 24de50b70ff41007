#pragma once
// The state agent's process: start-up (the ORB; the activation of the
// administration service, the monitor and the sync engine; the binding of
// the administration service's DeviceMgr and ConfigMgr; the agent and its
// IStateAgent object; the registration with DeviceMgr::setStateAgent), the
// endless scan loop, and the rebinding of the managers between scans.
//
// Everything here runs on the main thread; the ORB is never run, its own
// threads serve the IStateAgent object.

#include <chrono>
#include <string>

namespace nim::tervak {

// The program's waits and call bounds. NIMBREL_TERVAK_TIMINGS overrides
// them for tests and demonstrations: comma-separated "name=milliseconds"
// entries with the member names below.
struct StateAgentTimings {
  using ms = std::chrono::milliseconds;
  ms vodudRetry{5000};        // before the second activation of the administration service
  ms bindPause{4000};         // before the second and the third binding of DeviceMgr
  ms bindLastPause{8000};     // before the fourth
  ms registerRetry{20000};    // between setStateAgent attempts at start-up
  ms rebindRetry{2000};       // between rebinding attempts after a scan
  ms rebindSettle{1000};      // between resolving a manager and narrowing it
  ms minute{60000};           // the unit of the scan interval
  // Every call the program makes, above the administration service's own
  // bounds (its longest, a sync engine's Init, is 60 s).
  ms serviceCallBound{300000};
  // The agent's own waits.
  ms settingsPause{3000};
  ms activatePause{2000};
  ms dsmRebindPause{8000};
  ms stateCallBound{15000};  // each question to a DSM about its state
};

// Reads "name=milliseconds" entries separated by commas into *timings.
// False, naming the entry, for an unknown name or a bad number.
bool ApplyStateAgentTimings(const std::string& text, StateAgentTimings* timings, std::string* error);

// Writes the text and a line end to the standard error stream.
void PrintLine(const std::string& text);

// The program's body: loops for ever, or ends the process with exit code 1.
[[noreturn]] void StateAgentMain(int argc, char** argv);

}  // namespace nim::tervak
