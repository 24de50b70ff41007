// Calls through the activator. This program starts a naming service and an
// activator in a temporary installation root, registers a copy of itself
// (run with --server: a framework server with -ORBUseIMR 1 serving one
// Demo object) and reports:
//   - IndirectAfterForward: calls through an indirect reference once the
//     first call was forwarded, beside
//   - Direct: the same call on the server's own reference, in the same run;
//   - FirstCallOnStoppedServer: a fresh client's first call on a stopped
//     server until its answer (start, announcement, forward, call).
#include <benchmark/benchmark.h>

#include <activator.hh>
#include <demo.hh>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/tcp.h"
#include "orb/orb_args.h"
#include "process/program_folder.h"
#include "process/started_program.h"
#include "server/corba_server.h"
#include "server/server_main.h"
#include "support/echo_demo_servant.h"

namespace {

using namespace std::chrono_literals;

// --- the registered server ---

class BenchServer : public nim::server::CorbaServer {
 public:
  // InitServants uses this name twice, as the stem of the .ior file and as the bound name.
  // World::Direct opens BENCH.ior, so the fallback and the registered -sBENCH have to agree with
  // it.
  std::string GetServerName() override { return server_name().empty() ? "BENCH" : server_name(); }
  bool InitServants() override {
    servant_ = new nim::test::EchoDemoServant;
    CORBA::Object_var obj = activateServantWithID("THE_DEMO", servant_.in());
    if (CORBA::is_nil(obj)) return false;
    // The direct reference, for the comparison.
    CORBA::String_var ior = orb()->object_to_string(obj.in());
    // The path is relative, so the file lands in the server's working directory; World::Direct
    // looks for it in home, the folder given to add. The temporary stream closes at the end of the
    // statement, so the text is complete before the name is bound.
    std::ofstream(GetServerName() + ".ior") << ior.in();
    return BindName(GetServerName(), obj.in());
  }

 private:
  PortableServer::Servant_var<nim::test::EchoDemoServant> servant_;
};

nim::server::CorbaServer* CreateBenchServer() { return new BenchServer; }

// --- the measuring side ---

struct Started {
  int pid = -1;
  nim::process::ProcessIdentity identity;
};

// Takes the identity straight after the start, so that Stop can signal this very process and not a
// later one that was given the same pid. A negative pid becomes an exception carrying
// StartProgram's message.
Started Start(const std::vector<std::string>& args, const std::string& folder, const std::string& out) {
  std::string error;
  Started s;
  s.pid = nim::process::StartProgram(args, folder, out, &error);
  if (s.pid < 0) throw std::runtime_error(error);
  s.identity = nim::process::IdentifyProcess(s.pid);
  return s;
}

// A default Started (pid -1) is ignored, which lets Down run after an Up that failed halfway. The
// first signal is followed by up to 200 polls 50 ms apart, about ten seconds, before the second
// one.
void Stop(const Started& s) {
  if (s.pid <= 0) return;
  nim::process::SignalIfSame(s.pid, s.identity, false);
  for (int i = 0; i < 200 && !nim::process::ReapIfEnded(s.pid); ++i) std::this_thread::sleep_for(50ms);
  nim::process::SignalIfSame(s.pid, s.identity, true);
  while (!nim::process::ReapIfEnded(s.pid)) std::this_thread::sleep_for(10ms);
}

// Probes from up to from + 1999 and throws when none can be bound. The port is not held for the
// caller.
int FreePort(int from) {
  for (int p = from; p < from + 2000; ++p) {
    if (nim::net::LoopbackPortBindable(p)) return p;
  }
  throw std::runtime_error("no free port");
}

struct World {
  std::string home;
  std::string imr_ref;
  Started names;
  Started activator;
  CORBA::ORB_var orb;
  NimActivator::Administration_var admin;
  std::string indirect_ior;
  nimtest::Demo_var direct;

  void Up(const char* program) {
    home = (std::filesystem::temp_directory_path() / ("nimbrel-bench-" + std::to_string(nim::process::CurrentProcessId()))).string();
    std::filesystem::create_directories(home);
    // Spreads concurrent runs over 20000 to 39999: pid 41234 gives 41234 % 20000 = 1234, so the
    // search begins at 21234.
    const int base = 20000 + nim::process::CurrentProcessId() % 20000;
    const int names_port = FreePort(base);
    // Nothing listens on names_port yet, so a second search from base would find the same port
    // again; it has to begin one higher.
    const int imr_port = FreePort(names_port + 1);
    const std::string ns_ref = "NameService=corbaloc::127.0.0.1:" + std::to_string(names_port) + "/NameService";
    imr_ref = "corbaloc::127.0.0.1:" + std::to_string(imr_port) + "/ImplRepoService";
    std::filesystem::create_directories(home + "/names");
    names = Start({"/usr/bin/omniNames", "-start", std::to_string(names_port), "-logdir", home + "/names",
                   "-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(names_port)},
                  home, home + "/omniNames.out");
    ::setenv("NIMBREL_HOME", home.c_str(), 1);
    // The activator binary is expected in the same folder as this program.
    const std::string bin = nim::process::ExecutableFolder();
    activator = Start({bin + "/activator", "-ORBInitRef", ns_ref, "-ORBendPoint",
                       "giop:tcp:127.0.0.1:" + std::to_string(imr_port), "-T3"},
                      home, home + "/activator.out");
    // The ORB sees the program name alone, so benchmark flags on the command line never reach
    // ORB_init.
    std::vector<std::string> orb_args{program};
    nim::orb::OrbArgs prepared(orb_args);
    orb = CORBA::ORB_init(prepared.argc(), prepared.argv());
    CORBA::Object_var obj = orb->string_to_object(imr_ref.c_str());
    // An unchecked narrow makes no remote call, so it works while the activator is still starting;
    // a checked one could fail here. The list() call below is the first real contact.
    admin = NimActivator::Administration::_unchecked_narrow(obj);
    // Retries until the activator answers. Failures 1 to 201 each wait 50 ms, about ten seconds in
    // all, and the 202nd is rethrown to main.
    for (int i = 0;; ++i) {
      try {
        NimActivator::ServerInfoList_var list = admin->list();
        break;
      } catch (const CORBA::SystemException&) {
        if (i > 200) throw;
        std::this_thread::sleep_for(50ms);
      }
    }
    const std::string self = std::filesystem::path(program).filename().string();
    // --server has to directly follow the program name, because main looks at argv[1] only;
    // anywhere else the started copy would run the benchmarks itself.
    const std::vector<std::string> args{self, "--server", "-ORBUseIMR", "1", "-sBENCH", "-T3",
                                        "-ORBInitRef", ns_ref, "-ORBInitRef", "ImplRepoService=" + imr_ref};
    NimActivator::Arguments seq;
    seq.length(static_cast<CORBA::ULong>(args.size()));
    // Assigning a const char* to a sequence element duplicates the string, so seq does not depend
    // on args.
    for (CORBA::ULong i = 0; i < seq.length(); ++i) seq[i] = args[i].c_str();
    admin->add("BENCH", seq, home.c_str(), NimActivator::NORMAL);
    // THE_DEMO must equal the id BenchServer activates its servant with. The type id should name
    // nimtest::Demo, since FreshIndirect narrows without checking.
    CORBA::Object_var indirect = admin->indirect_reference("BENCH", "THE_DEMO", "IDL:nimtest/Demo:1.0");
    CORBA::String_var text = orb->object_to_string(indirect.in());
    indirect_ior = text.in();
  }

  // Builds a new reference from the text at each call, so that its first call goes to the
  // activator's address again. The caller owns the result and holds it in a _var.
  nimtest::Demo_ptr FreshIndirect() {
    CORBA::Object_var obj = orb->string_to_object(indirect_ior.c_str());
    return nimtest::Demo::_unchecked_narrow(obj);
  }

  // Needs a server that has already written BENCH.ior, so make a call through the activator first.
  // The extraction stops at white space, which a stringified reference does not contain.
  nimtest::Demo_ptr Direct() {
    std::ifstream in(home + "/BENCH.ior");
    std::string ior;
    in >> ior;
    CORBA::Object_var obj = orb->string_to_object(ior.c_str());
    return nimtest::Demo::_unchecked_narrow(obj);
  }

  // Also runs after a failed Up, hence the nil check on the ORB. The folder goes last because both
  // processes have their output files in it.
  void Down() {
    Stop(activator);  // ends the server it started
    Stop(names);
    if (!CORBA::is_nil(orb)) orb->destroy();
    std::filesystem::remove_all(home);
  }
};

// Benchmark functions receive only their State, so main publishes its World here before running
// them.
World* g_world = nullptr;

void IndirectAfterForward(benchmark::State& state) {
  nimtest::Demo_var demo = g_world->FreshIndirect();
  CORBA::String_var warm = demo->Echo("warm");  // the forward happens here
  for (auto _ : state) {
    CORBA::String_var back = demo->Echo("one two three");
    benchmark::DoNotOptimize(back.in());
  }
  state.SetItemsProcessed(state.iterations());
}

// The call through the activator comes first so that the server is up and its reference file
// written before Direct() reads it. Neither step is timed.
void Direct(benchmark::State& state) {
  nimtest::Demo_var warm_up = g_world->FreshIndirect();
  CORBA::String_var started = warm_up->Echo("start");
  nimtest::Demo_var demo = g_world->Direct();
  for (auto _ : state) {
    CORBA::String_var back = demo->Echo("one two three");
    benchmark::DoNotOptimize(back.in());
  }
  state.SetItemsProcessed(state.iterations());
}

// Only the Echo call is timed; stopping the server and making the new reference fall in the paused
// part.
void FirstCallOnStoppedServer(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    g_world->admin->shutdown_server("BENCH");
    nimtest::Demo_var demo = g_world->FreshIndirect();
    state.ResumeTiming();
    CORBA::String_var back = demo->Echo("first");
    benchmark::DoNotOptimize(back.in());
  }
}

BENCHMARK(IndirectAfterForward)->Unit(benchmark::kMicrosecond);
BENCHMARK(Direct)->Unit(benchmark::kMicrosecond);
// Every iteration stops and restarts a process, so the count is fixed at five instead of being
// left to the library.
BENCHMARK(FirstCallOnStoppedServer)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // The activator starts this same binary as the server, so the switch is tested before the
  // benchmark library sees the arguments.
  if (argc > 1 && std::strcmp(argv[1], "--server") == 0) {
    return nim::server::ServerMain(argc, argv, &CreateBenchServer);
  }
  benchmark::Initialize(&argc, argv);
  // Declared outside the try block so that Down cleans up after either kind of exception.
  World world;
  g_world = &world;
  int code = 0;
  try {
    world.Up(argv[0]);
    benchmark::RunSpecifiedBenchmarks();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "activator_forward_bench: %s\n", e.what());
    code = 1;
  } catch (const CORBA::Exception& e) {
    // CORBA exceptions do not derive from std::exception, so they need a handler of their own.
    std::fprintf(stderr, "activator_forward_bench: %s\n", e._name());
    code = 1;
  }
  world.Down();
  return code;
}
