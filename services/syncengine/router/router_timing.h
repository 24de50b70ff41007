#pragma once
// Every pause and call time-out of the sync engine, in one place. The pump's
// pauses are deliberate pacing of the change flow; tests and the benchmark
// hand in shorter values.

#include <chrono>
#include <cstdlib>
#include <string>

namespace nim::lumbra {

struct RouterTimings {
  using ms = std::chrono::milliseconds;
  // The propagator waits this long after starting its pump thread.
  ms pumpStart{1000};
  // After each dispatched request, and again after the queue has drained.
  ms afterRequest{100};
  // At the end of every dispatch.
  ms afterDispatch{250};
  // Between the completion of an attach and the resend of its queue.
  ms resendDelay{5000};
  // Round-trip time-outs of the calls to DSMs.
  ms masterUpdate{240000};
  ms subscriberUpdate{90000};
  ms notifyResult{120000};
  // The pump stops waiting for a subscriber after subscriberUpdate, but the
  // call itself is bounded by this, so that a late answer is still seen (a
  // DSM host may wait longer than that for its own lock before it applies a
  // change). Stopping the router waits for such a call at most this long.
  ms lateAnswer{240000};
  // The closing endTrans and the resend's calls have no time-out of their
  // own in the protocol; they get the bound of their neighbours so that a
  // silent DSM cannot hold the router.
  ms endTrans{120000};
  ms resendUpdate{90000};
  // A resend that finds its DSM not answering tries again after a pause
  // that starts here and doubles up to the bound.
  ms resendRetryMin{1000};
  ms resendRetryMax{60000};
  // SyncEngine::Pause answers after this wait.
  ms pauseWait{15000};
  // SyncEngine::Stop shuts the server down this long after answering.
  ms shutdownDelay{500};
};

// Pacing as the engine runs it.
inline RouterTimings DefaultTimings() { return RouterTimings{}; }

// No pacing at all: for tests and for measuring the dispatch cost.
inline RouterTimings UnpacedTimings() {
  RouterTimings t;
  t.pumpStart = t.afterRequest = t.afterDispatch = RouterTimings::ms(0);
  t.resendDelay = RouterTimings::ms(0);
  t.resendRetryMin = RouterTimings::ms(10);
  t.resendRetryMax = RouterTimings::ms(1000);
  t.pauseWait = t.shutdownDelay = RouterTimings::ms(0);
  return t;
}

// Reads "name=milliseconds" entries separated by commas (the member names
// above) into *t, for runs that need shorter waits than the engine's own.
// False, naming the entry, for an unknown name or a bad number.
inline bool ApplyTimingOverrides(const std::string& text, RouterTimings* t, std::string* error) {
  using ms = RouterTimings::ms;
  const std::pair<const char*, ms RouterTimings::*> names[] = {
      {"pumpStart", &RouterTimings::pumpStart},         {"afterRequest", &RouterTimings::afterRequest},
      {"afterDispatch", &RouterTimings::afterDispatch}, {"resendDelay", &RouterTimings::resendDelay},
      {"masterUpdate", &RouterTimings::masterUpdate},   {"subscriberUpdate", &RouterTimings::subscriberUpdate},
      {"notifyResult", &RouterTimings::notifyResult},   {"lateAnswer", &RouterTimings::lateAnswer},
      {"endTrans", &RouterTimings::endTrans},           {"resendUpdate", &RouterTimings::resendUpdate},
      {"resendRetryMin", &RouterTimings::resendRetryMin}, {"resendRetryMax", &RouterTimings::resendRetryMax},
      {"pauseWait", &RouterTimings::pauseWait},         {"shutdownDelay", &RouterTimings::shutdownDelay}};
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    const size_t equals = entry.find('=');
    const std::string name = entry.substr(0, equals);
    char* last = nullptr;
    const long value = equals == std::string::npos ? -1 : std::strtol(entry.c_str() + equals + 1, &last, 10);
    bool known = false;
    for (const auto& [key, member] : names) {
      if (name != key) continue;
      known = value >= 0 && last != nullptr && *last == '\0';
      if (known) t->*member = ms(value);
    }
    if (!known) {
      *error = "bad timing entry: " + entry;
      return false;
    }
  }
  return true;
}

}  // namespace nim::lumbra
