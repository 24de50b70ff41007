/*
 * Carries out the query and change commands for call vectors and turns their outcome into a driver
 * result. Run holds the driver lock from dispatch to return, so the directory writes and the
 * hand-over to the reverse synchronisation happen under it. Update derives the search base from
 * the node's own values, opens a VectorStore there for this one command, and then deletes the
 * vector or saves it. Failures in the store arrive as exceptions and end as DS_FAILURE with a text
 * in the context.
 */
#include "vectors/vector_command.h"

#include <mutex>

#include "client/ccldap_connection.h"
#include "driver/ldap_driver.h"
#include "driver/ldap_messages.h"
#include "protocol/change_node.h"
#include "protocol/messenger.h"
#include "vectors/call_vector.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::ConvertMessage;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DSProtocolResult;
namespace msg = nim::protocol::msg;
using nim::protocol::NodePosition;

namespace nim::ldap {

using namespace nim::ldap::messages;

DSProtocolResult VectorCommands::Run(const std::string& op, CNode* node, CNode*& result, CContext& context) {
  // The mutex is not recursive: a thread that already holds the driver lock must not call Run.
  std::unique_lock<std::timed_mutex> lock(driver_.DriverLock(), lock_timeout_);
  if (!lock) {
    ConvertMessage(msg::MSG_ERROR, IDS_LOCK_TIMEOUT);
    return DS_FAILURE;
  }
  if (op == "QUERY") return driver_.QueryObject(node, result, context);
  if (op == "ADD") return Update(node, LDAPStore::kAdd, context);
  if (op == "MODIFY") return Update(node, LDAPStore::kModify, context);
  if (op == "DELETED") return Update(node, LDAPStore::kDelete, context);
  return DS_FAILURE;
}

DSProtocolResult VectorCommands::Update(CNode* node, int operation, CContext& context) {
  if (operation != LDAPStore::kAdd && operation != LDAPStore::kModify && operation != LDAPStore::kDelete) {
    return DS_FAILURE;
  }
  const LDAPObjectDef* def = driver_.GetClassMapping().FindClass(node->GetName());
  if (!def) return DS_FAILURE;
  LDAPValueMap values;
  NodePosition position = 0;
  for (CNode* child = node->Get1stChildPtr(&position); child; child = node->GetNextChildPtr(&position)) {
    // A child named like a mapped class is no value of this node and stays out of the DN; of two
    // leaves with one name the last counts.
    if (!driver_.GetClassMapping().FindClass(child->GetName())) values[child->GetName()] = child->GetValue("");
  }
  const std::string base = def->BuildRootDN(values);
  if (base.empty()) return DS_FAILURE;

  CCLDAP::Connection* connection = nullptr;
  LDAPStore* agent_store = driver_.AgentStore();
  if (agent_store && agent_store->GetConnection() && agent_store->GetConnection()->GetHandle()) {
    connection = agent_store->GetConnection();
  } else {
    connection = driver_.Store().GetConnection();
  }
  if (!connection || !connection->GetHandle()) return DS_FAILURE;

  try {
    // Without load the store starts empty, whatever the directory holds under the base.
    ZQMVectors::VectorStore store(connection->GetHandle(), base, false);
    const std::vector<std::string> ignore = ReadIgnoreList(driver_.Config());
    if (operation == LDAPStore::kDelete) {
      if (!ApplyVectorChange(store, node, ignore)) return DS_FAILURE;
      // -1 picks the first vector held; with none held GetVector throws, and the outer handler
      // answers.
      return store.DeleteVector(store.GetVector(-1).Number()) ? DS_SUCCESS : DS_FAILURE;
    }
    ApplyVectorChange(store, node, ignore);
    try {
      // Save tries every changed vector before it throws, so detail may join several texts.
      store.Save();
    } catch (const ZQMVectors::ZQMVecException& e) {
      std::string detail;
      for (const auto& text : store.ErrorTexts()) detail += (detail.empty() ? "" : "; ") + text;
      ConvertMessage(msg::MSG_ERROR, "%s %s", e.what(), detail.c_str());
      context.Set("DSMErrType", "LDAP");
      context.Set("_message", e.Text() + (detail.empty() ? "" : " " + detail));
      return DS_FAILURE;
    }
    driver_.HandOverToReverseSync(node, operation, DS_SUCCESS, true);
    return DS_SUCCESS;
  } catch (const ZQMVectors::ZQMVecException& e) {
    ConvertMessage(msg::MSG_ERROR, "Call vector under %s: %s", base.c_str(), e.what());
    context.Set("DSMErrType", "DSM");
    context.Set("_message", e.Text());
  }
  return DS_FAILURE;
}

}  // namespace nim::ldap
