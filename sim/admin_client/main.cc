// The demo client: stands in for the console's define and register commands
// (and the import utility) on the sample system. It calls the
// administration service's managers through the ORB like any client.
//
//   admin_client [ORB options] define-engine NAME CONFIG_FILE
//   admin_client [ORB options] define-dsm NAME CONFIG_FILE
//   admin_client [ORB options] register DSM
//   admin_client [ORB options] goals FILE ENGINE DSM...
//   admin_client [ORB options] wait SECONDS ENGINE DSM...
//   admin_client [ORB options] messages
//   admin_client [ORB options] stop|start DSM
//
// The managers are found in the naming service given with -ORBInitRef
// ("ConfigMgr", "DeviceMgr"). In the configuration files "${NAME}" is
// replaced by the environment's NAME before the text is stored. A DSM is
// defined with the type "SampleStore" and a configuration of its own name;
// "register" has the service register the DSM's host with the activator.
// "goals" writes the state agent's goals file: the engine running, every
// DSM DSM_RUNNING. "wait" polls the device manager every second until the
// engine is the active one and every DSM runs, at most SECONDS.
// "messages" prints, until it is ended, every warning and error the monitor
// hands to the administration service's listener from its start on (the
// service's latest messages, read every second), one line each. "stop"
// stops a DSM through the device manager, "start" starts, initialises,
// attaches and runs it, as an operator does from the console.
// Exit status: 0 done, 1 refused, failed or not up in time, 2 usage.
#include <omniORB4/CORBA.h>
#include <omniORB4/Naming.hh>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "admin_setup.h"
#include "config_lines.h"
#include "orb/call_timeout.h"
#include "orb/naming.h"
#include "orb/orb_args.h"

namespace {

// RegisterDSM runs the host once and waits for it (a minute at most).
constexpr unsigned long kCallSeconds = 120;

template <typename Manager>
typename Manager::_ptr_type Resolve(CORBA::ORB_ptr orb, const char* name) {
  CORBA::Object_var obj = nim::orb::ResolveName(orb, name);
  typename Manager::_var_type manager = Manager::_narrow(obj.in());
  if (CORBA::is_nil(manager.in())) throw CORBA::INV_OBJREF();
  return manager._retn();
}

bool ReadConfig(const std::string& path, std::vector<std::string>* lines) {
  std::string reason;
  if (nim::sim::ReadConfigLines(path, lines, &reason)) return true;
  std::fprintf(stderr, "%s\n", reason.c_str());
  return false;
}

int Report(bool done, const std::string& success, const std::string& reason) {
  if (done) {
    std::printf("%s\n", success.c_str());
    return 0;
  }
  std::fprintf(stderr, "%s\n", reason.c_str());
  return 1;
}

int DefineEngine(CORBA::ORB_ptr orb, const std::string& name, const std::string& path) {
  std::vector<std::string> lines;
  if (!ReadConfig(path, &lines)) return 1;
  Nim::ConfigMgr_var config = Resolve<Nim::ConfigMgr>(orb, "ConfigMgr");
  std::string reason;
  return Report(nim::sim::DefineEngine(config.in(), name, lines, &reason),
                "sync engine " + name + " defined with " + path, reason);
}

int DefineDsm(CORBA::ORB_ptr orb, const std::string& name, const std::string& path) {
  std::vector<std::string> lines;
  if (!ReadConfig(path, &lines)) return 1;
  Nim::ConfigMgr_var config = Resolve<Nim::ConfigMgr>(orb, "ConfigMgr");
  std::string reason;
  const bool done = nim::sim::DefineType(config.in(), nim::sim::kSampleType, &reason) &&
                    nim::sim::DefineDsm(config.in(), name, lines, &reason);
  return Report(done, "DSM " + name + " defined with " + path, reason);
}

int Register(CORBA::ORB_ptr orb, const std::string& name) {
  Nim::ConfigMgr_var config = Resolve<Nim::ConfigMgr>(orb, "ConfigMgr");
  return Report(config->RegisterDSM(nim::sim::DsmRecord(name)), "DSM " + name + " registered",
                "the service did not register " + name + " (the reason is in vodud.log)");
}

int Goals(const std::string& path, const std::string& engine, const std::vector<std::string>& dsms) {
  std::string reason;
  return Report(nim::sim::WriteGoals(path, nim::sim::GoalsText(engine, dsms), &reason), "goals written to " + path,
                reason);
}

int Wait(CORBA::ORB_ptr orb, double seconds, const std::string& engine, const std::vector<std::string>& dsms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
  std::vector<std::string> missing{"the administration service did not answer"};
  for (;;) {
    try {
      Nim::DeviceMgr_var device = Resolve<Nim::DeviceMgr>(orb, "DeviceMgr");
      missing = nim::sim::NotRunning(device.in(), engine, dsms);
    } catch (const CORBA::Exception& ex) {
      missing = {std::string("the administration service did not answer (") + ex._name() + ")"};
    }
    if (missing.empty()) {
      std::printf("%s active;", engine.c_str());
      for (const std::string& dsm : dsms) std::printf(" %s running", dsm.c_str());
      std::printf("\n");
      return 0;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  std::string text;
  for (const std::string& item : missing) text += (text.empty() ? "" : "; ") + item;
  std::fprintf(stderr, "not up after %g s: %s\n", seconds, text.c_str());
  return 1;
}

int Messages(CORBA::ORB_ptr orb) {
  std::vector<std::string> seen;
  bool first = true;
  for (;;) {
    std::vector<std::string> now;
    try {
      Nim::ConfigMgr_var config = Resolve<Nim::ConfigMgr>(orb, "ConfigMgr");
      Nim::SeqStr_var messages = config->GetGWMessages();
      for (CORBA::ULong i = 0; i < messages->length(); ++i) now.emplace_back(messages[i].in());
    } catch (const CORBA::Exception&) {
      // The service is restarting: it is asked again in a second.
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    // Messages of earlier runs are kept by the service: only what follows
    // the first answer is this run's.
    if (!first) {
      for (size_t i = nim::sim::CommonRun(seen, now); i < now.size(); ++i) {
        // One line a message: a line end inside it would look like two.
        std::string line = now[i];
        for (char& c : line) {
          if (c == '\n' || c == '\r') c = ' ';
        }
        std::printf("%s\n", line.c_str());
      }
      std::fflush(stdout);
    }
    first = false;
    seen = std::move(now);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}

// "start" is the console's activate, attach and run: the DSM started and
// initialised with its configuration, attached to the active engine, run.
int StopOrStart(CORBA::ORB_ptr orb, const std::string& command, const std::string& dsm) {
  Nim::DeviceMgr_var device = Resolve<Nim::DeviceMgr>(orb, "DeviceMgr");
  Nim::DSInfo info{};
  info.dsmName = CORBA::string_dup(dsm.c_str());
  if (command == "stop") return Report(device->StopDS(info), dsm + " stopped", "refused by the device manager");
  // One more start at once, and a few tries of the initialisation: the
  // service may still be binding a host the activator has just started.
  if (!device->StartDS(info) && !device->StartDS(info)) {
    return Report(false, "", "the device manager did not start " + dsm);
  }
  Nim::ConfigMgr_var config = Resolve<Nim::ConfigMgr>(orb, "ConfigMgr");
  Nim::DSInfoSeq_var defined = config->ListDefinedDS();
  for (CORBA::ULong i = 0; i < defined->length(); ++i) {
    if (dsm == defined[i].dsmName.in()) info = defined[i];
  }
  Nim::SeqStr_var configuration = config->GetConfigurationExp(info.configurationID.in(), Nim::ds);
  bool initialised = false;
  for (int attempt = 0; attempt < 20 && !initialised; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    initialised = device->InitializeDS(info, configuration.in());
  }
  if (!initialised) return Report(false, "", dsm + " was not initialised");
  Nim::SESeq_var engines = device->ListActiveSE();
  if (engines->length() == 0) return Report(false, "", "no active sync engine to attach " + dsm + " to");
  if (!device->AttachDS(info, engines[0])) return Report(false, "", dsm + " was not attached");
  return Report(device->RunDS(info), dsm + " started and running", dsm + " was not run");
}

int Usage() {
  std::fputs(
      "usage: admin_client -ORBInitRef NameService=<corbaloc> COMMAND\n"
      "  define-engine NAME CONFIG_FILE | define-dsm NAME CONFIG_FILE | register DSM |\n"
      "  goals FILE ENGINE DSM... | wait SECONDS ENGINE DSM... | messages | stop DSM | start DSM\n",
      stderr);
  return 2;
}

int Run(CORBA::ORB_ptr orb, const std::vector<std::string>& args) {
  if (args.empty()) return Usage();
  const std::string& command = args[0];
  if (command == "define-engine" && args.size() == 3) return DefineEngine(orb, args[1], args[2]);
  if (command == "define-dsm" && args.size() == 3) return DefineDsm(orb, args[1], args[2]);
  if (command == "register" && args.size() == 2) return Register(orb, args[1]);
  if (command == "messages" && args.size() == 1) return Messages(orb);
  if ((command == "stop" || command == "start") && args.size() == 2) {
    return StopOrStart(orb, command, args[1]);
  }
  if (command == "goals" && args.size() >= 3) {
    return Goals(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  }
  if (command == "wait" && args.size() >= 3) {
    char* end = nullptr;
    const double seconds = std::strtod(args[1].c_str(), &end);
    if (*end != '\0' || !(seconds >= 0)) return Usage();
    return Wait(orb, seconds, args[2], std::vector<std::string>(args.begin() + 3, args.end()));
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
    std::fputs("the administration service's managers are not bound in the naming service (is Ostrel started?)\n",
               stderr);
  } catch (const CORBA::Exception& ex) {
    std::fprintf(stderr, "call to the administration service failed: %s\n", ex._name());
  }
  orb->destroy();
  return status;
}
