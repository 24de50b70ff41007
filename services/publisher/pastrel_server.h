#pragma once
// The publishing DSM's server: a persistent POA "Pastrel" holding the DSM
// servant "pastreli" and the adapter "adapterProper", bound in the naming
// service as "Pastrel" and "XRZAdapter". The process always runs under the
// name "Pastrel", whatever -s says.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/file_lock.h"
#include "publisher/adapter_handle.h"
#include "publisher/dsm_i.h"
#include "publisher/publish_timings.h"
#include "server/corba_server.h"

namespace nim::pastrel {

class PastrelServer : public server::CorbaServer {
 public:
  static constexpr const char* kServerName = "Pastrel";
  static constexpr const char* kAdapterName = "XRZAdapter";
  // In the data folder: held by the running Pastrel.
  static constexpr const char* kLockFileName = "Pastrel.lock";

  PastrelServer();
  // Joins the exit thread while the server it stops still exists.
  ~PastrelServer() override;

  // Bounds the first call on a new connection to a subscriber by the send
  // bound too, unless the command line sets the connect time-out itself.
  bool InitORB(int& argc, char** argv) override;
  // Takes the data folder, reads its ids and makes the adapter, the POA
  // manager holding requests; InitServants activates the objects, reads
  // what an earlier run accepted and only then lets the requests through:
  // no request is answered until registrations and changes can be taken.
  bool InitPOA() override;
  bool InitServants() override;
  std::string GetServerName() override;

 protected:
  // Exit and a termination signal end the same way: the orderly part of
  // the DSM's exit (refusing changes, sending what is held, disconnecting
  // the subscribers), then the calls still under way are given the exit's
  // bound and cut. The process then ends within a bound whatever its
  // subscribers do: should the ORB's end still wait, it is ended.
  void ShutdownRequested() override;

 private:
  bool TakeDataFolder();

  std::once_flag ending_;
  // Set once the servants exist: a signal before then has nothing to end
  // in order.
  std::atomic<bool> serving_{false};
  bool name_forced_ = false;
  PublishTimings timings_;
  std::vector<std::string> orb_args_;
  std::vector<char*> orb_argv_;
  PortableServer::Servant_var<DSM_i> dsm_;
  PortableServer::Servant_var<XRZAdapter_i> adapter_;
  // Held for the life of the process: a second Pastrel on the same data
  // folder refuses to start.
  std::unique_ptr<files::ExclusiveFileLock> folder_lock_;
};

}  // namespace nim::pastrel
