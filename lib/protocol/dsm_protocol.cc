/*
 * Owns one driver and passes the host's calls into it. A load reads the type policies, has
 * DSFactory build the driver and swaps it in; calls such as Connect, Listen and InitIterator then
 * take the timed lock, test the driver pointer again and run the driver's method through an
 * exception guard. Status and capability queries hold only the pointer lock. InitIterator also
 * goes through WithReconnect, which after a connection error calls RetryConnection and, through
 * it, Connect.
 */
#include "protocol/dsm_protocol.h"

#include <exception>
#include <memory>

#include "protocol/ds_factory.h"
#include "protocol/dsm_iterator.h"
#include "protocol/messages.h"
#include "protocol/messenger.h"
#include "protocol/string_table.h"

namespace nim::protocol {

using namespace nim::protocol_msg;

// The lock starts deferred so that try_lock_for bounds the wait. A thread that already holds the
// recursive mutex does not wait for itself.
DSMProtocol::DriverLock::DriverLock(DSMProtocol& wrapper, std::chrono::milliseconds wait, const char* busyText)
    : lock_(wrapper.GetSync(), std::defer_lock) {
  if (!lock_.try_lock_for(wait)) ConvertMessage(msg::MSG_WARNING, "%s", busyText);
}

DSMProtocol::DSMProtocol() = default;

DSMProtocol::~DSMProtocol() { UnloadProtocol(); }

// Must run inside a catch block: the bare throw raises the current exception again to learn its
// type, and with none it would end the process. For "Connect" and a what() of "refused" the remark
// is "Connect: refused".
void DSMProtocol::ThrowInternal(const char* name) {
  try {
    throw;
  } catch (const std::exception& e) {
    throw DSProtocolException(DSE_INTERNAL, (std::string(name) + ": " + e.what()).c_str());
  } catch (...) {
    throw DSProtocolException(DSE_INTERNAL, (std::string(name) + ": unknown exception").c_str());
  }
}

void DSMProtocol::ReadPolicies(CWinConfigEx& config) {
  // The list ends at the first missing number: with Type1, Type2 and Type4 entered, Type4 gets no
  // policy.
  for (int n = 1;; ++n) {
    const std::string type = config.GetString(DSProtocol::m_szCfgGeneral, n, "Type%d", "");
    if (type.empty()) break;
    if (config.GetBoolean(type.c_str(), "AddModify", 0)) add_modify_.Set(type, "1");
    if (config.GetBoolean(type.c_str(), "ModifyAdd", 0)) modify_add_.Set(type, "1");
  }
  refresher_ = config.GetString(DSProtocol::m_szCfgGeneral, "refresher", "0") == "1";
}

int DSMProtocol::LoadProtocol(CWinConfigEx* config, bool* storeKept) {
  if (storeKept != nullptr) *storeKept = true;
  if (config == nullptr) return 0;
  // Read before the driver takes the store over: from then on only the
  // driver (and its threads) may use it.
  ReadPolicies(*config);
  DSProtocol* driver = DSFactory::GetProtocol(config, storeKept);
  if (driver == nullptr) return 0;
  SwapDriver(driver);
  return 1;
}

int DSMProtocol::LoadProtocol(const char* path) {
  // Until the driver takes it, the store belongs to this pointer, so an exception from
  // ResolveParameters or ReadPolicies still frees it.
  auto config = std::make_unique<CWinConfigEx>(path, 0);
  config->ResolveParameters(1);
  ReadPolicies(*config);
  bool store_kept = true;
  DSProtocol* driver = DSFactory::GetProtocol(config.get(), &store_kept);
  if (!store_kept) config.release();  // the driver has it, or a broken plug-in may have freed it
  if (driver == nullptr) return 0;
  SwapDriver(driver);
  return 1;
}

void DSMProtocol::UnloadProtocol() { SwapDriver(nullptr); }

void DSMProtocol::SwapDriver(DSProtocol* driver) {
  // Declared outside the block so that the old driver is deleted after both locks are released.
  // Under them, a driver thread waiting in GetStatus would block the destructor that joins it.
  std::unique_ptr<DSProtocol> old;
  {
    // No call may be inside the old driver when it goes, so this waits
    // for the one in progress.
    std::lock_guard<std::recursive_timed_mutex> calls(sync_);
    // Waits for status and capability readers, which do not need sync_. It comes second because
    // Connect, holding sync_, takes driver_mutex_ through GetStatus; the reverse order could
    // deadlock.
    std::unique_lock<std::shared_mutex> pointer(driver_mutex_);
    old.reset(driver_);
    driver_ = driver;
  }
}

bool DSMProtocol::IsValidProtocol() const {
  std::shared_lock<std::shared_mutex> pointer(driver_mutex_);
  return driver_ != nullptr;
}

void DSMProtocol::IfNullThrowError() const {
  if (!IsValidProtocol()) DSProtocolException::Throw(DSE_NO_DRIVER, _LS(IDS_DRIVER_MISSING).c_str());
}

int DSMProtocol::Connect() {
  // Tested before the lock is held, so the driver may be unloaded during the wait; hence the
  // second test of driver_ below.
  IfNullThrowError();
  {
    DriverLock lock(*this, timeouts_.connect, "Driver busy on connect request");
    if (lock && driver_ != nullptr) {
      const bool was_open = GetStatus().ConnectionOk();
      try {
        Guarded("Connect", [this] { driver_->Connect(); });
      } catch (const DSProtocolException&) {
        ++failed_connects_;
        throw;
      }
      const bool open = GetStatus().ConnectionOk();
      // Connecting over an open connection adds nothing here, while a Connect that returns without
      // opening one counts as failed even though nothing was thrown.
      if (!was_open && open) ++sessions_opened_;
      if (!open) ++failed_connects_;
    }
  }
  return GetStatus().ConnectionOk() ? 1 : 0;
}

void DSMProtocol::Disconnect() {
  IfNullThrowError();
  DriverLock lock(*this, timeouts_.disconnect, "Driver busy on disconnect request");
  if (lock && driver_ != nullptr) Guarded("Disconnect", [this] { driver_->Disconnect(); });
}

int DSMProtocol::AttachAgent(CContext* context, int listen) {
  IfNullThrowError();
  {
    DriverLock lock(*this, timeouts_.agent, "Driver busy on attach agent request");
    if (lock && driver_ != nullptr) Guarded("AttachAgent", [&] { driver_->AttachAgent(context, listen); });
  }
  return GetStatus().AgentOk() ? 1 : 0;
}

void DSMProtocol::DetachAgent() {
  IfNullThrowError();
  DriverLock lock(*this, timeouts_.agent, "Driver busy on detach agent request");
  if (lock && driver_ != nullptr) Guarded("DetachAgent", [this] { driver_->DetachAgent(); });
}

void DSMProtocol::Listen(int on) {
  IfNullThrowError();
  DriverLock lock(*this, timeouts_.listen, "Driver busy on listen request");
  if (lock && driver_ != nullptr) Guarded("Listen", [&] { driver_->Listen(on); });
}

DSProtocolResult DSMProtocol::ExecAgentCommand(const char* command, CContext* context) {
  IfNullThrowError();
  // The same text as Listen: operators know the agent by that message.
  DriverLock lock(*this, timeouts_.agentCommand, "Driver busy on listen request");
  if (!lock || driver_ == nullptr) return DS_FAILURE;
  return Guarded("ExecAgentCommand", [&] { return driver_->ExecAgentCommand(command, context); });
}

void DSMProtocol::AttachListener(DSProtocolListener* listener) {
  if (!IsValidProtocol()) return;
  DriverLock lock(*this, timeouts_.listener, "Driver busy on AttachListener request");
  if (lock && driver_ != nullptr) Guarded("AttachListener", [&] { driver_->AttachListener(listener); });
}

void DSMProtocol::DetachListener(DSProtocolListener* listener) {
  if (!IsValidProtocol()) return;
  DriverLock lock(*this, timeouts_.listener, "Driver busy on AttachListener request");
  if (lock && driver_ != nullptr) Guarded("DetachListener", [&] { driver_->DetachListener(listener); });
}

bool DSMProtocol::InitIterator(DSMIterator& iterator, CContext* context) {
  IfNullThrowError();
  static const char kBusy[] = "Driver busy on sync request";
  DriverLock lock(*this, timeouts_.sync, kBusy);
  // A driver still busy after the wait has listed nothing: the run fails
  // rather than ending as an empty one.
  if (!lock) DSProtocolException::Throw(DSE_COMMAND, kBusy);
  if (driver_ == nullptr) return false;
  DSIterator* found = WithReconnect("GetIterator", [&] { return driver_->GetIterator(context); });
  return iterator.Init(found, this);
}

DSProtocolStatus DSMProtocol::GetStatus() const {
  // Shared, so a query need not wait for a long command holding sync_, yet SwapDriver cannot
  // replace the driver until the query is over.
  std::shared_lock<std::shared_mutex> pointer(driver_mutex_);
  if (driver_ == nullptr) return DSProtocolStatus();
  return Guarded("GetStatus", [this] { return driver_->GetStatus(); });
}

void DSMProtocol::GetCapabilities(CContext& capabilities) const {
  std::shared_lock<std::shared_mutex> pointer(driver_mutex_);
  if (driver_ != nullptr) Guarded("GetCapabilities", [&] { driver_->GetCapabilities(capabilities); });
}

bool DSMProtocol::AddModifyOk(const std::string& typeName) const { return !add_modify_.Get(typeName).empty(); }

bool DSMProtocol::ModifyAddOk(const std::string& typeName) const { return !modify_add_.Get(typeName).empty(); }

void DSMProtocol::RetryConnection(const DSProtocolException& error) {
  ConvertMessage(msg::MSG_WARNING, IDS_CONNECTION_ERROR, error.Remarks());
  const DSProtocolStatus::ConnState state = GetStatus().ConnectionStatus();
  // In these two states no reconnection is tried and the first error goes on to the caller; an
  // open or unknown state continues below.
  if (state == DSProtocolStatus::CONN_CLOSED || state == DSProtocolStatus::CONN_INVALID) {
    ConvertMessage(msg::MSG_ERROR, IDS_CONNECTION_INVALID);
    throw error;
  }
  ConvertMessage(msg::MSG_TRACE, IDS_RECONNECTING);
  int open = 0;
  // Shows later whether Connect counted the session itself. Starting from 3, a state that was not
  // open makes Connect count 4 and the test below adds nothing; a state still open leaves 3, which
  // that test raises to 4.
  const uint64_t sessions = sessions_opened_.load();
  try {
    // Connect takes sync_ again on this thread and counts a failure itself. An exception from it
    // replaces the first error, whereas a return without a connection throws the first error
    // below.
    open = Connect();
  } catch (const DSProtocolException&) {
    ConvertMessage(msg::MSG_ERROR, IDS_RECONNECT_FAILED);
    throw;
  }
  if (!open) {
    ConvertMessage(msg::MSG_ERROR, IDS_RECONNECT_FAILED);
    throw error;
  }
  // A driver that still called its connection open after the error has
  // made it anew all the same.
  if (sessions_opened_.load() == sessions) ++sessions_opened_;
  ConvertMessage(msg::MSG_TRACE, IDS_RECONNECT_OK);
}

}  // namespace nim::protocol
