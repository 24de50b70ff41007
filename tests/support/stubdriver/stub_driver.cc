// The scripted test driver; see stub_driver.h.

#include "support/stubdriver/stub_driver.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "protocol/delimited_list.h"
#include "protocol/formatter.h"
#include "text/ascii_case.h"

using nim::protocol::CContext;
using nim::protocol::CDelimitedList;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::CStringICompare;
using nim::protocol::CWinConfigEx;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DSE_INTERNAL;
using nim::protocol::DSErrorCode;
using nim::protocol::DSIterator;
using nim::protocol::DSMessageType;
using nim::protocol::DSProtocol;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolResult;
using nim::protocol::DSProtocolStatus;
using nim::protocol::GWProtocolFormatter;
using nim::protocol::MT_AGENT_CLOSED;
using nim::protocol::MT_AGENT_OPENED;
using nim::protocol::MT_CHANGE;
using nim::protocol::MT_DEVICE_CLOSED;
using nim::protocol::MT_DEVICE_OPENED;

namespace nim::test {
namespace {

// A scripted failure, kept in StubState::faults under the name of the call it hits; times counts
// down as it is thrown.
struct Fault {
  DSErrorCode code;
  std::string remarks;
  int times;
  bool foreign = false;  // a std::runtime_error instead of the driver exception
};

struct QueuedResult {
  std::string op_type;
  StubCommandResult result;
};

// What the driver and its iterators share; an iterator may outlive its driver.
struct StubState {
  // Guards the fields below, and the writes to the call log. It is not recursive, so Enter and the
  // control methods must not be called by code that already holds it.
  mutable std::mutex mutex;
  std::condition_variable held_changed;
  std::vector<StubCall> calls;
  std::map<std::string, Fault> faults;
  // The call to stop at next; emptied when that call arrives, so one HoldNext holds one call.
  std::string hold_call;
  bool holding = false;
  bool release = false;
  DSProtocolStatus::ConnState connect_result = DSProtocolStatus::CONN_OPEN;
  DSProtocolStatus::ConnState agent_result = DSProtocolStatus::CONN_OPEN;
  bool listen_notifies = false;
  std::deque<QueuedResult> command_results;
  DSProtocolResult agent_command_result = DS_SUCCESS;
  std::vector<std::vector<std::string>> objects;
  bool no_iterator = false;
  // Set by SetDeviceObjects: what a QUERY reads.
  bool reads_device = false;
  std::vector<std::vector<std::string>> device_objects;
  std::map<std::string, std::string> capabilities;
  std::map<std::string, StubCommandResult, CStringICompare> standing_results;
  std::string call_log;

  // Records the call, then waits when it is to be held and throws when it
  // is to fail.
  void Enter(StubCall call) {
    std::unique_lock<std::mutex> lock(mutex);
    // Kept apart because call is moved into calls before the hold and the fault are looked up.
    const std::string name = call.name;
    if (!call_log.empty()) {
      // Opened and closed for each call, so the line is in the file before the call is held or
      // throws, and another process can follow it.
      std::ofstream log(call_log, std::ios::app);
      log << call.name << (call.argument.empty() ? "" : " " + call.argument) << "\n";
    }
    calls.push_back(std::move(call));
    if (!hold_call.empty() && hold_call == name) {
      hold_call.clear();
      holding = true;
      // Cleared here, so a ReleaseHeld made before the call arrived does not let it through.
      release = false;
      held_changed.notify_all();
      // The wait gives up the mutex, so the control and other driver calls go on while this one is
      // held.
      held_changed.wait(lock, [this] { return release; });
      holding = false;
    }
    // Looked up after the hold, so a fault set while the call was waiting still hits it.
    auto fault = faults.find(name);
    if (fault != faults.end() && fault->second.times > 0) {
      const Fault thrown = fault->second;
      // With times 2 the first call leaves 1, the second throws and erases the entry, and the
      // third passes. The fault was copied above because the erase destroys it.
      if (--fault->second.times == 0) faults.erase(fault);
      lock.unlock();
      if (thrown.foreign) throw std::runtime_error(thrown.remarks);
      throw DSProtocolException(thrown.code, thrown.remarks.c_str());
    }
  }
};

// A null node gives no lines, so a call without a tree is recorded with an empty list.
std::vector<std::string> LinesOf(const CNode* node) {
  std::vector<std::string> lines;
  if (node != nullptr) GWProtocolFormatter::GetFormatter()->ProtocolToGW(node, lines, nullptr, "", "", "", 0);
  return lines;
}

std::string TextOf(const CContext* context) { return context != nullptr ? context->PrintString(";") : std::string(); }

// The first tree the lines describe; null for no lines or unreadable ones.
CNode* TreeOf(const std::vector<std::string>& lines) {
  if (lines.empty()) return nullptr;
  std::vector<CNodeList*> trees;
  if (GWProtocolFormatter::GetFormatter()->GWToProtocol(lines, trees, nullptr) != 0 || trees.empty()) return nullptr;
  // Only the first tree is handed on, and the caller owns it; the others would have no owner.
  for (size_t i = 1; i < trees.size(); ++i) delete trees[i];
  return trees[0];
}

// Walks its own copy of the objects, so later changes to the script reach only iterators made
// afterwards. It shares the state, so its calls are recorded even when the driver is gone.
class StubIterator : public DSIterator {
 public:
  StubIterator(std::shared_ptr<StubState> state, std::vector<std::vector<std::string>> objects)
      : state_(std::move(state)), objects_(std::move(objects)) {}

  int ReadObject(CNode*& object) override {
    state_->Enter({"ReadObject", std::to_string(position_), {}, {}});
    // Reads the current object; only Skip moves on.
    if (position_ >= objects_.size()) return 0;
    // An object without lines gives a null tree but still answers 1; only a position past the end
    // answers 0, and then object is left as it was.
    object = TreeOf(objects_[position_]);
    return 1;
  }
  int Skip() override {
    state_->Enter({"Skip", std::to_string(position_), {}, {}});
    // With two objects the first Skip moves to 1 and answers 1, the second moves to 2 and answers
    // 0, and further ones stay at 2. The recorded argument is the position before the move.
    if (position_ < objects_.size()) ++position_;
    return position_ < objects_.size() ? 1 : 0;
  }
  int Reset() override {
    state_->Enter({"Reset", {}, {}, {}});
    position_ = 0;
    return objects_.empty() ? 0 : 1;
  }

 protected:
  // The iterator frees itself, so it must have been made with new, and nothing may touch it after
  // this.
  void OnRelease() override {
    state_->Enter({"Release", {}, {}, {}});
    delete this;
  }

 private:
  std::shared_ptr<StubState> state_;
  std::vector<std::vector<std::string>> objects_;
  size_t position_ = 0;
};

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  // An empty text gives no lines at all, which ReadScript and ResultNamed take as "not set".
  if (!text.empty()) CDelimitedList::List2Array(lines, text, '|');
  return lines;
}

// Any other name, a misspelt one included, counts as open.
DSProtocolStatus::ConnState StateNamed(const std::string& name) {
  if (nim::text::IEquals(name, "closed")) return DSProtocolStatus::CONN_CLOSED;
  if (nim::text::IEquals(name, "invalid")) return DSProtocolStatus::CONN_INVALID;
  if (nim::text::IEquals(name, "unknown")) return DSProtocolStatus::CONN_UNKNOWN;
  return DSProtocolStatus::CONN_OPEN;
}

// "<result>|line|line..."
StubCommandResult ResultNamed(const std::string& text) {
  std::vector<std::string> parts = SplitLines(text);
  StubCommandResult result;
  if (parts.empty()) return result;
  // "3|user.cn=Ann|user.sn=Lee" gives result 3 and two lines. atoi reads a first part that is no
  // number as 0.
  result.result = static_cast<DSProtocolResult>(std::atoi(parts[0].c_str()));
  result.lines.assign(parts.begin() + 1, parts.end());
  return result;
}

constexpr const char* kScriptSection = "_Stub_";
// Roughly the longest the destructor waits for a sleeping emitter.
constexpr std::chrono::milliseconds kSlice{5};

class StubDriver;

// Live drivers by DSM id, the latest of each id.
std::mutex registry_mutex;
// Callers hold registry_mutex. The map is never destroyed, so a driver that is deleted while the
// process exits can still take itself out.
std::map<std::string, StubDriver*>& Registry() {
  static auto* registry = new std::map<std::string, StubDriver*>();
  return *registry;
}

// Both the driver the host calls and the control the test holds, joined by state_. A driver call
// first goes through Enter, which records, holds or fails it, so a failed call changes no status
// and sends no notification; GetCapabilities alone is not recorded. It then reads its scripted
// answer under the mutex, but notifies with the mutex free, so that a listener may use the control
// from inside the notification.
class StubDriver : public DSProtocol, public StubDriverControl {
 public:
  StubDriver(const char* dsmId, CWinConfigEx* config)
      : DSProtocol(dsmId, config), state_(std::make_shared<StubState>()) {
    // Fills the state without the lock, which holds only because no other thread can reach the
    // driver before it is registered below.
    ReadScript(GetConfig());
    std::lock_guard<std::mutex> lock(registry_mutex);
    Registry()[GetDSMID()] = this;
  }
  ~StubDriver() override {
    {
      std::lock_guard<std::mutex> lock(registry_mutex);
      auto it = Registry().find(GetDSMID());
      // A newer driver with the same id has replaced this one's entry, and that entry must stay
      // when the older driver goes.
      if (it != Registry().end() && it->second == this) Registry().erase(it);
    }
    // Set before the join, or the destructor would wait for all remaining changes. The join must
    // come before the members go, as the thread reads them and notifies through this object.
    stop_ = true;
    if (emitter_.joinable()) emitter_.join();
  }

  // --- the driver
  void Connect() override {
    state_->Enter({"Connect", {}, {}, {}});
    Status().ConnectionStatus(Locked([&] { return state_->connect_result; }));
    if (Status().ConnectionOk()) Notify(MT_DEVICE_OPENED, nullptr, nullptr);
  }
  void Disconnect() override {
    state_->Enter({"Disconnect", {}, {}, {}});
    Status().ConnectionStatus(DSProtocolStatus::CONN_CLOSED);
    Notify(MT_DEVICE_CLOSED, nullptr, nullptr);
  }
  // Chooses the answer in this order: a queued result, the device objects for a QUERY, the
  // standing result of the operation, and last a plain DS_SUCCESS without a tree.
  DSProtocolResult ExecCommand(const char* opType, CNode* node, CNode*& result, CContext* context) override {
    const std::string op = opType != nullptr ? opType : "";
    state_->Enter({"ExecCommand", op, LinesOf(node), TextOf(context)});
    StubCommandResult answer;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      auto& queue = state_->command_results;
      for (auto it = queue.begin(); it != queue.end(); ++it) {
        // Takes the oldest entry that fits, not simply the front. With ADD, an empty token and
        // QUERY queued, a QUERY takes the second entry and leaves the other two.
        if (it->op_type.empty() || nim::text::IEquals(it->op_type, op)) {
          answer = it->result;
          queue.erase(it);
          found = true;
          break;
        }
      }
      auto standing = state_->standing_results.find(op);
      // found stays false here, so for a QUERY the device objects, once set, replace a standing
      // result on the next line.
      if (!found && standing != state_->standing_results.end()) answer = standing->second;
      if (!found && state_->reads_device && nim::text::IEquals(op, "QUERY")) answer = ReadDevice(LinesOf(node));
    }
    if (!answer.message.empty() && context != nullptr) context->Set("_message", answer.message);
    result = TreeOf(answer.lines);
    return answer.result;
  }
  // Caller holds the state's mutex.
  StubCommandResult ReadDevice(const std::vector<std::string>& request) const {
    for (const std::vector<std::string>& object : state_->device_objects) {
      std::unique_ptr<CNode> tree(TreeOf(object));
      // Turned into a tree and back, so that the object's lines have the form the request's lines
      // have; the comparison below is exact. An object that cannot be read has no lines and fits
      // only an empty request.
      const std::vector<std::string> lines = LinesOf(tree.get());
      const bool holds = std::all_of(request.begin(), request.end(), [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
      });
      // Answers the whole object, not just the lines asked for. An empty request fits the first
      // object.
      if (holds) return StubCommandResult(DS_SUCCESS, object);
    }
    return StubCommandResult(nim::protocol::DS_NOT_FOUND);
  }
  DSIterator* GetIterator(CContext* context) override {
    state_->Enter({"GetIterator", {}, {}, TextOf(context)});
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->no_iterator) return nullptr;
    // The objects are copied while the lock is held; the iterator never looks at the shared list
    // again.
    return new StubIterator(state_, state_->objects);
  }
  void AttachAgent(CContext* context, int listen) override {
    state_->Enter({"AttachAgent", std::to_string(listen), {}, TextOf(context)});
    const DSProtocolStatus::ConnState state = Locked([&] { return state_->agent_result; });
    // An agent that did not open is never marked as listening, whatever was asked for.
    Status().AgentStatus(state, state == DSProtocolStatus::CONN_OPEN ? listen : 0);
    if (Status().AgentOk()) Notify(MT_AGENT_OPENED, nullptr, nullptr);
    // Comes after the opened notification, so the emitter's first change cannot overtake it.
    if (Status().AgentOk() && listen != 0) StartChanges();
  }
  void DetachAgent() override {
    state_->Enter({"DetachAgent", {}, {}, {}});
    Status().AgentStatus(DSProtocolStatus::CONN_CLOSED, 0);
    Notify(MT_AGENT_CLOSED, nullptr, nullptr);
  }
  void Listen(int on) override {
    state_->Enter({"Listen", std::to_string(on), {}, {}});
    Status().AgentListening(on);
    if (Locked([&] { return state_->listen_notifies; })) Notify(on != 0 ? MT_AGENT_OPENED : MT_AGENT_CLOSED, nullptr, nullptr);
    // Turning listening off does not end a running emitter; only destruction sets stop_.
    if (on != 0) StartChanges();
  }
  DSProtocolResult ExecAgentCommand(const char* command, CContext* context) override {
    state_->Enter({"ExecAgentCommand", command != nullptr ? command : "", {}, TextOf(context)});
    return Locked([&] { return state_->agent_command_result; });
  }
  void GetCapabilities(CContext& capabilities) override {
    // The base goes first, so a scripted value replaces the base's value for the same key.
    DSProtocol::GetCapabilities(capabilities);
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& [key, value] : state_->capabilities) capabilities.Set(key, value);
  }

  // --- the control
  void SetStatus(const DSProtocolStatus& status) override { Status() = status; }
  DSProtocolStatus CurrentStatus() const override { return GetStatus(); }
  void SetConnectResult(DSProtocolStatus::ConnState state) override {
    Locked([&] { state_->connect_result = state; });
  }
  void SetAgentResult(DSProtocolStatus::ConnState state) override {
    Locked([&] { state_->agent_result = state; });
  }
  void SetListenNotifies(bool on) override {
    Locked([&] { state_->listen_notifies = on; });
  }
  void FailNext(const std::string& call, DSErrorCode code, const std::string& remarks, int times) override {
    // Replaces a fault already set for this call, together with what was left of its count.
    Locked([&] { state_->faults[call] = Fault{code, remarks, times}; });
  }
  void ThrowForeignNext(const std::string& call, const std::string& what) override {
    // The code only fills the field: Enter throws the foreign exception before it would use it.
    Locked([&] { state_->faults[call] = Fault{DSE_INTERNAL, what, 1, true}; });
  }
  void HoldNext(const std::string& call) override { Locked([&] { state_->hold_call = call; }); }
  bool WaitUntilHeld(std::chrono::milliseconds wait) override {
    std::unique_lock<std::mutex> lock(state_->mutex);
    // False when the time runs out. The condition is tested before waiting, so a call held earlier
    // is seen too.
    return state_->held_changed.wait_for(lock, wait, [this] { return state_->holding; });
  }
  void ReleaseHeld() override {
    // Has an effect only on a call already held, as Enter clears the flag on arrival; wait for
    // WaitUntilHeld first.
    Locked([&] { state_->release = true; });
    state_->held_changed.notify_all();
  }
  void QueueCommandResult(const std::string& opType, const StubCommandResult& result) override {
    Locked([&] { state_->command_results.push_back({opType, result}); });
  }
  void SetAgentCommandResult(DSProtocolResult result) override {
    Locked([&] { state_->agent_command_result = result; });
  }
  void SetIteratorObjects(const std::vector<std::vector<std::string>>& objects) override {
    Locked([&] {
      state_->objects = objects;
      // Undoes an earlier SetNoIterator, so the last of the two calls decides.
      state_->no_iterator = false;
    });
  }
  void SetNoIterator() override { Locked([&] { state_->no_iterator = true; }); }
  void SetDeviceObjects(const std::vector<std::vector<std::string>>& objects) override {
    Locked([&] {
      state_->device_objects = objects;
      // Never turned off again: with an empty list every unqueued QUERY answers DS_NOT_FOUND.
      state_->reads_device = true;
    });
  }
  long NotifyChange(DSMessageType type, const std::vector<std::string>& lines, const CContext* context) override {
    return Notify(type, TreeOf(lines), context != nullptr ? new CContext(*context) : nullptr);
  }
  long NotifyLines(DSMessageType type, const std::vector<std::string>& lines, const CContext* context) override {
    // The base takes a context it may change, so it gets a copy and the caller's stays as it was;
    // a null context is still passed as null.
    CContext copy = context != nullptr ? *context : CContext();
    return DSProtocol::NotifyLines(type, lines, context != nullptr ? &copy : nullptr);
  }
  void SetCapability(const std::string& key, const std::string& value) override {
    Locked([&] { state_->capabilities[key] = value; });
  }
  std::vector<StubCall> Calls() const override {
    std::lock_guard<std::mutex> lock(state_->mutex);
    // A copy, so a test can go through it while other threads keep calling the driver.
    return state_->calls;
  }
  std::vector<std::string> CallNames() const override {
    std::vector<std::string> names;
    for (const StubCall& call : Calls()) names.push_back(call.name);
    return names;
  }
  void ClearCalls() override { Locked([&] { state_->calls.clear(); }); }
  std::string DsmId() const override { return GetDSMID(); }

 private:
  void ReadScript(CWinConfigEx& config) {
    StubState& state = *state_;
    state.connect_result = StateNamed(config.GetString(kScriptSection, "ConnectResult", "open"));
    state.agent_result = StateNamed(config.GetString(kScriptSection, "AgentResult", "open"));
    // Numbering starts at 1 and stops at the first gap: with Object1, Object2 and Object4 set, two
    // objects are read. The changes below follow the same rule.
    for (int n = 1;; ++n) {
      const std::string object = config.GetString(kScriptSection, n, "Object%d", "");
      if (object.empty()) break;
      state.objects.push_back(SplitLines(object));
    }
    for (int n = 1;; ++n) {
      const std::string change = config.GetString(kScriptSection, n, "Change%d", "");
      if (change.empty()) break;
      changes_.push_back(SplitLines(change));
    }
    originator_ = config.GetString(kScriptSection, "ChangeOriginator", "");
    interval_ = std::chrono::milliseconds(config.GetInt(kScriptSection, "ChangeInterval", 0));
    lose_device_ = config.GetInt(kScriptSection, "LoseDeviceAfterChanges", 0) == 1;
    state.agent_command_result =
        static_cast<DSProtocolResult>(config.GetInt(kScriptSection, "AgentCommandResult", DS_SUCCESS));
    state.call_log = config.GetString(kScriptSection, "CallLog", "");
    // Asked for while the host initialises, before a test could set it.
    const std::string listing = config.GetString(kScriptSection, "IncrementalListing", "");
    if (!listing.empty()) state.capabilities["IncrementalListing"] = listing;
    // Named keys rather than a walk of the section: a store held in memory
    // has no section listing.
    for (const char* op : {"ADD", "MODIFY", "DELETED", "QUERY", "TEST", "SYNCH"}) {
      const std::string result = config.GetString(kScriptSection, (std::string("Result.") + op).c_str(), "");
      if (!result.empty()) state.standing_results[op] = ResultNamed(result);
    }
    for (const char* call : {"Connect", "Disconnect", "ExecCommand", "GetIterator", "AttachAgent", "DetachAgent",
                             "Listen", "ExecAgentCommand", "ReadObject", "Skip", "Reset"}) {
      const std::vector<std::string> parts =
          SplitLines(config.GetString(kScriptSection, (std::string("Fail.") + call).c_str(), ""));
      // Needs at least the code and the count. "5|2|busy" makes the next two calls throw code 5
      // with "busy"; the count stands before the remarks here but after them in Fault.
      if (parts.size() < 2) continue;
      state.faults[call] = Fault{static_cast<DSErrorCode>(std::atoi(parts[0].c_str())),
                                 parts.size() > 2 ? parts[2] : std::string(), std::atoi(parts[1].c_str())};
    }
  }

  // The scripted changes go out once, from a thread of the driver's own, as
  // a store's changes would.
  void StartChanges() {
    // A finished thread stays joinable until it is joined, so a second Listen or AttachAgent does
    // not send the changes again.
    if (changes_.empty() || emitter_.joinable()) return;
    emitter_ = std::thread([this] {
      for (const std::vector<std::string>& change : changes_) {
        // Slept in slices, so that destruction never waits a whole interval.
        for (auto slept = std::chrono::milliseconds(0); slept < interval_ && !stop_; slept += kSlice) {
          // The interval is rounded up to whole slices: 12 ms takes three sleeps, at least 15 ms,
          // and 0 takes none.
          std::this_thread::sleep_for(kSlice);
        }
        // Leaves without sending the change whose wait was cut short.
        if (stop_) return;
        auto* context = new CContext();
        context->Set("_originator", originator_);
        Notify(MT_CHANGE, TreeOf(change), context);
      }
      if (lose_device_ && !stop_) {
        // Set before the notification, so a listener that asks for the status already finds the
        // connection closed.
        Status().ConnectionStatus(DSProtocolStatus::CONN_CLOSED);
        Notify(MT_DEVICE_CLOSED, nullptr, nullptr);
      }
    });
  }

  // Runs f under the state's mutex and gives its result back by value, so callers use it with the
  // lock already released. f must not lock the mutex again.
  template <class F>
  auto Locked(F&& f) const -> decltype(f()) {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return f();
  }

  std::shared_ptr<StubState> state_;
  // The configured changes; read once at construction, then only by emitter_.
  std::vector<std::vector<std::string>> changes_;
  std::string originator_;
  std::chrono::milliseconds interval_{0};
  bool lose_device_ = false;
  // Atomic because the emitter reads it without the state's mutex.
  std::atomic<bool> stop_{false};
  std::thread emitter_;  // started by the driver's own (serialised) calls, joined on destruction
};

}  // namespace
}  // namespace nim::test

// C linkage keeps the symbol name plain, which the lookup by name in stub_driver.h relies on. A
// null id is looked up as the empty one. The pointer holds only as long as the driver lives, as
// the lock ends with this call.
extern "C" nim::test::StubDriverControl* StubDriverFor(const char* dsmId) {
  std::lock_guard<std::mutex> lock(nim::test::registry_mutex);
  auto it = nim::test::Registry().find(dsmId != nullptr ? dsmId : "");
  return it != nim::test::Registry().end() ? it->second : nullptr;
}

extern "C" DSProtocol* GetDSProtocol(const char* dsmId, CWinConfigEx* config) {
  const auto option = [config](const char* key) {
    return config != nullptr && config->GetString(DSProtocol::m_szCfgProtocol, key, "0") == "1";
  };
  // Tested before StubThrow, so it wins when both are set; the store is not freed on this path.
  if (option("StubRefuse")) return nullptr;
  // A driver whose construction failed after its base took the store over:
  // the store is gone and the exception escapes, against the contract.
  if (option("StubThrow")) {
    delete config;
    throw std::runtime_error("stub driver construction failed");
  }
  try {
    return new nim::test::StubDriver(dsmId, config);
  } catch (...) {
    // Exceptions from the constructor end here, so the host sees a null driver.
    return nullptr;
  }
}
