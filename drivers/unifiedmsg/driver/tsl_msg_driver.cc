/*
 * Carries out the host's commands and the poller's reads on one directory store, one at a time
 * under driver_lock_. ExecCommand sends call vectors to ApplyVectorCall and other nodes to the
 * object methods, which run with that lock already held. A good connect of the store calls
 * StartPoller, and the poller later comes back through OnObjectIntercepted and ReadEntryLocked,
 * which take the lock themselves. Since StartPoller takes poller_lock_ while driver_lock_ is held,
 * the two must never be taken the other way round. Connects and lost connections set
 * connection_state_, which GetStatus joins with the state of the poke listener.
 */
#include "driver/tsl_msg_driver.h"

#include <cstdarg>
#include <cstdlib>

#include "client/ccldap_message.h"
#include "client/ccldap_search.h"
#include "client/ldap_result_code.h"
#include "driver/ldap_iterator.h"
#include "driver/ldap_messages.h"
#include "driver/protocol_holder.h"
#include "driver/um_definitions.h"
#include "driver/um_messages.h"
#include "layout/layout.h"
#include "net/tcp.h"
#include "protocol/messenger.h"
#include "protocol/string_table.h"
#include "protocol/win_config.h"
#include "text/ascii_case.h"
#include "vectors/call_vector.h"
#include "vectors/vector_store.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CWinConfigEx;
using nim::protocol::ConvertMessage;
using nim::protocol::DSIterator;
using nim::protocol::DSMessageType;
using nim::protocol::DSProtocol;
using nim::protocol::DSProtocolResult;
using nim::protocol::DSProtocolStatus;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_NOT_FOUND;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DS_SUCCESS_MODIFIED;
using nim::protocol::MT_AGENT_OPENED;
using nim::protocol::MT_DEVICE_CLOSED;
using nim::protocol::MT_DEVICE_OPENED;
using nim::protocol::NODE_ARRAY;
using nim::protocol::NodePosition;
using nim::protocol::_LS;
namespace msg = nim::protocol::msg;

namespace nim::um {

using nim::text::IEquals;
namespace CCLDAP = nim::ldap::CCLDAP;
using namespace nim::ldap::messages;

namespace {

constexpr DSMessageType kAgentError = static_cast<DSMessageType>(5);
constexpr char kVectorCallType[] = "korvathVectorCall";

}  // namespace

TslMsgDriver::TslMsgDriver(const char* dsmId, CWinConfigEx* config)
    : DSProtocol(dsmId, config), store_(std::make_unique<TslMsgStore>()) {
  RegisterDriverTexts();
  RegisterSarvicTexts();
  CWinConfigEx& cfg = GetConfig();
  store_->ReadConfig(cfg);
  // Every good connect of the store, a reconnection inside a search too,
  // may start the poller; the hook runs with the driver lock held.
  store_->SetConnectHook([this] { StartPoller(); });
  const std::string active = cfg.GetString("RIRuriz", "Active", "yes");
  // Anything but "no", in either case, leaves the listener on, a missing setting included.
  poke_active_ = !IEquals(active, "no");
  class_mapping_.Load(cfg, UmMappingOptions());
  const char* data_folder = std::getenv("NIMBREL_DSM_DATA");
  // An empty variable counts as unset. The sequence file then falls back to the programs folder,
  // but the three record files below are not opened there and their contents live in the process
  // only.
  sequence_folder_ = data_folder != nullptr && data_folder[0] != '\0' ? data_folder : nim::layout::ProgramsFolder();
  const std::string own_id = GetDSMID();
  // The id becomes part of the file names, so one that holds a slash or is a dot name opens none
  // of them. With the folder /data and the id UM1 the first file is /data/UM1.names.
  if (data_folder != nullptr && data_folder[0] != '\0' && !own_id.empty() && own_id.find('/') == std::string::npos &&
      own_id != "." && own_id != "..") {
    names_.Open(sequence_folder_ + "/" + own_id + ".names",
                [this](const std::string& text) { ConvertMessage(msg::MSG_WARNING, "%s", text.c_str()); });
    OpenMoves(sequence_folder_ + "/" + own_id + ".moves");
    known_file_.Open(sequence_folder_ + "/" + own_id + ".known",
                     [this](const std::string& text) { ConvertMessage(msg::MSG_WARNING, "%s", text.c_str()); });
  }
  if (poke_active_) {
    poke_port_ = cfg.GetInt("RIRuriz", "Port", kDefaultPokePort);
    ConvertMessage(msg::MSG_INFO, "***** The port for the TslMsg connection is %d *****", poke_port_);
    PokeListener::Options options;
    options.bind_address = cfg.GetString("RIRuriz", "ListenAddress", "127.0.0.1");
    const std::string agent_host = cfg.GetString("RIRuriz", "AgentHost", "");
    if (!agent_host.empty()) {
      // Without AgentHost the list stays empty, which shuts nobody out.
      options.agent_addresses = nim::net::ResolveAddresses(agent_host.c_str());
      // A host that resolves to nothing serves nobody rather than everybody.
      if (options.agent_addresses.empty()) options.agent_addresses.push_back("unresolved:" + agent_host);
    }
    // Taken late (another program held it): the host may run from now on.
    options.listening = [this] { Notify(MT_AGENT_OPENED, nullptr, nullptr); };
    // The listener starts before there is a poller. A poke that comes before the first good
    // connect finds none, and PollNow answers false.
    poke_listener_ = std::make_unique<PokeListener>(options);
    // A port that cannot be taken now is tried again by the listener; the
    // agent counts as closed meanwhile.
    poke_listener_->Start([this] { return PollNow(); }, poke_port_);
  } else {
    ConvertMessage(msg::MSG_INFO, "***** WARNING: This DSM will not listen to the Quillo Poke");
  }
  // The store tells the driver through the plug-in's holder when a lost
  // connection could not be restored.
  nim::ldap::GetProtocolHolder().SetDeviceClosedCallback(
      [this] {
        // Set before the host is told, so that a status asked for during the notice already says
        // closed.
        connection_state_ = DSProtocolStatus::CONN_CLOSED;
        Notify(MT_DEVICE_CLOSED, nullptr, nullptr);
      },
      this);
}

TslMsgDriver::~TslMsgDriver() {
  // A running poll stops between numbers; then neither thread, nor a poll
  // another thread started, is left to call in.
  std::shared_ptr<QuilloPoller> poller;
  {
    // The flag and the pointer are handled under one lock: a connect either has published its
    // poller by now, and it is stopped below, or will never start one.
    std::lock_guard<std::mutex> guard(poller_lock_);
    poller_started_ = true;  // no connect starts one from here on
    poller = poller_;
  }
  // The order matters. The request makes a poll that a poke is running end early, so that taking
  // down the listener need not wait for a long backlog; with the listener gone no new poke can
  // come, and Stop then ends the poller itself. None of this is done under poller_lock_, which
  // PollNow needs.
  if (poller) poller->RequestStop();
  poke_listener_.reset();
  if (poller) poller->Stop();
  // Passes the same owner that the constructor registered, which ties the removal to this driver's
  // callback.
  nim::ldap::GetProtocolHolder().Clear(this);
}

std::shared_ptr<QuilloPoller> TslMsgDriver::Poller() {
  std::lock_guard<std::mutex> guard(poller_lock_);
  // The copy keeps the poller alive for the caller after the lock is released.
  return poller_;
}

bool TslMsgDriver::PollNow() {
  const std::shared_ptr<QuilloPoller> poller = Poller();
  if (!poller || !poller->Valid()) return false;
  return poller->Poll();
}

void TslMsgDriver::StartPoller() {
  std::lock_guard<std::mutex> guard(poller_lock_);
  // One poller per store: the first good connect starts it.
  if (poller_started_) return;
  // Stays set even when Start refuses below, so a later reconnect does not try the same settings
  // again.
  poller_started_ = true;
  PollerSettings settings;
  settings.period_text = store_->PollText();
  settings.subscriber_sequence_dn = store_->SubscriberSequenceDn();
  settings.cos_sequence_dn = store_->CosSequenceDn();
  settings.subscriber_root = store_->SubscriberRoot();
  settings.cos_root = store_->CosRoot();
  const std::string id = GetDSMID();
  // An id that could name a file elsewhere keeps the numbers in memory only.
  if (!id.empty() && id.find('/') == std::string::npos && id != "." && id != ".." && !sequence_folder_.empty()) {
    settings.sequence_file = sequence_folder_ + "/" + id + ".seq";
  }
  auto poller = std::make_shared<QuilloPoller>(*this, settings);
  // Its thread reads the starting numbers once the connecting thread lets go of the driver lock.
  if (!poller->Start()) return;
  // Published only after a successful start, so Poller() never returns one that did not start.
  poller_ = std::move(poller);
}

// Fills the context, writes the log line and returns the failure, so a caller can end with one
// return statement. The finished text is logged through "%s", because a name in it may hold a
// percent sign.
DSProtocolResult TslMsgDriver::Report(CContext& context, int id, ...) {
  va_list args;
  va_start(args, id);
  const std::string text = FormatTextV(id, args);
  va_end(args);
  context.Set("DSMErrType", "DSM");
  context.Set("_message", text.c_str());
  ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
  return DS_FAILURE;
}

void TslMsgDriver::Connect() {
  // The driver lock is held only for the store's part. The poller's thread needs it to read its
  // starting numbers, so waiting for that thread with the lock held would stall both until a
  // time-out.
  bool connected = false;
  {
    std::unique_lock<std::timed_mutex> lock(driver_lock_, lock_timeouts_.command);
    if (!lock) {
      ConvertMessage(msg::MSG_ERROR, IDS_LOCK_TIMEOUT);
      return;
    }
    connected = store_->Connect();
    // Done before the lock is released, so no command or poll sees the entries an interrupted ring
    // left behind before they are settled.
    if (connected) SettleSetAside();
  }
  if (connected) {
    connection_state_ = DSProtocolStatus::CONN_OPEN;
    // The starting numbers are those of the connect, as when they are read in it.
    const std::shared_ptr<QuilloPoller> poller = Poller();
    // With the default time-out of 30 seconds this waits up to 65. Running out gives a warning
    // only; the connect still counts as good.
    if (poller && !poller->WaitUntilStarted(lock_timeouts_.command * 2 + std::chrono::seconds(5))) {
      ConvertMessage(msg::MSG_WARNING, "The poller has not read the starting sequence numbers yet");
    }
    Notify(MT_DEVICE_OPENED, nullptr, nullptr);
  } else {
    Notify(MT_DEVICE_CLOSED, nullptr, nullptr);
    connection_state_ = DSProtocolStatus::CONN_CLOSED;
  }
}

DSProtocolStatus TslMsgDriver::GetStatus() const {
  // Read once, so that both parts of the answer rest on the same state even if it changes
  // meanwhile.
  const DSProtocolStatus::ConnState state = connection_state_;
  // While the poke port does not listen, the messaging system's pokes go
  // unheard: the agent is closed and the host does not run.
  const bool hearing = !poke_active_ || (poke_listener_ && poke_listener_->Listening());
  // Connected but without the poke port gives open, closed, 0; connected with pokes switched off
  // gives open, open, 1.
  return DSProtocolStatus(state, hearing ? state : DSProtocolStatus::CONN_CLOSED, hearing ? 1 : 0);
}

DSProtocolResult TslMsgDriver::ExecAgentCommand(const char* command, CContext* context) {
  const std::string text = command ? command : "";
  // The messaging system has no agent waiting for a verdict.
  if (text == "COMMIT" || text == "COMMIT_MODIFIED" || text == "REJECT") return DS_SUCCESS;
  if (text == kChangeTakenCommand) {
    const std::shared_ptr<QuilloPoller> poller = Poller();
    // A change the poller did not report carries no mark. It is answered with success all the
    // same, and the poller is not told.
    const std::string filter = context ? context->Get(kPolledChangeKey) : std::string();
    if (poller && !filter.empty()) poller->Taken(filter);
    return DS_SUCCESS;
  }
  auto report = std::make_unique<CContext>();
  report->Add(_LS(IDS_UNKNOWN_AGENT_COMMAND).c_str(), static_cast<char>(0xB1));
  // The context is given up to Notify by release() and must not be used here afterwards.
  Notify(kAgentError, nullptr, report.release());
  return DS_FAILURE;
}

void TslMsgDriver::GetCapabilities(CContext& capabilities) {
  DSProtocol::GetCapabilities(capabilities);
  // Set after the base class has filled in its own, so this value stands.
  capabilities.Set("ChangesTaken", "1");
}

DSProtocolResult TslMsgDriver::ExecCommand(const char* opType, CNode* node, CNode*& result, CContext* context) {
  CContext scratch;
  // A caller without a context still gets the work done; the error texts then go to the scratch
  // one and are dropped.
  CContext& ctx = context ? *context : scratch;
  if (!node) return DS_FAILURE;
  const std::string op = opType ? opType : "";
  // Held until the command returns, the read after an add included. The mutex is not recursive, so
  // nothing called from here may lock it again.
  std::unique_lock<std::timed_mutex> lock(driver_lock_, lock_timeouts_.command);
  if (!lock) {
    const std::string text = FormatText(IDS_LOCK_TIMEOUT);
    ConvertMessage(msg::MSG_ERROR, "%s", text.c_str());
    ctx.Set("DSMErrType", "DSM");
    ctx.Set("_message", text.c_str());
    return DS_FAILURE;
  }
  // Call vectors are told apart by class name before the operation is looked at. An add of one is
  // not read back, and TEST is answered with failure.
  if (IEquals(node->GetName(), kVectorCallType)) {
    if (op == "QUERY") return QueryObject(node, result, ctx, false);
    if (op == "ADD") return ApplyVectorCall(node, 1, ctx);
    if (op == "MODIFY") return ApplyVectorCall(node, 2, ctx);
    if (op == "DELETED") return ApplyVectorCall(node, 3, ctx);
    return DS_FAILURE;
  }
  if (op == "ADD") {
    const DSProtocolResult added = UpdateObject(node, 1, ctx);
    // Any other answer goes back as it is, without a read.
    if (added != DS_SUCCESS) return added;
    // The router gets the entry as the messaging directory completed it.
    CNode* read = nullptr;
    // A context of its own, so that a failed read leaves no error text in the context of an add
    // that succeeded.
    CContext read_context;
    if (QueryObject(node, read, read_context, true) == DS_SUCCESS && read) {
      result = read;
      return DS_SUCCESS_MODIFIED;
    }
    // The read may have made a node and still failed. The add stands, so the answer remains plain
    // success.
    delete read;
    return DS_SUCCESS;
  }
  if (op == "MODIFY") return UpdateObject(node, 2, ctx);
  if (op == "DELETED") return UpdateObject(node, 3, ctx);
  if (op == "TEST") return TestObject(node, ctx);
  if (op == "QUERY") return QueryObject(node, result, ctx, false);
  return DS_FAILURE;
}

// Works out the DN from the node's values and asks only whether an entry stands there; no
// attributes are requested.
DSProtocolResult TslMsgDriver::TestObject(CNode* node, CContext& context) {
  const std::string& name = node->GetName();
  if (node->GetType() == NODE_ARRAY) return Report(context, IDS_ARRAY_SEARCH, name.c_str());
  const nim::ldap::LDAPObjectDef* def = class_mapping_.FindClass(name);
  if (!def) return Report(context, IDS_NO_SCHEMA_DEFINITION, name.c_str());
  nim::ldap::LDAPValueMap values;
  NodePosition position = 0;
  for (CNode* child = node->Get1stChildPtr(&position); child; child = node->GetNextChildPtr(&position)) {
    // Child objects are not attributes and stay out. Of two children with one name the later value
    // counts.
    if (!IsObjectNode(child)) values[child->GetName()] = child->GetValue("");
  }
  const std::string root = def->BuildRootDN(values);
  if (root.empty()) return Report(context, IDS_NO_ROOT_PATH, name.c_str());
  const std::unique_ptr<nim::ldap::LDAPEntry> entry = def->CreateEntry(values, root);
  if (!entry) return Report(context, IDS_CANNOT_CREATE_OBJECT, name.c_str());
  CCLDAP::Connection* connection = store_->GetConnection();
  if (!connection) {
    connection_state_ = DSProtocolStatus::CONN_CLOSED;
    return Report(context, IDS_DISCONNECTED_OPERATION);
  }
  CCLDAP::Search search(*connection);
  CCLDAP::Message message;
  int code = 0;
  if (store_->Exists(message, search, entry->GetDN(), context, &code, CCLDAP::Search::kBase, CCLDAP::Search::kNone)) {
    return DS_SUCCESS;
  }
  // Only this code means that the entry is absent. Any other error is a failure, so a broken
  // search is never taken for a missing entry.
  if (code == CCLDAP::kNoSuchObject) return DS_NOT_FOUND;
  // Looks at the connection as well as the code, since a link may be down though the search
  // returned some other error.
  if (CCLDAP::IsConnectionLost(code) || !connection->IsConnected()) connection_state_ = DSProtocolStatus::CONN_CLOSED;
  return DS_FAILURE;
}

DSProtocolResult TslMsgDriver::ApplyVectorCall(CNode* node, int operation, CContext& context) {
  // 1 adds, 2 modifies and 3 deletes; the first two take the same path and end in Save.
  if (operation < 1 || operation > 3) return DS_FAILURE;
  const nim::ldap::LDAPObjectDef* def = class_mapping_.FindClass(node->GetName());
  if (!def) return Report(context, IDS_NO_CLASS_DEFINITION, node->GetName().c_str());
  nim::ldap::LDAPValueMap values;
  NodePosition position = 0;
  for (CNode* child = node->Get1stChildPtr(&position); child; child = node->GetNextChildPtr(&position)) {
    if (!IsObjectNode(child)) values[child->GetName()] = child->GetValue("");
  }
  const std::string base = def->BuildRootDN(values);
  CCLDAP::Connection* connection = store_->GetConnection();
  // The vector store works on the raw LDAP handle, so an open handle is needed besides a
  // connection object. An empty base would leave no place for the vectors.
  if (base.empty() || !connection || !connection->GetHandle()) return DS_FAILURE;
  try {
    nim::ldap::ZQMVectors::VectorStore vectors(connection->GetHandle(), base, false);
    // Replicate comes with the node but is left out when the change is applied to the vector.
    const std::vector<std::string> ignore = {"Replicate"};
    if (!nim::ldap::ApplyVectorChange(vectors, node, ignore)) return DS_FAILURE;
    if (operation == 3) return vectors.DeleteVector(vectors.GetVector(-1).Number()) ? DS_SUCCESS : DS_FAILURE;
    vectors.Save();
    return DS_SUCCESS;
  } catch (const nim::ldap::ZQMVectors::ZQMVecException& e) {
    ConvertMessage(msg::MSG_ERROR, "Call vector under %s: %s", base.c_str(), e.what());
    // Marked as LDAP, whereas Report marks its failures as DSM.
    context.Set("DSMErrType", "LDAP");
    context.Set("_message", e.Text());
    return DS_FAILURE;
  }
}

DSIterator* TslMsgDriver::GetIterator(CContext* context) {
  std::unique_ptr<nim::ldap::LDAPIterator> iterator(new nim::ldap::LDAPIterator(this));
  if (context) {
    // Reads type1, type2 and so on up to the first gap: with type1 and type3 set, only type1 is
    // added. Without a context the iterator is returned with no type added.
    for (int i = 1;; ++i) {
      const std::string type = context->Get("type" + std::to_string(i), std::string());
      if (type.empty()) break;
      iterator->AddType(type);
    }
  }
  return iterator.release();
}

// Runs in the thread that polls and takes the driver lock itself, so it must not be called with
// that lock held.
std::string TslMsgDriver::OnObjectIntercepted(const std::string& filter, const std::string& base,
                                              const std::string& type) {
  // A time-out or an exception is a failure, so the poller tries the number
  // again; only "" (no entry carries it) is passed over.
  std::unique_lock<std::timed_mutex> lock(driver_lock_, lock_timeouts_.command);
  if (!lock) {
    ConvertMessage(msg::MSG_ERROR, IDS_LOCK_TIMEOUT);
    return "LDAP_Failure";
  }
  try {
    // The lock stays held for the whole read and report of the change, so no command can alter the
    // entry in between.
    return ReadChangedObject(filter, base, type);
  } catch (...) {
    ConvertMessage(msg::MSG_INFO, "****** Exception in OnObjectIntercepted occured - update failed ******");
    return "LDAP_Failure";
  }
}

bool TslMsgDriver::ReadEntryLocked(const std::string& dn, TslMsgStore::ReadResult* out) {
  std::unique_lock<std::timed_mutex> lock(driver_lock_, lock_timeouts_.command);
  // A time-out, a missing entry and a failed read all give false, so the caller cannot tell them
  // apart and must not rely on *out then.
  if (!lock) return false;
  int code = 0;
  // The read is tried only when the existence test finds the entry.
  return store_->EntryExists(dn, &code, CCLDAP::Search::kBase) && store_->ReadEntry(dn, out);
}

}  // namespace nim::um
