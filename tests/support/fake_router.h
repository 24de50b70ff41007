#pragma once
// A Router servant for tests: it records every Attach, Detach and Notify and
// can be told to answer late, never (until released), or with TRANSIENT.

#include <change_flow.hh>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace nim::test {

class FakeRouter : public POA_Nim::Router {
 public:
  enum class Operation { kAttach, kDetach, kNotify };

  struct AttachCall {
    Nim::DSMCallback_var callback;
    Nim::SubscriptionSeq subscriptions;
    std::string dsm_name;
  };
  struct DetachCall {
    Nim::SubscriberID subscriber;
    bool queue_at_router;
  };
  struct NotifyCall {
    Nim::SubscriberID subscriber;
    Nim::ChangeDescriptor cd;
  };

  // Lets every held call return.
  ~FakeRouter() override;

  // Answers the subscriber ids 1, 2, ... in turn.
  Nim::SubscriberID Attach(Nim::DSMCallback_ptr callback, const Nim::SubscriptionSeq& subscriptions,
                           CORBA::Boolean& queue_empty, const char* dsm_name) override;
  void Detach(Nim::SubscriberID subscriber, CORBA::Boolean queue_at_router) override;
  // Answers the transaction numbers 1, 2, ... in turn.
  Nim::TransID Notify(Nim::SubscriberID subscriber, const Nim::ChangeDescriptor& cd) override;

  // What later attaches answer as queueEmpty (initially true): false says
  // that changes wait for the DSM at the router.
  void AnswerQueueEmpty(bool empty);
  // Calls of the operation answer after the delay.
  void AnswerLate(Operation op, std::chrono::milliseconds delay);
  // Calls of the operation wait until ReleaseHeld (or the router goes).
  void AnswerNever(Operation op);
  // Every held call returns, and later calls answer at once.
  void ReleaseHeld();
  // The next `count` calls of the operation raise TRANSIENT (recorded all
  // the same).
  void FailNext(Operation op, int count);

  std::vector<AttachCall> Attaches();
  std::vector<DetachCall> Detaches();
  std::vector<NotifyCall> Notifies();
  // Waits until `count` calls of the operation have arrived.
  bool WaitForCalls(Operation op, size_t count, std::chrono::milliseconds timeout);
  // Waits until a call of the operation is being held.
  bool WaitUntilHolding(Operation op, std::chrono::milliseconds timeout);

 private:
  struct Behaviour {
    std::chrono::milliseconds delay{0};
    bool never = false;
    int fail_next = 0;
    int holding = 0;
  };
  // Applies the operation's behaviour with the lock held; raises TRANSIENT
  // when the call is to fail.
  void Answer(std::unique_lock<std::mutex>& lock, Operation op);
  size_t CountLocked(Operation op) const;

  std::mutex mutex_;
  std::condition_variable changed_;
  Behaviour behaviour_[3];
  bool released_ = false;
  bool queue_empty_ = true;
  std::vector<AttachCall> attaches_;
  std::vector<DetachCall> detaches_;
  std::vector<NotifyCall> notifies_;
  Nim::TransID next_transaction_ = 1;
};

}  // namespace nim::test
