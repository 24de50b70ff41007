#pragma once
// A scripted driver plug-in for tests (libstubdriver.so). Load it like any
// driver ("_Protocol_" "Driver" = "stubdriver" or its path), then reach its
// control through the DSProtocol* the factory returned:
//
//   StubDriverControl* stub = nim::test::StubControl(driver);
//   stub->QueueCommandResult("QUERY", {DS_SUCCESS, {"user.cn=Ann"}});
//   ... drive it through DSMProtocol ...
//   EXPECT_EQ(stub->CallNames(), (std::vector<std::string>{"Connect", "ExecCommand"}));
//
// Its connection state, command results, iterator contents, faults and
// change notifications are scripted; every call it gets is recorded.
//
// A stub in another process (a DSM host started by a test) is scripted
// through its configuration, section "_Stub_" (lines joined by "|"):
//   ConnectResult, AgentResult   open | closed | invalid | unknown (default open)
//   Object1, Object2 ...         the iterator's objects, up to the first empty one
//   Result.<OPTYPE>              "<DSProtocolResult>" or "<result>|line|line...":
//                                the answer of ExecCommand when none is queued
//                                (ADD, MODIFY, DELETED, QUERY, TEST, SYNCH)
//   AgentCommandResult           the answer of ExecAgentCommand
//   Fail.<Call>                  "<DSErrorCode>|<times>|<remarks>", as FailNext
//                                (any driver or iterator call)
//   Change1, Change2 ...         changes the driver notifies from a thread of its
//                                own once delivery starts (Listen(1), or
//                                AttachAgent with listen), in order, with
//                                "_originator" = ChangeOriginator, ChangeInterval
//                                milliseconds apart
//   LoseDeviceAfterChanges       1: then the connection closes (MT_DEVICE_CLOSED)
//   CallLog                      a file each call is appended to, one line each
//   IncrementalListing           the capability of that name (as SetCapability)
// GetDSProtocol answers null when "_Protocol_" "StubRefuse" is "1", and
// throws (after freeing the store) when "StubThrow" is "1". A test
// that reaches the driver only through DSMProtocol finds it by its DSM id
// (StubDriverFor).

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "plugin/shared_library.h"
#include "protocol/ds_factory.h"
#include "protocol/ds_protocol.h"

namespace nim::test {

// One scripted answer of ExecCommand.
struct StubCommandResult {
  StubCommandResult() = default;
  StubCommandResult(nim::protocol::DSProtocolResult result_, std::vector<std::string> lines_ = {},
                    std::string message_ = {})
      : result(result_), lines(std::move(lines_)), message(std::move(message_)) {}

  nim::protocol::DSProtocolResult result = nim::protocol::DS_SUCCESS;
  // Lines of the result tree the driver hands back; none: no tree.
  std::vector<std::string> lines;
  // The store's reason, set as "_message" in the context of the call.
  std::string message;
};

// One call the driver got.
struct StubCall {
  std::string name;                // "Connect", "ExecCommand", "ReadObject" ...
  std::string argument;            // operation token, agent command, listen flag
  std::vector<std::string> lines;  // the command's tree as lines
  std::string context;             // the context given, "name=value" joined by ";"
};

// Thread-safe: the stub's state is guarded by one lock inside the driver.
class StubDriverControl {
 public:
  // Call names for FailNext and HoldNext are the names StubCall records.
  // The status as it is, and what Connect and AttachAgent leave (default:
  // open; anything else is a failed open).
  virtual void SetStatus(const nim::protocol::DSProtocolStatus& status) = 0;
  virtual nim::protocol::DSProtocolStatus CurrentStatus() const = 0;
  virtual void SetConnectResult(nim::protocol::DSProtocolStatus::ConnState state) = 0;
  virtual void SetAgentResult(nim::protocol::DSProtocolStatus::ConnState state) = 0;
  // Listen tells the host that its agent opened or closed, on the calling
  // thread, as the drivers' base does (default: it tells nothing).
  virtual void SetListenNotifies(bool on) = 0;

  // The next `times` calls named `call` throw a DSProtocolException.
  virtual void FailNext(const std::string& call, nim::protocol::DSErrorCode code, const std::string& remarks, int times = 1) = 0;
  // The next call named `call` throws std::runtime_error(what), as a driver
  // with a fault of its own would.
  virtual void ThrowForeignNext(const std::string& call, const std::string& what) = 0;
  // The next call named `call` waits inside the driver until ReleaseHeld.
  virtual void HoldNext(const std::string& call) = 0;
  // True once a held call is waiting.
  virtual bool WaitUntilHeld(std::chrono::milliseconds wait) = 0;
  virtual void ReleaseHeld() = 0;

  // Answers of ExecCommand for an operation token (empty: any), in order;
  // without one the answer is DS_SUCCESS and no tree.
  virtual void QueueCommandResult(const std::string& opType, const StubCommandResult& result) = 0;
  virtual void SetAgentCommandResult(nim::protocol::DSProtocolResult result) = 0;

  // The objects of the next iterators, each as change lines; an empty
  // object is read as "an object without a tree".
  virtual void SetIteratorObjects(const std::vector<std::vector<std::string>>& objects) = 0;
  // GetIterator answers null from now on.
  virtual void SetNoIterator() = 0;
  // From now on a QUERY with no answer queued reads these objects, as a
  // device that holds them (listed or not) would: DS_SUCCESS with the
  // first one that holds every line of the request, else DS_NOT_FOUND.
  virtual void SetDeviceObjects(const std::vector<std::vector<std::string>>& objects) = 0;

  // Notifies from the calling thread: the lines become a tree (none when
  // empty) and the context is copied; answers Notify's result.
  virtual long NotifyChange(nim::protocol::DSMessageType type, const std::vector<std::string>& lines, const nim::protocol::CContext* context) = 0;
  // The lines form: the listener gets the lines as they are.
  virtual long NotifyLines(nim::protocol::DSMessageType type, const std::vector<std::string>& lines, const nim::protocol::CContext* context) = 0;

  // Entries GetCapabilities sets over the base ones.
  virtual void SetCapability(const std::string& key, const std::string& value) = 0;

  virtual std::vector<StubCall> Calls() const = 0;
  virtual std::vector<std::string> CallNames() const = 0;
  virtual void ClearCalls() = 0;
  virtual std::string DsmId() const = 0;

 protected:
  ~StubDriverControl() = default;
};

// The control of a driver from libstubdriver.so; null for any other driver.
inline StubDriverControl* StubControl(nim::protocol::DSProtocol* driver) { return dynamic_cast<StubDriverControl*>(driver); }

// The live stub driver created last with this DSM id in this process, for
// tests that reach the driver only through DSMProtocol; null when none.
inline StubDriverControl* StubDriverFor(const std::string& dsmId) {
  using Lookup = StubDriverControl* (*)(const char*);
  for (const auto& [name, library] : nim::protocol::GetDriverCache()) {
    auto lookup = reinterpret_cast<Lookup>(nim::plugin::FindSymbol(library.m_hModule, "StubDriverFor"));
    if (lookup == nullptr) continue;
    if (StubDriverControl* found = lookup(dsmId.c_str())) return found;
  }
  return nullptr;
}

}  // namespace nim::test
