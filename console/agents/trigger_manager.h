#pragma once
// The console's object for one trigger agent: logs in, creates the set of
// four triggers for every watched node of the agent's record, deletes such
// sets by name or every trigger, commits and closes. Every failure is shown
// to the operator and answered with false.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_info.h"
#include "ports.h"
#include "trigger/authorization.h"
#include "trigger/kwep_connection.h"
#include "trigger_failure.h"

namespace nim::trigger {
class KwepConnection;
}

namespace nim::varnel {

// The port on which trigger agents take the trigger protocol.
constexpr int kTriggerAgentPort = 4100;

// One trigger of a node's set, as CreateNodeTriggers sends it.
struct TriggerSpec {
  std::string name;
  int operation;  // nim::trigger::OperationType
  std::string actionName;
  int actionPort;
  std::string description;
};

// The four triggers of the node with DN `dn`: add, modify, delete and
// rename, for agent host `host`, action port `port` and location number
// `location`.
std::vector<TriggerSpec> NodeTriggerSet(int location, const std::string& host, int port, const std::string& dn);
// The four triggers the RIRuriz page's Populate makes for location number
// `location`: named after the prefix "<host>_<location>_<port>" with every
// point made "_", all four acting under the prefix's name.
std::vector<TriggerSpec> PopulateTriggerSet(int location, const std::string& host, int port);
// Builds and sends the set's triggers in order, with the scope subtree, the
// event before for type 1 and after otherwise, and the option 3. Raises
// what the trigger library raises.
void SendTriggerSet(trigger::KwepConnection& connection, const std::vector<TriggerSpec>& set,
                    const std::string& host, int type, const std::string& dn);

// The DNs of the record's watched nodes: each node, a comma and Root; an
// empty list still gives one.
std::vector<std::string> WatchedDns(const CAgentInfo& info);
// The action port: the number at the start of Port, 0 when none.
int ActionPort(const CAgentInfo& info);

class CTriggerManager {
 public:
  // `agentPort` is the agent's protocol port; tests give their stand-in's.
  CTriggerManager(const CAgentInfo& info, UserPrompt& prompt, int agentPort = kTriggerAgentPort);
  // Releases the connection without a request to the agent.
  ~CTriggerManager();
  CTriggerManager(const CTriggerManager&) = delete;
  CTriggerManager& operator=(const CTriggerManager&) = delete;

  // Logs in (closing an open connection first) and opens a transaction.
  bool Connect();
  bool CreateTriggers();
  bool CreateNodeTriggers(int location, const std::string& host, int port, int type, const std::string& dn);
  // Deletes the sets of the record's watched nodes; a trigger the agent no
  // longer holds counts as deleted.
  bool DeleteTriggers();
  bool DeleteAllTriggers();
  // Commits, then logs in again and opens the next transaction. False when
  // either failed: committed() tells whether the transaction took effect.
  bool Commit();
  bool Close();

  bool connected() const { return connection_ != nullptr; }
  // Whether the last Commit's transaction reached the agent, also when the
  // login after it failed.
  bool committed() const { return committed_; }

  // How long a connect and each reply of the agent may take; an agent that
  // is silent past them is a communication failure. Tests shorten them.
  trigger::KwepBounds bounds;
  const CAgentInfo& info() const { return info_; }

 private:
  bool OpenConnection();
  void ReportCommunication();
  // Runs a call to the agent: true when it returns; false, after the
  // agent's refusal text behind `refusal` or the communication failure,
  // when it throws.
  bool AgentCall(const std::string& refusal, const std::function<void()>& call);
  // False, after a message, when a name, DN or action would not fit the
  // agent's fields.
  bool CheckSetFits(const std::vector<std::string>& dns);

  CAgentInfo info_;
  std::string host_;
  int agentPort_;
  UserPrompt& prompt_;
  std::unique_ptr<trigger::KwepConnection> connection_;
  bool committed_ = false;
};

}  // namespace nim::varnel
