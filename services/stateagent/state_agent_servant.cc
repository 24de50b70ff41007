/*
 * Turns each client's C strings into the strings the agent takes and hands them over, dropping a
 * call that lacks an agent or a string.
 */
#include "state_agent_servant.h"

namespace nim::tervak {

void StateAgentServant::ISetDSMGoalState(const char* dsmName, Nim::DSMGoalState goal) {
  if (agent_ == nullptr || dsmName == nullptr) return;
  agent_->SetDSMGoal(dsmName, goal);
}

void StateAgentServant::ISetGoalSEState(const char* seName, const char* configurationID, CORBA::Boolean active) {
  if (agent_ == nullptr || seName == nullptr || configurationID == nullptr) return;
  agent_->SetSEGoal(seName, configurationID, active);
}

}  // namespace nim::tervak
