#pragma once
// The DSM host's server: a single-threaded persistent POA named after the
// server for the DSM object "DSM_SERVANT", bound in the naming service
// under the server name, and the transient POA "ShellInternalPoa" for the
// state reporter and the callback object. The DSM's local sync store
// "<DSMID>.dta" is kept in the folder NIMBREL_DSM_DATA names, else beside
// the program.

#include <functional>
#include <memory>
#include <string>

#include "dsmhost/dsm_host.h"
#include "dsmhost/dsm_impl.h"
#include "dsmhost/processor.h"
#include "server/corba_server.h"

namespace nim::dsmhost {

class WolvinServer : public nim::server::CorbaServer, public DsmHost {
 public:
  using ProcessorFactory = std::function<std::unique_ptr<DSMProcessorInterface>()>;

  // The factory makes the DSM's processor when the servants are created.
  explicit WolvinServer(ProcessorFactory make_processor, DsmTimings timings = {});
  // Joins the DSM's workers while the server they report to still exists.
  ~WolvinServer() override;

  bool InitPOA() override;
  // Reads -v<mask> itself; everything else is the framework's.
  int ProcessOption(const char* text, int position, bool is_last) override;
  bool InitServants() override;
  // The -s value, else "WOLVIN".
  std::string GetServerName() override;

  PortableServer::POA_ptr InternalPoa() override { return internal_poa_.in(); }
  void StopServer() override { Shutdown(); }
  void ForceExit(int code) override { EndProcess(code); }

  DSM_impl* dsm() { return dsm_.in(); }

 private:
  ProcessorFactory make_processor_;
  DsmTimings timings_;
  PortableServer::POA_var internal_poa_;
  PortableServer::Servant_var<DSM_impl> dsm_;
};

}  // namespace nim::dsmhost
