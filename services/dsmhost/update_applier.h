#pragma once
// Applies the router's changes and write-backs through the driver and tells
// the driver's agent the outcome of the changes it sent.

#include <omniORB4/CORBA.h>
#include <change_flow.hh>
#include <dsm.hh>

#include <string>

#include "protocol/context.h"
#include "protocol/dsm_protocol.h"

namespace nim::dsmhost {

// Holds no state of its own: the driver serialises its calls.
class UpdateApplier {
 public:
  explicit UpdateApplier(nim::protocol::DSMProtocol& driver) : driver_(driver) {}

  // Applies a change through the driver. `msg` may be left null. A
  // write-back passes its context; otherwise the descriptor's is read.
  // Raises DSMFailure on a driver exception.
  Nim::UpdateResult Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_var& msg,
                           nim::protocol::CContext* writeback_context);
  // Tells the driver's agent, whatever it was told before; failures are
  // logged, never raised.
  void TellAgent(const std::string& name, nim::protocol::CContext& context);

 private:
  nim::protocol::DSMProtocol& driver_;
};

}  // namespace nim::dsmhost
