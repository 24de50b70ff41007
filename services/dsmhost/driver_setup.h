#pragma once
// Loads the driver from the DSM's configuration, keeps the settings read
// from it, and reconnects the driver and its agent after a device error.

#include <omniORB4/CORBA.h>
#include <change_flow.hh>
#include <dsm.hh>

#include <memory>
#include <mutex>
#include <string>

#include "dsmhost/processor.h"
#include "dsmhost/processor_timings.h"
#include "protocol/dsm_protocol.h"
#include "protocol/gw_protocol_listener.h"

namespace nim::dsmhost {

// settings_mutex_ guards dsm_id_, auto_run_ and subscriptions_; nothing
// else is called while it is held.
class DriverSetup {
 public:
  // What loading needs of the processor that owns the driver.
  class Owner {
   public:
    // Stops everything that uses the driver, then unloads it.
    virtual void UnloadDriver() = 0;
    // The driver's configuration asks for changes never to wait behind a
    // hold of the change queue.
    virtual void NeverHoldNotifications() = 0;

   protected:
    ~Owner() = default;
  };

  DriverSetup(nim::protocol::DSMProtocol& driver, Owner& owner, const ProcessorTimings& timings)
      : driver_(driver), owner_(owner), timings_(timings) {}

  // Reads the configuration and loads the driver (a re-initialisation keeps
  // the loaded driver). Raises DSMFailure with the reason, and writes the
  // masked configuration to a diagnosis file, when it cannot be loaded.
  DsmSettings Initialize(const Nim::DataStoreInfo& info, bool reinitialize,
                         nim::protocol::GWProtocolListener* listener);
  // Loads the driver (unless re-initialising) and reads the settings this
  // object keeps; takes the store over when it answers true.
  bool LoadDriver(std::unique_ptr<nim::protocol::CWinConfigEx>& store, nim::protocol::GWProtocolListener* listener,
                  bool reinitialize);
  bool ReconnectDevice();
  bool ReattachAgent();
  bool HasRealTimeNotification();

  std::string DsmId();
  bool AutoRun();
  Nim::SubscriptionSeq GetSubscriptions();

 private:
  nim::protocol::DSMProtocol& driver_;
  Owner& owner_;
  const ProcessorTimings& timings_;

  std::mutex settings_mutex_;
  std::string dsm_id_ = "<unknown>";
  bool auto_run_ = true;
  Nim::SubscriptionSeq subscriptions_;
};

}  // namespace nim::dsmhost
