/*
 * Turns an agent's record into trigger sets and sends, deletes and commits them over one logged-in
 * connection. WatchedDns gives the nodes and NodeTriggerSet derives each node's trigger names;
 * deletion rebuilds the same names, as they are stored nowhere. Connect has to succeed before
 * triggers are created or deleted, and neither of those commits: Commit does, then logs in afresh
 * for the next transaction. Library exceptions from the wrapped calls become a message box and a
 * false return through CallTriggerAgent.
 */
#include "trigger_manager.h"

#include <exception>
#include <memory>

#include "kwep_config.h"
#include "settings.h"
#include "trigger/exceptions.h"
#include "trigger/kwep_connection.h"
#include "trigger/trigger.h"

namespace nim::varnel {

namespace {

using trigger::TriggerDBException;

// Host "a.b", location 2 and port 389 give "a_b_2_389".
std::string Prefix(int location, const std::string& host, int port) {
  std::string prefix = host + "_" + std::to_string(location) + "_" + std::to_string(port);
  for (char& c : prefix) {
    if (c == '.') c = '_';
  }
  return prefix;
}

}  // namespace

std::vector<TriggerSpec> PopulateTriggerSet(int location, const std::string& host, int port) {
  const std::string prefix = Prefix(location, host, port);
  return {
      {prefix + "Add", trigger::OP_ADD, prefix, port, prefix + "Add Object"},
      {prefix + "Mod", trigger::OP_MODIFY, prefix, port, prefix + "Modify Object"},
      {prefix + "Del", trigger::OP_DELETE, prefix, port, prefix + "Delete Object"},
      {prefix + "RDN", trigger::OP_MODRDN, prefix, port + 10, prefix + "Change RDN"},
  };
}

void SendTriggerSet(trigger::KwepConnection& connection, const std::vector<TriggerSpec>& set,
                    const std::string& host, int type, const std::string& dn) {
  const trigger::EventType event = type == 1 ? trigger::EVENT_BEFORE : trigger::EVENT_AFTER;
  for (const TriggerSpec& spec : set) {
    const trigger::Action action(host.c_str(), spec.actionPort, "", spec.actionName.c_str());
    trigger::Trigger made(spec.name.c_str(), static_cast<trigger::OperationType>(spec.operation), event, action,
                          trigger::SCOPE_SUBTREE, dn.c_str());
    made.addTriggerDescription(spec.description.c_str());
    made.option = 3;
    // A throw here ends the loop, with the earlier triggers of the set already sent.
    connection.createTrigger(made);
  }
}

// Only the action prefix has its points replaced; trigger names keep host and DN as given. Host
// "a.b", DN "ou=x,o=y", location 0 and port 389 give "a.b_ou=x,o=y:Add" acting as "a_b_0_389",
// while the rename acts under its own trigger name on port 399. DeleteTriggers spells these names
// out again, so a change here must be made there too.
std::vector<TriggerSpec> NodeTriggerSet(int location, const std::string& host, int port, const std::string& dn) {
  const std::string prefix = Prefix(location, host, port);
  const std::string base = host + "_" + dn;
  const std::string rdn = base + ":RDN";
  return {
      {base + ":Add", trigger::OP_ADD, prefix, port, prefix + "Add Object"},
      {base + ":Mod", trigger::OP_MODIFY, prefix, port, prefix + "Modify Object"},
      {base + ":Del", trigger::OP_DELETE, prefix, port, prefix + "Delete Object"},
      {rdn, trigger::OP_MODRDN, rdn, port + 10, rdn + "Change RDN"},
  };
}

// Nodes "ou=a,ou=b" with Root "o=c" give "ou=a,o=c" and "ou=b,o=c". The split is at every comma,
// with no escape or trimming, so a node can't itself contain one.
std::vector<std::string> WatchedDns(const CAgentInfo& info) {
  std::vector<std::string> dns;
  size_t start = 0;
  while (true) {
    const size_t comma = info.Nodes.find(',', start);
    const std::string node = info.Nodes.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    dns.push_back(node + "," + info.Root);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return dns;
}

int ActionPort(const CAgentInfo& info) { return DecimalOrZero(info.Port); }

CTriggerManager::CTriggerManager(const CAgentInfo& info, UserPrompt& prompt, int agentPort)
    : info_(info), host_(info.AgtHost), agentPort_(agentPort), prompt_(prompt) {}

CTriggerManager::~CTriggerManager() = default;

void CTriggerManager::ReportCommunication() {
  prompt_.Show(CommunicationFailureText(host_, agentPort_), "", PromptButtons::kOk, PromptIcon::kWarning);
}

bool CTriggerManager::AgentCall(const std::string& refusal, const std::function<void()>& call) {
  const TriggerCallResult result = CallTriggerAgent(call, host_, agentPort_, refusal);
  if (!result.ok) prompt_.Show(result.text, "", PromptButtons::kOk, PromptIcon::kWarning);
  return result.ok;
}

bool CTriggerManager::OpenConnection() {
  if (info_.SuperUser.size() > kKwepMaxText || info_.Password.size() > kKwepMaxText) {
    prompt_.Show("The superuser and its password must each be shorter than 256 characters.", "",
                 PromptButtons::kOk, PromptIcon::kWarning);
    return false;
  }
  const trigger::Authorization credentials(info_.SuperUser.c_str(), info_.Password.c_str());
  return AgentCall(kAgentExceptionLead, [&] {
    // Kept local until start() returns: a failed login throws past the move and leaves connection_
    // null, so connected() stays false.
    auto connection = std::make_unique<trigger::KwepConnection>(host_.c_str(), agentPort_, credentials, bounds);
    connection->start();
    connection_ = std::move(connection);
  });
}

bool CTriggerManager::Connect() {
  if (connection_) {
    connection_->close();
    connection_.reset();
  }
  return OpenConnection();
}

bool CTriggerManager::CheckSetFits(const std::vector<std::string>& dns) {
  for (const std::string& dn : dns) {
    // Location 0 is also what CreateTriggers passes, so the names measured are the names sent.
    // Checking all nodes up front keeps an overlong name from stopping the work halfway through.
    for (const TriggerSpec& spec : NodeTriggerSet(0, host_, ActionPort(info_), dn)) {
      if (spec.name.size() > kKwepMaxText || spec.actionName.size() > kKwepMaxText || dn.size() > kKwepMaxText ||
          host_.size() > kKwepMaxText) {
        prompt_.Show("Trigger names and DNs must be shorter than 256 characters:\n" + spec.name, "",
                     PromptButtons::kOk, PromptIcon::kWarning);
        return false;
      }
    }
  }
  return true;
}

bool CTriggerManager::CreateTriggers() {
  const std::vector<std::string> dns = WatchedDns(info_);
  if (!CheckSetFits(dns)) return false;
  for (const std::string& dn : dns) {
    // The first node that fails ends the run. Triggers sent for earlier nodes are not taken back
    // here.
    if (!CreateNodeTriggers(0, host_, ActionPort(info_), info_.TriggerType, dn)) return false;
  }
  return true;
}

bool CTriggerManager::CreateNodeTriggers(int location, const std::string& host, int port, int type,
                                         const std::string& dn) {
  if (!connection_) {
    ReportCommunication();
    return false;
  }
  return AgentCall(kAgentExceptionLead,
                   [&] { SendTriggerSet(*connection_, NodeTriggerSet(location, host, port, dn), host, type, dn); });
}

bool CTriggerManager::DeleteTriggers() {
  const std::vector<std::string> dns = WatchedDns(info_);
  if (!CheckSetFits(dns)) return false;
  if (!connection_) {
    ReportCommunication();
    return false;
  }
  return AgentCall("Error deleting triggers. ", [&] {
    for (const std::string& dn : dns) {
      // These suffixes must match the names NodeTriggerSet builds.
      for (const char* suffix : {":Add", ":Mod", ":Del", ":RDN"}) {
        const std::string name = host_ + "_" + dn + suffix;
        try {
          connection_->deleteTrigger(name.c_str());
        } catch (const TriggerDBException&) {
          // Removed behind the console's back: already what was asked. A
          // trigger that is still there keeps the refusal.
          const std::exception_ptr refusal = std::current_exception();
          // The fetch decides what the refusal meant: null means the trigger is gone and the loop
          // goes on, while a trigger or a second refusal raises the first refusal again. The
          // fetched trigger is owned here and freed on each path.
          std::unique_ptr<trigger::Trigger> still;
          try {
            still.reset(connection_->fetchTrigger(name.c_str()));
          } catch (const TriggerDBException&) {
            std::rethrow_exception(refusal);
          }
          if (still) std::rethrow_exception(refusal);
        }
      }
    }
  });
}

bool CTriggerManager::DeleteAllTriggers() {
  if (!connection_) {
    ReportCommunication();
    return false;
  }
  return AgentCall(kAgentExceptionLead, [&] { connection_->deleteAllTriggers(); });
}

bool CTriggerManager::Commit() {
  // Cleared first, so an earlier success can't be taken for this one. Without a connection the
  // result is true but committed() stays false.
  committed_ = false;
  if (!connection_) return true;
  // AgentCall would hide whether the agent refused. That matters here: a refusal keeps the
  // connection, any other failure drops it.
  const TriggerCallResult result = CallTriggerAgent([&] { connection_->commit(); }, host_, agentPort_);
  if (!result.ok) {
    // A connection that failed is no longer in step with the agent.
    if (!result.refused) connection_.reset();
    prompt_.Show(result.text, "", PromptButtons::kOk, PromptIcon::kWarning);
    return false;
  }
  // Set before the new login, so committed() stays true if that login fails.
  committed_ = true;
  connection_->close();
  connection_.reset();
  // OpenConnection has already shown why it failed; the box below adds that this happened after
  // the commit.
  if (!OpenConnection()) {
    prompt_.Show("Couldn't restore connection with the server after commit", "", PromptButtons::kOk,
                 PromptIcon::kWarning);
    return false;
  }
  return true;
}

// Does not ask for a commit. A repeated call finds no connection and returns true.
bool CTriggerManager::Close() {
  if (!connection_) return true;
  connection_->close();
  connection_.reset();
  return true;
}

}  // namespace nim::varnel
