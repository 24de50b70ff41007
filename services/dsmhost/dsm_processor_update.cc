// The processor's inbound road: changes from the router and the outcome of
// the changes it sent.
#include <cctype>

#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"
#include "dsmhost/dsm_processor.h"

namespace nim::dsmhost {

Nim::UpdateResult DSMProcessor::Update(const Nim::ChangeDescriptor&, Nim::UpdateMsg_var&, CContext*) {
  // Applying the router's changes through the driver is not part of this
  // host yet; refusing keeps the router from counting the change as done.
  throw Nim::DSMFailure("This DSM host does not apply changes from the router yet.");
}

void DSMProcessor::ExecAgentCommand(const std::string& name, CContext& context) {
  const std::string text = name + ": " + context.PrintString("; ");
  LogId(0, IDS_AGENT_COMMAND, text.c_str());
  try {
    DSMProtocol::ExecAgentCommand(name.c_str(), &context);
  } catch (const DSProtocolException& ex) {
    LogId(3, IDS_AGENT_DSM_FAILURE, text.c_str(), ex.Remarks());
  } catch (const CORBA::SystemException& ex) {
    LogId(3, IDS_AGENT_CORBA_EXCEPTION, text.c_str(), DescribeException(ex).c_str());
  }
}

void DSMProcessor::EndTransaction(const std::string& qid) {
  // Only a number this host gave closes anything: an empty or foreign text
  // must not close transaction 0 and everything before it.
  if (qid.empty() || qid.size() > 18) return;
  for (const char c : qid) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return;
  }
  governor_.Release(std::stol(qid));
}

}  // namespace nim::dsmhost
