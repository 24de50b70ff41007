// trigger_agent: a stand-in for the outside trigger agent, for tests and
// demonstrations. Serves the trigger protocol until SIGTERM or SIGINT.
//
//   trigger_agent [--port N] [--bind ADDRESS] [--user NAME --password TEXT]
//                 [--kwep-config FILE] [--script FILE] [--record FILE] [--db FILE]
//
// --kwep-config takes the superuser and password of an agent's kwep.config
// as the only login accepted, as the real agent does at start. --db keeps
// the committed triggers in FILE: loaded at start (a missing file is an
// empty database), written beside it and renamed over it at each commit.
//
// Prints "trigger_agent listening on port N" once it accepts connections.

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "kwep_config.h"
#include "trigger/exceptions.h"
#include "trigger_agent.h"

using nim::trigger::IOException;

namespace {

int usage(const char* why) {
  std::fprintf(stderr,
               "trigger_agent: %s\nusage: trigger_agent [--port N] [--bind ADDRESS] "
               "[--user NAME --password TEXT] [--kwep-config FILE] [--script FILE] [--record FILE] [--db FILE]\n",
               why);
  return 2;
}

bool readFile(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  text = content.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  sim::AgentOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage(("missing value for " + option).c_str());
    const std::string value = argv[++i];
    if (option == "--port") {
      try {
        options.port = std::stoi(value);
      } catch (const std::exception&) {
        return usage("--port needs a number");
      }
    } else if (option == "--bind") {
      options.bind_address = value;
    } else if (option == "--user") {
      options.user = value;
    } else if (option == "--password") {
      options.password = value;
    } else if (option == "--kwep-config") {
      std::string text;
      if (!readFile(value, text)) return usage(("cannot read " + value).c_str());
      nim::varnel::KwepLogin login;
      std::string error;
      if (!nim::varnel::ParseKwepLogin(text, &login, &error)) {
        std::fprintf(stderr, "trigger_agent: %s: %s\n", value.c_str(), error.c_str());
        return 2;
      }
      options.user = login.superUser;
      options.password = login.password;
    } else if (option == "--script") {
      std::string text;
      if (!readFile(value, text)) return usage(("cannot read " + value).c_str());
      try {
        options.faults = sim::parseFaultScript(text);
      } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "trigger_agent: %s: %s\n", value.c_str(), e.what());
        return 2;
      }
    } else if (option == "--record") {
      options.record_path = value;
    } else if (option == "--db") {
      options.database_path = value;
    } else {
      return usage(("unknown option " + option).c_str());
    }
  }

  // The signals are taken by sigwait below, never by a handler, so that
  // stopping runs on the main thread with every lock free.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  if (pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr) != 0) {
    std::fprintf(stderr, "trigger_agent: cannot block the stop signals\n");
    return 1;
  }

  try {
    sim::TriggerAgent agent(options);
    std::printf("trigger_agent listening on port %d\n", agent.port());
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    agent.stop();
  } catch (const IOException& e) {
    std::fprintf(stderr, "trigger_agent: cannot listen: error %d %s\n", e.error, e.text.c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trigger_agent: %s\n", e.what());
    return 1;
  }
  return 0;
}
