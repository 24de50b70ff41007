#pragma once
// A scriptable DSM callback for router tests: answers each Update as told
// (success, modified with added values, failure, ignored, DSMFailure or a
// system exception), optionally after a delay, and records every call.

#include <sync_engine.hh>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace nim::test {

struct DsmAnswer {
  enum class Kind { kResult, kRaiseFailure, kRaiseTransient };
  Kind kind = Kind::kResult;
  Nim::UpdateResult result = Nim::success;
  std::vector<std::string> added;  // msgObjects of a modified answer
  std::string text;                // msgText, or the DSMFailure reason
  bool unfixed = false;            // m_msgType unfixedError: the change cannot be applied
  std::chrono::milliseconds delay{0};

  static DsmAnswer Success() { return {}; }
  static DsmAnswer Modified(std::vector<std::string> added);
  static DsmAnswer Failure(std::string text);
  // A failure a DSM host gives a change it can never apply.
  static DsmAnswer CannotApply(std::string text);
  static DsmAnswer Ignored();
  static DsmAnswer RaiseFailure(std::string reason);
  static DsmAnswer RaiseTransient();
  DsmAnswer After(std::chrono::milliseconds wait) const;
};

// Reads an answer written as "success", "modified:line;line", "failure:text",
// "ignored", "raise:reason" or "transient", each optionally followed by
// "@<milliseconds>" of delay; false for any other text.
bool ParseDsmAnswer(const std::string& text, DsmAnswer* answer);

struct DsmCall {
  std::string operation;  // "Update", "NotifyResult", "NotifySEState", "ChangeRouter", "GetSubscription"
  Nim::ChangeDescriptor cd;
  Nim::UpdateResult result = Nim::success;  // of NotifyResult
  Nim::SEState state = Nim::init;           // of NotifySEState
  std::chrono::steady_clock::time_point at;
};

// mutex_ guards everything below it; calls arrive on ORB threads (or, in
// the same process, on the caller's thread).
class DsmStandIn : public POA_Nim::DSMCallback {
 public:
  DsmStandIn();
  ~DsmStandIn() override;

  Nim::UpdateResult Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_out msg) override;
  void NotifySEState(Nim::SEState state) override;
  CORBA::Boolean ChangeRouter(Nim::Router_ptr newRouter) override;
  void NotifyResult(const Nim::ChangeDescriptor& cd, Nim::UpdateResult result) override;
  Nim::SubscriptionSeq* GetSubscription() override;

  // Activates the object in the test ORB's root POA (once) and answers a
  // new reference to it.
  Nim::DSMCallback_ptr Reference();
  // Deactivates the object: later calls fail as with a DSM that is gone.
  void Deactivate();

  // The answer of every Update not scripted otherwise.
  void SetDefault(DsmAnswer answer);
  // Answers for the next Update calls, in order.
  void Script(std::vector<DsmAnswer> answers);
  void SetSubscriptions(std::vector<std::pair<std::string, std::string>> subscriptions);
  // Called with every recorded call, on the calling thread, outside the lock.
  void OnCall(std::function<void(const DsmCall&)> observer);

  std::vector<DsmCall> Calls();
  std::vector<DsmCall> CallsOf(const std::string& operation);
  // The first value line of every Update, in order.
  std::vector<std::string> UpdatedFirstLines();
  // Waits until `count` calls of the operation have been recorded.
  bool WaitForCalls(const std::string& operation, size_t count, std::chrono::milliseconds timeout);
  void Clear();

 private:
  void Record(DsmCall call);

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<DsmCall> calls_;
  std::deque<DsmAnswer> script_;
  DsmAnswer default_;
  std::vector<std::pair<std::string, std::string>> subscriptions_;
  std::function<void(const DsmCall&)> observer_;
  PortableServer::ObjectId_var oid_;
};

// Builds a change: its value lines, and the source id and name a DSM host
// would send.
Nim::ChangeDescriptor MakeChange(const std::vector<std::string>& lines, int sourceId = -1,
                                 const std::string& sourceName = "");
Nim::SubscriptionSeq MakeSubscriptions(const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace nim::test
