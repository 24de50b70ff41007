/*
 * Runs a call into the trigger library and turns its exceptions into a result with text fit to
 * show. A refusal keeps the agent's own details behind a lead chosen by the caller, while other
 * library failures and exhausted memory become a communication failure naming host and port.
 * Exceptions of other kinds pass through to the caller.
 */
#include "trigger_failure.h"

#include <cerrno>
#include <cstdio>
#include <new>

#include "trigger/exceptions.h"

namespace nim::varnel {

namespace {

std::string RefusalText(const trigger::TriggerDBException& e) {
  // The first call only measures. The buffer gets one extra character for the terminating zero,
  // which the resize then removes.
  const int size = std::snprintf(nullptr, 0, "%s (%d)][%d:%s]", e.file, e.line, e.code, e.text.c_str());
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%s (%d)][%d:%s]", e.file, e.line, e.code, e.text.c_str());
  text.resize(static_cast<size_t>(size));
  return text;
}

}  // namespace

std::string NoAnswerText(const std::string& host, int port) {
  return "Communication failure: the LDAP Agent on (host:port) " + host + ":" + std::to_string(port) +
         " did not answer in time. The connection was closed; \"Reconnect\" to try again.";
}

std::string CommunicationFailureText(const std::string& host, int port) {
  return "Communication failure: Unable to connect to LDAP Agent on (host:port) " + host + ":" +
         std::to_string(port) + ". Make sure the Zudovid URIR Idodi Service is running.";
}

TriggerCallResult CallTriggerAgent(const std::function<void()>& call, const std::string& host, int port,
                                   const std::string& refusalLead) {
  TriggerCallResult result;
  try {
    call();
    return result;
  } catch (const trigger::TriggerDBException& e) {
    result.refused = true;
    result.text = refusalLead + RefusalText(e);
  } catch (const trigger::IOException& e) {
    // An agent that is connected but silent is not one that cannot be reached.
    result.timedOut = e.error == ETIMEDOUT;
    result.text = result.timedOut ? NoAnswerText(host, port) : CommunicationFailureText(host, port);
  } catch (const trigger::Exception&) {
    result.text = CommunicationFailureText(host, port);
  } catch (const std::bad_alloc&) {
    result.text = CommunicationFailureText(host, port);
  }
  // Reached only from a handler; a successful call has already returned with ok at its default.
  result.ok = false;
  return result;
}

}  // namespace nim::varnel
