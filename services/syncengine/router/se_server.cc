#include "router/se_server.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "server/out_of_memory.h"
#include "server/process_log.h"

namespace nim::lumbra {

SEServer::SEServer() {
  nim::server::InstallOutOfMemoryHandler("SE has run out of memory!! Exiting!\n");
}

SEServer::~SEServer() {
  EndIfCallsOut();
  // The router's threads end before the log they write to.
  servant_ = nullptr;
}

void SEServer::EndIfCallsOut() {
  if (!calls_left_) return;
  // The ORB ends only once the calls still out have ended: the process
  // ends without them, and what they were for is in the journal.
  Log("Ending with calls to DSMs still out", nim::server::kWarning);
  EndProcess(0);
}

void SEServer::ShutdownRequested() {
  // Before the ORB stops: the engine sends nothing once it is stopping.
  if (servant_.in() != nullptr && !servant_->StopRouter()) calls_left_ = true;
}

bool SEServer::InitPOA() { return CreateChildPoa(PortableServer::SINGLE_THREAD_MODEL); }

std::string SEServer::GetServerName() { return server_name().empty() ? std::string("ZURA_POA") : server_name(); }

bool SEServer::InitServants() {
  std::fputs("Initializing server\n", stderr);
  nim::server::SetLogContext("SE", "ZURA");
  // The router's journal lives in the engine's home folder, or where
  // NIMBREL_ENGINE_DATA says.
  JournalPlace journal;
  journal.enabled = true;
  if (const char* folder = std::getenv("NIMBREL_ENGINE_DATA"); folder != nullptr) journal.folder = folder;
  // Tests and demonstrations shorten the engine's waits and time-outs.
  RouterTimings timings = DefaultTimings();
  if (const char* overrides = std::getenv("NIMBREL_ROUTER_TIMINGS"); overrides != nullptr) {
    std::string error;
    if (!ApplyTimingOverrides(overrides, &timings, &error)) {
      Log("NIMBREL_ROUTER_TIMINGS refused, " + error, nim::server::kError);
      return false;
    }
  }
  servant_ = new SyncEngine_i(
      router_log_,
      [this] {
        Shutdown();
        EndIfCallsOut();
      },
      timings, journal);
  std::fputs("Servant created.\n", stderr);
  CORBA::Object_var obj = activateServantWithID("SE_SERVANT", servant_.in());
  if (CORBA::is_nil(obj)) {
    Log("Error activating servant!", nim::server::kError);
    return false;
  }
  std::fputs("Servant activated.\nAttempting to bind servant name to NS.\n", stderr);
  // A failed binding is logged by BindName; the object still serves
  // whoever holds its reference.
  BindName("ZURA", obj.in());
  return true;
}

}  // namespace nim::lumbra
