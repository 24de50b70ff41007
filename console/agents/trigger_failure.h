#pragma once
// What the operator is told when a call into the trigger library fails: the
// agent's own refusal with its file, line, code and text, or, for any other
// failure (the connection could not be made, was lost, or an allocation
// failed), that the agent could not be reached.

#include <functional>
#include <string>

namespace nim::varnel {

// "Communication failure: the LDAP Agent on (host:port) ... did not answer
// in time ...": a reply that did not come within the reply bound.
std::string NoAnswerText(const std::string& host, int port);

// How the agent's refusals are introduced.
constexpr const char* kAgentExceptionLead = "Exception occured \n[File:   ";

// "Communication failure: Unable to connect to LDAP Agent on (host:port) ..."
std::string CommunicationFailureText(const std::string& host, int port);

// How a call into the trigger library ended.
struct TriggerCallResult {
  bool ok = true;
  // The agent answered with an error (TriggerDBException); a failure that
  // is not refused is the connection's.
  bool refused = false;
  // The agent was reached but did not answer within the reply bound.
  bool timedOut = false;
  // For a failed call, the text for the operator: a refusal as `refusalLead`
  // followed by "<file> (<line>)][<code>:<text>]", a reply that did not come
  // in time as NoAnswerText, anything else as the communication failure
  // with the agent at host:port.
  std::string text;
};

// Runs `call`. The trigger library's exceptions and a failed allocation are
// answered; any other exception passes through.
TriggerCallResult CallTriggerAgent(const std::function<void()>& call, const std::string& host, int port,
                                   const std::string& refusalLead = kAgentExceptionLead);

}  // namespace nim::varnel
