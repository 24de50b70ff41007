#pragma once
// The state agent's IStateAgent object: clients set the goal of a DSM or of
// the sync engine through it. Both operations only hand their arguments to
// the agent; what happens to a goal is the agent's business.
//
// The upcalls arrive on the ORB's threads whenever they come, also while
// the program sleeps between scans; the agent's own locks guard what they
// touch, and the servant keeps no state of its own.

#include <omniORB4/CORBA.h>

#include "admin/admin_idl.h"
#include "tervak.h"

namespace nim::tervak {

class StateAgentServant : public POA_Nim::IStateAgent {
 public:
  // The agent is not owned; without one both operations do nothing.
  explicit StateAgentServant(TERVAK* agent) : agent_(agent) {}

  void ISetDSMGoalState(const char* dsmName, Nim::DSMGoalState goal) override;
  void ISetGoalSEState(const char* seName, const char* configurationID, CORBA::Boolean active) override;

 private:
  TERVAK* const agent_;
};

}  // namespace nim::tervak
