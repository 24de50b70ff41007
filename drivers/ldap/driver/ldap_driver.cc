#include "driver/ldap_driver.h"

#include <cstdarg>
#include <cstdlib>

#include "driver/ldap_iterator.h"
#include "driver/ldap_messages.h"
#include "driver/protocol_holder.h"
#include "protocol/delimited_list.h"
#include "protocol/messenger.h"
#include "triggers/intercept.h"
#include "triggers/trigger_connector.h"
#include "vectors/vector_command.h"

using nim::trigger::resolveAddresses;

using nim::protocol::CContext;
using nim::protocol::CDelimitedList;
using nim::protocol::CNode;
using nim::protocol::ConvertMessage;
using nim::protocol::CWinConfigEx;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DSIterator;
using nim::protocol::DSMessageType;
using nim::protocol::DSProtocol;
using nim::protocol::DSProtocolResult;
using nim::protocol::DSProtocolStatus;
namespace msg = nim::protocol::msg;
using nim::protocol::MT_CHANGE;
using nim::protocol::MT_AGENT_OPENED;
using nim::protocol::MT_DEVICE_CLOSED;
using nim::protocol::MT_DEVICE_OPENED;
using nim::protocol::MT_WITHDRAW_CHANGE;

namespace nim::ldap {

using nim::text::IEquals;

namespace {

// Message type with which an agent command the driver does not know is
// handed back to the host.
constexpr DSMessageType kUnknownAgentCommand = static_cast<DSMessageType>(5);

}  // namespace

LDAPDriver::Settings LDAPDriver::ReadSettings(CWinConfigEx* config) {
  nim::ldap::messages::RegisterDriverTexts();
  CWinConfigEx empty(nullptr, 2);
  CWinConfigEx& cfg = config ? *config : empty;
  Settings settings;
  settings.store = std::make_unique<LDAPStore>();
  settings.store->Load(cfg);

  settings.triggers_active = !IEquals(cfg.GetString("RIRuriz", "Active", "yes"), "no");
  if (settings.triggers_active) {
    settings.trigger_port = cfg.GetInt("RIRuriz", "Port", 31500);
    ConvertMessage(msg::MSG_INFO, "***** The port for the RIRuriz connection is %d *****", settings.trigger_port);
    // Loopback unless the agent runs on another host and the site says so.
    settings.trigger_address = cfg.GetString("RIRuriz", "ListenAddress", "127.0.0.1");
    // Where configured, only the trigger agent's host may connect.
    std::vector<std::string> hosts;
    CDelimitedList::List2Array(hosts, cfg.GetString("RIRuriz", "AgentHost", ""), ',');
    for (const std::string& host : hosts) {
      if (host.empty()) continue;
      const std::vector<std::string> addresses = resolveAddresses(host.c_str());
      if (addresses.empty()) {
        ConvertMessage(msg::MSG_WARNING, "Trigger agent host %s does not resolve; it cannot connect", host.c_str());
      }
      settings.agent_addresses.insert(settings.agent_addresses.end(), addresses.begin(), addresses.end());
    }
    if (!hosts.empty() && settings.agent_addresses.empty()) {
      // A configured filter that matches nobody must not turn into "anyone".
      settings.agent_addresses.push_back("-");
    }
    // Seconds an agent waits for the router's verdict (fractions allowed).
    const std::string verdict = cfg.GetString("RIRuriz", "VerdictTimeout", "");
    if (!verdict.empty()) {
      char* end = nullptr;
      const double seconds = std::strtod(verdict.c_str(), &end);
      if (end != verdict.c_str() && *end == '\0' && seconds >= 0.01 && seconds <= 86400.0) {
        settings.verdict_timeout = std::chrono::milliseconds(static_cast<long long>(seconds * 1000.0));
      } else {
        ConvertMessage(msg::MSG_WARNING, "[RIRuriz] VerdictTimeout=%s is not a number of seconds; 300 is used",
                       verdict.c_str());
      }
    }
  } else {
    ConvertMessage(msg::MSG_INFO,
                   "***** WARNING: This DSM will not listen to RIRuriz (Active=no in the [RIRuriz]) *****");
  }

  settings.class_mapping.Load(cfg);
  settings.trace_triggers = cfg.GetInt("General", "KWEPOutput", 0) == 1;
  settings.exempt_account = cfg.GetString("_Root_", "testexemptaccount", "");

  // Items are kept as written, empty ones too: a list is matched name by name.
  const std::string mandatory = cfg.GetString("General", "MandatoryAttributes", "");
  if (!mandatory.empty()) {
    size_t start = 0;
    for (size_t comma = mandatory.find(',');; comma = mandatory.find(',', start)) {
      settings.mandatory_attributes.push_back(mandatory.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  return settings;
}

LDAPDriver::LDAPDriver(const char* dsmId, CWinConfigEx* config) : LDAPDriver(dsmId, config, ReadSettings(config)) {}

LDAPDriver::LDAPDriver(const char* dsmId, CWinConfigEx* config, Settings settings) noexcept
    : DSProtocol(dsmId, config),
      class_mapping_(std::move(settings.class_mapping)),
      store_(std::move(settings.store)),
      trace_triggers_(settings.trace_triggers),
      triggers_active_(settings.triggers_active),
      trigger_port_(settings.trigger_port),
      trigger_address_(std::move(settings.trigger_address)),
      agent_addresses_(std::move(settings.agent_addresses)),
      verdict_timeout_(settings.verdict_timeout),
      interceptor_(std::make_unique<ObjectInterceptor>(*this, std::move(settings.exempt_account))),
      vector_commands_(std::make_unique<VectorCommands>(*this)),
      mandatory_attributes_(std::move(settings.mandatory_attributes)) {
  // The store tells the driver through the plug-in's holder when a lost
  // connection could not be restored.
  GetProtocolHolder().SetDeviceClosedCallback(
      [this] {
        SetConnectionState(DSProtocolStatus::CONN_CLOSED);
        Notify(MT_DEVICE_CLOSED, nullptr, nullptr);
      },
      this);
  if (triggers_active_) {
    TriggerConnector::Options options;
    options.bind_address = trigger_address_;
    options.agent_addresses = agent_addresses_;
    options.verdict_timeout = verdict_timeout_;
    options.writes = &driver_lock_;
    // Taken late (another program held a port): the host may run from now on.
    options.listening = [this] { Notify(MT_AGENT_OPENED, nullptr, nullptr); };
    connector_ = std::make_unique<TriggerConnector>(options);
    auto intercept = [this](TriggerMessage& message, CContext& context) {
      return interceptor_->OnObjectIntercepted(message, context);
    };
    // The host drops a change its agent is about to be told was not applied.
    auto withdraw = [this](const std::string& client_number, const std::string& transaction,
                           const std::string& connector) {
      auto request = std::make_unique<CContext>();
      request->Set("clientNumber", client_number);
      request->Set(kClientConnectorKey, connector);
      request->Set("_tid", transaction);
      return Notify(MT_WITHDRAW_CHANGE, nullptr, request.release()) == 1
                 ? TriggerConnector::Withdrawal::kWithdrawn
                 : TriggerConnector::Withdrawal::kPassedOn;
    };
    // A port that cannot be taken now is tried again by the connector; the
    // agent counts as closed meanwhile.
    connector_->Start(intercept, trigger_port_, withdraw);
  }
}

LDAPDriver::~LDAPDriver() {
  // The listener threads call into the driver: they end before anything else goes.
  if (connector_) connector_->Stop();
  GetProtocolHolder().Clear(this);
}

void LDAPDriver::Connect() {
  bool connected = false;
  {
    std::unique_lock<std::timed_mutex> lock(driver_lock_, lock_timeouts_.command);
    if (!lock) {
      ConvertMessage(msg::MSG_ERROR, nim::ldap::messages::IDS_LOCK_TIMEOUT);
      return;
    }
    connected = store_->Connect();
  }
  SetConnectionState(connected ? DSProtocolStatus::CONN_OPEN : DSProtocolStatus::CONN_CLOSED);
  Notify(connected ? MT_DEVICE_OPENED : MT_DEVICE_CLOSED, nullptr, nullptr);
}

DSProtocolStatus LDAPDriver::GetStatus() const {
  const DSProtocolStatus::ConnState state = connection_state_;
  // The directory's changes come only through the trigger listener: while
  // it does not listen, the agent is closed and the host does not run.
  const bool hearing = !triggers_active_ || (connector_ && connector_->IsRunning());
  return DSProtocolStatus(state, hearing ? state : DSProtocolStatus::CONN_CLOSED, hearing ? 1 : 0);
}

DSProtocolResult LDAPDriver::ExecAgentCommand(const char* command, CContext* context) {
  const std::string text = command ? command : "";
  if (text == "COMMIT" || text == "COMMIT_MODIFIED" || text == "REJECT") {
    // Without the listener nobody waits, and the verdict needs no answer.
    if (connector_) connector_->AnswerCommit(context, text == "REJECT" ? TriggerConnector::kRejected
                                                                        : TriggerConnector::kAccepted);
    return DS_SUCCESS;
  }
  if (text == "REQUESTER_WAITS") {
    // The master validates a change of this directory: it goes on only
    // while its agent still waits for the verdict.
    std::string why = "No trigger listener runs; no agent waits for this change";
    if (context && connector_ && connector_->RequesterWaits(*context, &why)) return DS_SUCCESS;
    if (context) {
      context->Set("DSMErrType", "DSM");
      context->Set("_message", why);
    }
    return DS_FAILURE;
  }
  Notify(kUnknownAgentCommand, nullptr, new CContext());
  return DS_FAILURE;
}

bool LDAPDriver::IsMandatoryAttribute(const std::string& name) const {
  for (const auto& m : mandatory_attributes_) {
    if (IEquals(m, name)) return true;
  }
  return false;
}

DSProtocolResult LDAPDriver::Report(CContext& context, int id, ...) {
  va_list args;
  va_start(args, id);
  const std::string text = nim::ldap::messages::FormatTextV(id, args);
  va_end(args);
  context.Set("DSMErrType", "DSM");
  context.Set("_message", text);
  ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
  return DS_FAILURE;
}

DSIterator* LDAPDriver::GetIterator(CContext* context) {
  // Freed here when a listing throws; the host releases it otherwise.
  std::unique_ptr<LDAPIterator> iterator(new LDAPIterator(this));
  for (int n = 1; context; ++n) {
    const std::string type = context->Get("type" + std::to_string(n));
    if (type.empty()) break;
    iterator->AddType(type);
  }
  return iterator.release();
}

void LDAPDriver::SetAgentStore(std::unique_ptr<LDAPStore> store) { interceptor_->SetAgentStore(std::move(store)); }

LDAPStore* LDAPDriver::AgentStore() const { return interceptor_->AgentStore(); }

std::string LDAPDriver::InterceptVector(const VectorTriggerMessage& message, CContext& context,
                                        const std::string& parent_dn) {
  return interceptor_->InterceptVector(message, context, parent_dn);
}

void LDAPDriver::SetVectorLockTimeout(std::chrono::milliseconds timeout) { vector_commands_->SetLockTimeout(timeout); }

long LDAPDriver::NotifyChangeLines(const std::vector<std::string>& lines, CContext& context) {
  return NotifyLines(MT_CHANGE, lines, &context);
}

void LDAPDriver::HandOverToReverseSync(CNode* node, int operation, DSProtocolResult result, bool vector_form) {
  reverse_sync_handover_.HandOver(node, operation, result, GetConfig(), vector_form);
}

}  // namespace nim::ldap
