// The road controller: a stand-in for the administration service, which is
// not built yet. It does what that service does to bring a sample system
// up: hands the sync engine its configuration, gives each DSM host its
// configuration and the router, and runs it.
//
//   road_controller [ORB options] init LUMBRA_CONFIG
//   road_controller [ORB options] start DSM_NAME DSM_CONFIG
//   road_controller [ORB options] router DSM_NAME
//   road_controller [ORB options] state DSM_NAME
//   road_controller [ORB options] wait DSM_NAME STATE [SECONDS]
//
// Names are resolved in the naming service given with -ORBInitRef; the sync
// engine is "ZURA", a DSM host is bound under its server name (-s). In the
// configuration files "${NAME}" is replaced by the environment's NAME.
// "start" initialises the DSM, attaches it to the sync engine's router and
// runs it; "router" gives a DSM the sync engine's current router (after the
// sync engine was restarted), which the DSM takes as a change of router.
// Exit status: 0 done, 1 refused or failed, 2 usage.
#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "config_lines.h"
#include "dsm.hh"
#include "orb/call_timeout.h"
#include "orb/naming.h"
#include "orb/orb_args.h"
#include "sync_engine.hh"

namespace {

constexpr unsigned long kCallSeconds = 30;

const char* const kStateNames[] = {"null",    "detached",    "ready",       "synchronizing", "running",
                                   "paused",  "deviceError", "routerError", "invalid",       "busy"};

const char* StateName(Nim::DSMState state) {
  const auto index = static_cast<size_t>(state);
  return index < sizeof kStateNames / sizeof kStateNames[0] ? kStateNames[index] : "unknown";
}

CORBA::Object_ptr Resolve(CORBA::ORB_ptr orb, const std::string& id) {
  return nim::orb::ResolveName(orb, id);
}

Nim::SyncEngine_ptr Engine(CORBA::ORB_ptr orb) {
  CORBA::Object_var obj = Resolve(orb, "ZURA");
  return Nim::SyncEngine::_narrow(obj.in());
}

Nim::DSM_ptr Dsm(CORBA::ORB_ptr orb, const std::string& name) {
  CORBA::Object_var obj = Resolve(orb, name);
  return Nim::DSM::_narrow(obj.in());
}

Nim::SeqStr SeqOf(const std::vector<std::string>& lines) {
  Nim::SeqStr seq;
  seq.length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  return seq;
}

bool ReadConfig(const std::string& path, Nim::SeqStr* seq) {
  std::vector<std::string> lines;
  std::string reason;
  if (!nim::sim::ReadConfigLines(path, &lines, &reason)) {
    std::fprintf(stderr, "%s\n", reason.c_str());
    return false;
  }
  *seq = SeqOf(lines);
  return true;
}

Nim::Router_ptr CurrentRouter(CORBA::ORB_ptr orb) {
  Nim::SyncEngine_var engine = Engine(orb);
  Nim::Router_var router = engine->GetRouter();
  if (CORBA::is_nil(router.in())) std::fputs("the sync engine has no router (not initialised?)\n", stderr);
  return router._retn();
}

Nim::DSMState StateOf(Nim::DSM_ptr dsm) {
  Nim::StateReporter_var reporter = dsm->GetReporter();
  return reporter->GetState();
}

// Polls until the DSM is in one of the states, at most `seconds`.
bool WaitForState(Nim::DSM_ptr dsm, const std::vector<std::string>& wanted, double seconds, Nim::DSMState* last) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  for (;;) {
    *last = StateOf(dsm);
    for (const std::string& name : wanted) {
      if (name == StateName(*last)) return true;
    }
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int Init(CORBA::ORB_ptr orb, const std::string& path) {
  Nim::SeqStr config;
  if (!ReadConfig(path, &config)) return 1;
  Nim::SyncEngine_var engine = Engine(orb);
  if (!engine->Init(config)) {
    std::puts("Init: false (see the sync engine's log)");
    return 1;
  }
  std::puts("Init: true");
  return 0;
}

int Start(CORBA::ORB_ptr orb, const std::string& name, const std::string& path) {
  Nim::DataStoreInfo info;
  info.DSID = name.c_str();
  if (!ReadConfig(path, &info.ConfigData)) return 1;
  Nim::DSM_var dsm = Dsm(orb, name);
  if (!dsm->Initialize(info)) {
    std::printf("%s: Initialize answered false\n", name.c_str());
    return 1;
  }
  Nim::Router_var router = CurrentRouter(orb);
  if (CORBA::is_nil(router.in())) return 1;
  if (!dsm->AttachRouter(router.in())) {
    std::printf("%s: AttachRouter answered false (is its store reachable?)\n", name.c_str());
    return 1;
  }
  Nim::DSMState state = Nim::null;
  if (!WaitForState(dsm.in(), {"ready", "running"}, 10, &state)) {
    std::printf("%s: %s after AttachRouter\n", name.c_str(), StateName(state));
    return 1;
  }
  if (state == Nim::ready && !dsm->Run()) {
    std::printf("%s: Run answered false\n", name.c_str());
    return 1;
  }
  std::printf("%s: %s\n", name.c_str(), StateName(StateOf(dsm.in())));
  return 0;
}

int ChangeRouter(CORBA::ORB_ptr orb, const std::string& name) {
  Nim::DSM_var dsm = Dsm(orb, name);
  Nim::Router_var router = CurrentRouter(orb);
  if (CORBA::is_nil(router.in())) return 1;
  // Given to a DSM that is already attached, AttachRouter is a change of
  // router: it comes back to the state it had.
  const bool attached = dsm->AttachRouter(router.in());
  std::printf("%s: %s (%s)\n", name.c_str(), attached ? "router changed" : "router refused",
              StateName(StateOf(dsm.in())));
  return attached ? 0 : 1;
}

int Usage() {
  std::fputs(
      "usage: road_controller -ORBInitRef NameService=<corbaloc> COMMAND\n"
      "  init LUMBRA_CONFIG | start DSM_NAME DSM_CONFIG | router DSM_NAME |\n"
      "  state DSM_NAME | wait DSM_NAME STATE[,STATE...] [SECONDS]\n",
      stderr);
  return 2;
}

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (;;) {
    const size_t next = text.find(separator, at);
    parts.push_back(text.substr(at, next - at));
    if (next == std::string::npos) return parts;
    at = next + 1;
  }
}

int Run(CORBA::ORB_ptr orb, const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& command = args[0];
  if (command == "init" && args.size() == 2) return Init(orb, args[1]);
  if (command == "start" && args.size() == 3) return Start(orb, args[1], args[2]);
  if (command == "router" && args.size() == 2) return ChangeRouter(orb, args[1]);
  if (command == "state" && args.size() == 2) {
    Nim::DSM_var dsm = Dsm(orb, args[1]);
    std::printf("%s\n", StateName(StateOf(dsm.in())));
    return 0;
  }
  if (command == "wait" && (args.size() == 3 || args.size() == 4)) {
    const double seconds = args.size() == 4 ? std::atof(args[3].c_str()) : 10.0;
    Nim::DSM_var dsm = Dsm(orb, args[1]);
    Nim::DSMState state = Nim::null;
    const bool reached = WaitForState(dsm.in(), Split(args[2], ','), seconds, &state);
    std::printf("%s: %s\n", args[1].c_str(), StateName(state));
    return reached ? 0 : 1;
  }
  return Usage();
}

}  // namespace

int main(int argc, char** argv) {
  nim::orb::OrbArgs orb_args(argc, argv);
  CORBA::ORB_var orb = CORBA::ORB_init(orb_args.argc(), orb_args.argv());
  const std::vector<std::string> rest = orb_args.Remaining();
  int status = 1;
  try {
    nim::orb::ScopedCallTimeout bound(orb.in(), kCallSeconds);
    status = rest.empty() ? Usage() : Run(orb.in(), std::vector<std::string>(rest.begin() + 1, rest.end()));
  } catch (const CosNaming::NamingContext::NotFound&) {
    std::fputs("not bound in the naming service (is the program started?)\n", stderr);
  } catch (const Nim::DSMFailure& failure) {
    std::fprintf(stderr, "DSMFailure: %s\n", failure.reason.in());
  } catch (const CORBA::Exception& ex) {
    std::fprintf(stderr, "call failed: %s\n", ex._name());
  }
  orb->destroy();
  return status;
}
