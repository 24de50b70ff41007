#pragma once
// The publishing DSM's server: a persistent POA "Pastrel" holding the DSM
// servant "pastreli" and the adapter "adapterProper", bound in the naming
// service as "Pastrel" and "XRZAdapter". The process always runs under the
// name "Pastrel", whatever -s says.

#include <memory>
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

 private:
  bool TakeDataFolder();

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
