/*
 * Routes the host's requests to the object handlers, connector and listener, and turns their
 * results into protocol results, exceptions and notifications. LoadTypes fills the table of
 * handlers, which both ExecCommand and GetIterator search by type name. Handlers report through an
 * iterator, whose status decides what the host gets. The type tables, the alias table and the set
 * of requested types have a lock each, held only for the access itself and not while a handler
 * runs.
 */
#include "framework/ds_driver_base.h"

#include <new>

#include "protocol/earlier_try.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"
#include "text/ascii_case.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CWinConfigEx;
using nim::protocol::ConvertMessage;
using nim::protocol::DSE_COMMAND;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSE_INTERNAL;
using nim::protocol::DSErrorCode;
using nim::protocol::DSIterator;
using nim::protocol::DSProtocol;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolResult;
using nim::protocol::DSProtocolStatus;
using nim::protocol::DS_ALREADY_EXISTS;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_IGNORED;
using nim::protocol::DS_INDETERMINATE;
using nim::protocol::DS_NOT_FOUND;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DS_SUCCESS_MODIFIED;
using nim::protocol::MT_AGENT_CLOSED;
using nim::protocol::MT_AGENT_OPENED;
using nim::protocol::MT_CHANGE;
using nim::protocol::MT_DEVICE_CLOSED;
using nim::protocol::MT_DEVICE_OPENED;
namespace msg = nim::protocol::msg;

namespace nim::dsdriver {
namespace {

const DSProtocolStatus kUnknownStatus(DSProtocolStatus::CONN_UNKNOWN, DSProtocolStatus::CONN_UNKNOWN, 0);

// Handlers run the operations' names as the host spells them; TEST and
// QUERY only look, so a node they hand back is no addition.
bool IsLookingOperation(const char* operation) {
  return operation != nullptr &&
         (nim::text::ICompare(operation, "TEST") == 0 || nim::text::ICompare(operation, "QUERY") == 0);
}

}  // namespace

DSDriverBase::DSDriverBase(const char* dsmId, CWinConfigEx* config, const std::string& driverName)
    : DSProtocol(dsmId, nullptr), driver_name_(driverName), config_(config) {}

DSDriverBase::~DSDriverBase() {
  // The listener goes first: its queued notifications use the handlers and
  // the connector.
  listener_.reset();
  {
    // The aliases are plain pointers to handlers owned by the type table, so they are dropped
    // before their owners.
    std::lock_guard<std::mutex> lock(aliases_lock_);
    aliases_.clear();
  }
  {
    std::lock_guard<std::mutex> lock(types_lock_);
    types_.clear();
  }
  connector_.reset();
}

// Until this is called the configuration is only borrowed. Call it at most once: a second reset
// with the same pointer would delete the object still in use.
void DSDriverBase::AdoptConfig() { owned_config_.reset(config_); }

// Reads Type1, Type2 and so on, and stops after ten missing numbers in a row. With only Type1 and
// Type5 set, both are loaded and the search ends at Type15. The factory may answer null to leave a
// type out.
void DSDriverBase::LoadTypes(const HandlerFactory& make) {
  if (config_ == nullptr) return;
  int misses = 0;
  for (int n = 1; misses < 10; ++n) {
    const std::string type = config_->GetString(kRootSection, n, "Type%d", "");
    if (type.empty()) {
      ++misses;
      continue;
    }
    misses = 0;
    std::unique_ptr<DSObjectHandler> handler = make(type);
    if (!handler) continue;
    DSObjectHandler* raw = handler.get();
    std::string name = raw->GetName(0);
    if (name.empty()) name = type;
    {
      std::lock_guard<std::mutex> lock(types_lock_);
      // The first handler of a name wins. After a failed insertion the raw pointer may refer to a
      // destroyed handler, so the loop goes on without touching it.
      if (!types_.emplace(name, std::move(handler)).second) {
        ConvertMessage(msg::MSG_WARNING, "Object type %s is configured twice; Type%d is ignored", name.c_str(), n);
        continue;
      }
    }
    // A handler's further names end with an empty one or with a repetition of the one before.
    // Starting from the main name also covers a handler that answers the same name for every
    // index.
    std::string previous = name;
    for (int i = 1;; ++i) {
      const std::string alias = raw->GetName(i);
      if (alias.empty() || nim::text::ICompare(alias, previous) == 0) break;
      {
        std::lock_guard<std::mutex> lock(aliases_lock_);
        // An alias already taken stays with the handler that had it first.
        aliases_.emplace(alias, raw);
      }
      previous = alias;
    }
  }
}

// The host is told only after a login without a pending error; a failed attempt is silent here and
// throws nothing of its own.
void DSDriverBase::Connect() {
  if (connector_ && connector_->Connect() && connector_->GetError() == 0) {
    Status().ConnectionStatus(DSProtocolStatus::CONN_OPEN);
    Notify(MT_DEVICE_OPENED, nullptr, nullptr);
  }
}

void DSDriverBase::Disconnect() {
  if (!connector_) return;
  // Must be read before disconnecting, which clears both flags.
  const bool was_open = connector_->IsLoggedIn() || connector_->IsOpen();
  if (connector_->Disconnect() && connector_->GetError() == 0 && was_open) {
    Status().ConnectionStatus(DSProtocolStatus::CONN_CLOSED);
    Notify(MT_DEVICE_CLOSED, nullptr, nullptr);
  }
}

void DSDriverBase::AttachAgent(CContext* /*context*/, int listen) {
  if (listener_ && listener_->Attach(listen != 0) && listener_->GetError() == 0) {
    Status().AgentListening(listen);
    // Attaching without listening updates the listening status but does not announce the agent as
    // opened.
    if (listen != 0) {
      Status().AgentStatus(DSProtocolStatus::CONN_OPEN);
      Notify(MT_AGENT_OPENED, nullptr, nullptr);
    }
  }
}

void DSDriverBase::DetachAgent() {
  if (!listener_) return;
  // Taken before detaching, so that an agent which was already stopped is not announced as closed
  // again.
  const int state = listener_->GetState();
  if (listener_->Detach() && listener_->GetError() == 0 && state != 0) {
    Status().AgentStatus(DSProtocolStatus::CONN_CLOSED);
    Notify(MT_AGENT_CLOSED, nullptr, nullptr);
  }
}

void DSDriverBase::Listen(int on) {
  if (!listener_) return;
  const int state = listener_->GetState();
  const int target = on != 0 ? DSListener::kListening : DSListener::kStopped;
  // The listener is called even when it is already in the wanted state, but only a real change is
  // announced.
  if (listener_->Listen(on != 0) && listener_->GetError() == 0 && state != target) {
    Status().AgentListening(on);
    Status().AgentStatus(on != 0 ? DSProtocolStatus::CONN_OPEN : DSProtocolStatus::CONN_CLOSED);
    Notify(on != 0 ? MT_AGENT_OPENED : MT_AGENT_CLOSED, nullptr, nullptr);
  }
}

DSProtocolResult DSDriverBase::ExecAgentCommand(const char* command, CContext* context) {
  if (!listener_) return DS_INDETERMINATE;
  CContext empty;
  return listener_->ExecCommand(command, context != nullptr ? *context : empty);
}

// Runs one operation on the handler of the node's type. A missing node or an unknown type is
// ignored, not failed. Session and other errors are thrown, while the remaining outcomes are
// returned, some with their text in the context under "_message".
DSProtocolResult DSDriverBase::ExecCommand(const char* operation, CNode* node, CNode*& result, CContext* context) {
  result = nullptr;
  if (node == nullptr) return DS_IGNORED;
  DSObjectHandler* handler = FindObjectHandler(node->GetName().c_str(), false);
  if (handler == nullptr) return DS_IGNORED;

  DSDriverIterator iterator(this);
  iterator.SetEarlierTryMayHaveMadeIt(context != nullptr &&
                                      context->Get(nim::protocol::kMayHaveBeenMadeKey) == "1");
  const bool looking = IsLookingOperation(operation);
  handler->Execute(operation, connector_.get(), node, &iterator, context);

  switch (iterator.GetStatus()) {
    case kStatusDone:
      result = iterator.TakeNode(-1, true);
      // A node left by a change means that the device altered or added values, which the host must
      // learn of; after TEST or QUERY it is just the answer.
      return result != nullptr && !looking ? DS_SUCCESS_MODIFIED : DS_SUCCESS;
    case kStatusSessionError:
      throw DSProtocolException(DSE_CONNECTION, kUnknownStatus, iterator.GetMessage().c_str());
    case kStatusOtherError:
      throw DSProtocolException(DSE_COMMAND, kUnknownStatus, iterator.GetMessage().c_str());
    case kStatusExists:
      return DS_ALREADY_EXISTS;
    case kStatusIndeterminate:
      // Not a connection error: the change may have been made. The host
      // keeps it and sends it again, saying so: its next try counts it made
      // only when the device holds the change's values.
      if (context != nullptr) context->Set("_message", iterator.GetMessage());
      return DS_INDETERMINATE;
    case kStatusNotFound:
      return DS_NOT_FOUND;
    case kStatusIgnored:
      if (context != nullptr) context->Set("_message", iterator.GetMessage());
      return DS_IGNORED;
    default:
      if (context != nullptr) context->Set("_message", iterator.GetMessage());
      return DS_FAILURE;
  }
}

// Always throws; the return type only lets callers write it in a return statement. The message is
// copied first because it belongs to the iterator being deleted.
DSDriverIterator* DSDriverBase::Fail(DSDriverIterator* iterator, DSErrorCode code) {
  const std::string message = iterator->GetMessage();
  delete iterator;
  throw DSProtocolException(code, kUnknownStatus, message.c_str());
}

// Answers an iterator the caller then owns, or null when there is nothing to deliver. A context
// with "_timestamp" runs the first handler once for all requested types; otherwise each named type
// is listed by its own handler into one shared iterator.
DSIterator* DSDriverBase::GetIterator(CContext* contextIn) {
  CContext empty;
  CContext& context = contextIn != nullptr ? *contextIn : empty;
  ConvertMessage(msg::MSG_TRACE, "GetIterator is invoked. The context is:\n%s\n",
                 context.AsString(static_cast<char>(0xB1)).c_str());

  auto* iterator = new (std::nothrow) DSDriverIterator(this);
  if (iterator == nullptr) throw DSProtocolException(DSE_INTERNAL, kUnknownStatus, "Memory failure");

  auto finish = [&](bool succeeded) -> DSIterator* {
    // An iterator without nodes is deleted and answered as null, so callers must expect null after
    // a successful run too.
    if (succeeded && iterator->NodeCount() > 0) return iterator;
    delete iterator;
    return nullptr;
  };
  auto map_first_handler_status = [&]() -> DSIterator* {
    switch (iterator->GetStatus()) {
      case kStatusDone:
        return finish(true);
      case kStatusSessionError:
        return Fail(iterator, DSE_CONNECTION);
      case kStatusOtherError:
        return Fail(iterator, DSE_COMMAND);
      default:
        // For the first handler every status but success is an error; even "not found" or
        // "ignored" ends in an exception.
        return Fail(iterator, DSE_INTERNAL);
    }
  };

  if (!context.Get("_timestamp").empty()) {
    DSObjectHandler* first = FindObjectHandler(nullptr, false);
    if (first == nullptr) return finish(false);
    {
      std::lock_guard<std::mutex> lock(requested_lock_);
      // Each such request replaces the set left by the one before, which is what HasObjectType
      // answers from.
      requested_types_.clear();
      all_types_ = false;
      for (int n = 1;; ++n) {
        const std::string type = context.Get("type" + std::to_string(n));
        // The numbering must have no gap: with type1 and type3 set, only type1 is seen.
        if (type.empty()) break;
        if (type == "*") {
          all_types_ = true;
          break;
        }
        requested_types_.insert(type);
      }
      if (requested_types_.empty() && !all_types_) {
        // Without numbered types a plain "type" must be the asterisk, which stands for all types;
        // otherwise nothing is delivered.
        if (context.Get("type") != "*") return finish(false);
        all_types_ = true;
      }
    }
    // Runs after the lock is released, because HasObjectType takes the same lock and a handler
    // asking it from here would otherwise block.
    first->Execute(nullptr, connector_.get(), nullptr, iterator, &context);
    return map_first_handler_status();
  }

  bool any_type = false;
  bool succeeded = false;
  for (int n = 1;; ++n) {
    const std::string type = context.Get("type" + std::to_string(n));
    if (type.empty()) break;
    any_type = true;
    DSObjectHandler* handler = FindObjectHandler(type.c_str(), false);
    // An unknown type is skipped. If no named type is known, the result is null and the first
    // handler is not used in their place.
    if (handler == nullptr) continue;
    handler->Execute(nullptr, connector_.get(), nullptr, iterator, &context);
    const int status = iterator->GetStatus();
    if (status != kStatusDone) {
      // A listing that failed, was refused or was cut short fails the whole
      // synchronisation: the objects read before the failure are not all
      // of the type, and sending them would report the type complete.
      std::string message = iterator->GetMessage();
      if (message.empty()) message = "status " + std::to_string(status);
      iterator->SetMessage("The listing of " + type + " failed: " + message);
      return Fail(iterator, status == kStatusSessionError ? DSE_CONNECTION : DSE_COMMAND);
    }
    succeeded = true;
  }
  // Reached only when the context names no type at all; the first handler in table order then does
  // the listing.
  if (!any_type && !succeeded) {
    DSObjectHandler* first = FindObjectHandler(nullptr, false);
    if (first == nullptr) return finish(false);
    first->Execute(nullptr, connector_.get(), nullptr, iterator, &context);
    return map_first_handler_status();
  }
  return finish(succeeded);
}

// A null name asks for the first handler in table order. Native names are looked up among the
// aliases only, which do not hold a handler's main name. The pointer answered stays owned by the
// type table.
DSObjectHandler* DSDriverBase::FindObjectHandler(const char* name, bool byNativeName) {
  if (name == nullptr) {
    std::lock_guard<std::mutex> lock(types_lock_);
    return types_.empty() ? nullptr : types_.begin()->second.get();
  }
  if (byNativeName) {
    std::lock_guard<std::mutex> lock(aliases_lock_);
    auto it = aliases_.find(name);
    return it == aliases_.end() ? nullptr : it->second;
  }
  std::lock_guard<std::mutex> lock(types_lock_);
  auto it = types_.find(name);
  return it == types_.end() ? nullptr : it->second.get();
}

// Answers a copy, so the caller can walk the names without holding the lock.
std::set<std::string> DSDriverBase::TypeNames() {
  std::lock_guard<std::mutex> lock(types_lock_);
  std::set<std::string> names;
  for (const auto& entry : types_) names.insert(entry.first);
  return names;
}

std::string DSDriverBase::ResolveVariable(const std::string& name) {
  // The name is accepted with or without percent signs and in any case; an unknown variable gives
  // an empty text.
  if (nim::text::ICompare(name, "%DSID%") == 0 || nim::text::ICompare(name, "DSID") == 0) return GetDSMID();
  return std::string();
}

bool DSDriverBase::MatchesConnector(const char* name) { return connector_ && connector_->IsNamed(name); }

bool DSDriverBase::HasObjectType(const char* type) {
  std::lock_guard<std::mutex> lock(requested_lock_);
  // Reflects the last request with a "_timestamp". A null type matches only when all types were
  // requested.
  return all_types_ || (type != nullptr && requested_types_.count(type) > 0);
}

long DSDriverBase::NotifyChange(CNode* node, CContext* context) { return Notify(MT_CHANGE, node, context); }

bool DSDriverBase::IsListening() { return listener_ && listener_->GetState() == DSListener::kListening; }

}  // namespace nim::dsdriver
