/*
 * Plays a DSM callback whose answers a test chooses. Update takes the next scripted answer, or the
 * default once the script is empty, records the call, waits out the delay and then returns or
 * raises; the other callback operations record themselves and answer without a delay. Record
 * stores each call under mutex_, wakes WaitForCalls and runs the observer. A test sets its
 * answers, hands out Reference and reads the calls back as copies, while ParseDsmAnswer builds the
 * same answers from text.
 */
#include "support/dsm_stand_in.h"

#include <thread>

#include "support/test_orb.h"

namespace nim::test {

DsmAnswer DsmAnswer::Modified(std::vector<std::string> added) {
  DsmAnswer a;
  a.result = Nim::modified;
  a.added = std::move(added);
  return a;
}

DsmAnswer DsmAnswer::Failure(std::string text) {
  DsmAnswer a;
  a.result = Nim::failure;
  a.text = std::move(text);
  return a;
}

// The result stays Nim::failure; only unfixed sets it apart, and Update turns that into the
// message type unfixedError instead of infoOnly.
DsmAnswer DsmAnswer::CannotApply(std::string text) {
  DsmAnswer a = Failure(std::move(text));
  a.unfixed = true;
  return a;
}

DsmAnswer DsmAnswer::Ignored() {
  DsmAnswer a;
  a.result = Nim::ignored;
  return a;
}

DsmAnswer DsmAnswer::RaiseFailure(std::string reason) {
  DsmAnswer a;
  a.kind = Kind::kRaiseFailure;
  a.text = std::move(reason);
  return a;
}

DsmAnswer DsmAnswer::RaiseTransient() {
  DsmAnswer a;
  a.kind = Kind::kRaiseTransient;
  return a;
}

DsmAnswer DsmAnswer::After(std::chrono::milliseconds wait) const {
  DsmAnswer a = *this;
  a.delay = wait;
  return a;
}

DsmStandIn::DsmStandIn() = default;

DsmStandIn::~DsmStandIn() = default;

Nim::UpdateResult DsmStandIn::Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_out msg) {
  DsmAnswer answer;
  {
    // The lock covers only the choice of answer: Record takes mutex_ itself, and holding it
    // through the delay would block other calls and the test's own queries.
    std::lock_guard<std::mutex> hold(mutex_);
    if (!script_.empty()) {
      answer = script_.front();
      script_.pop_front();
    } else {
      answer = default_;
    }
  }
  DsmCall call;
  call.operation = "Update";
  call.cd = cd;
  // Recorded before the delay and any exception, so WaitForCalls can see an Update that is still
  // unanswered, and one that raises counts too.
  Record(std::move(call));
  if (answer.delay.count() > 0) std::this_thread::sleep_for(answer.delay);
  switch (answer.kind) {
    case DsmAnswer::Kind::kRaiseFailure:
      throw Nim::DSMFailure(answer.text.c_str());
    case DsmAnswer::Kind::kRaiseTransient:
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    case DsmAnswer::Kind::kResult:
      break;
  }
  msg = new Nim::UpdateMsg;
  // unfixed is tested first, because CannotApply also carries the result failure: it gives
  // unfixedError, Modified gives addedValue, and a plain Failure, Ignored or Success gives
  // infoOnly.
  msg->m_msgType = answer.unfixed ? Nim::unfixedError : answer.result == Nim::modified ? Nim::addedValue : Nim::infoOnly;
  msg->msgText = answer.text.c_str();
  msg->msgObjects.length(static_cast<CORBA::ULong>(answer.added.size()));
  for (size_t i = 0; i < answer.added.size(); ++i) msg->msgObjects[static_cast<CORBA::ULong>(i)] = answer.added[i].c_str();
  return answer.result;
}

void DsmStandIn::NotifySEState(Nim::SEState state) {
  DsmCall call;
  call.operation = "NotifySEState";
  call.state = state;
  Record(std::move(call));
}

CORBA::Boolean DsmStandIn::ChangeRouter(Nim::Router_ptr) {
  DsmCall call;
  call.operation = "ChangeRouter";
  Record(std::move(call));
  return true;
}

void DsmStandIn::NotifyResult(const Nim::ChangeDescriptor& cd, Nim::UpdateResult result) {
  DsmCall call;
  call.operation = "NotifyResult";
  call.cd = cd;
  call.result = result;
  Record(std::move(call));
}

// Records before taking mutex_, which Record locks too and which is not recursive. An observer
// that calls SetSubscriptions therefore still affects this answer. The caller owns the returned
// sequence.
Nim::SubscriptionSeq* DsmStandIn::GetSubscription() {
  DsmCall call;
  call.operation = "GetSubscription";
  Record(std::move(call));
  std::lock_guard<std::mutex> hold(mutex_);
  return new Nim::SubscriptionSeq(MakeSubscriptions(subscriptions_));
}

// The observer is copied under the lock and run after it, so it may itself call Calls or
// SetDefault without deadlock, and a concurrent OnCall cannot destroy it while it runs.
void DsmStandIn::Record(DsmCall call) {
  call.at = std::chrono::steady_clock::now();
  std::function<void(const DsmCall&)> observer;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    calls_.push_back(call);
    observer = observer_;
  }
  arrived_.notify_all();
  if (observer) observer(call);
}

void DsmStandIn::OnCall(std::function<void(const DsmCall&)> observer) {
  std::lock_guard<std::mutex> hold(mutex_);
  observer_ = std::move(observer);
}

bool ParseDsmAnswer(const std::string& text, DsmAnswer* answer) {
  std::string body = text;
  std::chrono::milliseconds delay{0};
  // The last '@' starts the delay, so "failure:a@b@50" gives the text a@b and 50 ms. "failure:a@b"
  // is refused, because stol finds no number in b.
  const size_t at = body.rfind('@');
  if (at != std::string::npos) {
    try {
      delay = std::chrono::milliseconds(std::stol(body.substr(at + 1)));
    } catch (const std::exception&) {
      return false;
    }
    body.erase(at);
  }
  const size_t colon = body.find(':');
  const std::string kind = body.substr(0, colon);
  const std::string arg = colon == std::string::npos ? "" : body.substr(colon + 1);
  if (kind == "success") {
    *answer = DsmAnswer::Success();
  } else if (kind == "modified") {
    std::vector<std::string> added;
    size_t start = 0;
    // "modified:a;b" gives a and b, and "modified:a;" gives a and an empty string, because start
    // may equal the size. An empty argument adds nothing.
    while (start <= arg.size() && !arg.empty()) {
      const size_t semi = arg.find(';', start);
      added.push_back(arg.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
    *answer = DsmAnswer::Modified(std::move(added));
  } else if (kind == "failure") {
    *answer = DsmAnswer::Failure(arg);
  } else if (kind == "ignored") {
    *answer = DsmAnswer::Ignored();
  } else if (kind == "raise") {
    *answer = DsmAnswer::RaiseFailure(arg);
  } else if (kind == "transient") {
    *answer = DsmAnswer::RaiseTransient();
  } else {
    return false;
  }
  *answer = answer->After(delay);
  return true;
}

Nim::DSMCallback_ptr DsmStandIn::Reference() {
  PortableServer::POA_ptr poa = RootPoa();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    // A null oid_ means not active. The check and the activation share the lock, so concurrent
    // callers activate the object once.
    if (oid_.operator->() == nullptr) oid_ = poa->activate_object(this);
  }
  CORBA::Object_var obj = poa->id_to_reference(oid_.in());
  return Nim::DSMCallback::_narrow(obj.in());
}

void DsmStandIn::Deactivate() {
  PortableServer::ObjectId_var oid;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    if (oid_.operator->() == nullptr) return;
    // Taking the id out leaves oid_ null, so a second Deactivate returns early and a later
    // Reference activates the object again.
    oid = oid_._retn();
  }
  RootPoa()->deactivate_object(oid.in());
}

void DsmStandIn::SetDefault(DsmAnswer answer) {
  std::lock_guard<std::mutex> hold(mutex_);
  default_ = std::move(answer);
}

// Replaces what is left of an earlier script rather than adding to it.
void DsmStandIn::Script(std::vector<DsmAnswer> answers) {
  std::lock_guard<std::mutex> hold(mutex_);
  script_.assign(answers.begin(), answers.end());
}

void DsmStandIn::SetSubscriptions(std::vector<std::pair<std::string, std::string>> subscriptions) {
  std::lock_guard<std::mutex> hold(mutex_);
  subscriptions_ = std::move(subscriptions);
}

std::vector<DsmCall> DsmStandIn::Calls() {
  std::lock_guard<std::mutex> hold(mutex_);
  return calls_;
}

std::vector<DsmCall> DsmStandIn::CallsOf(const std::string& operation) {
  std::vector<DsmCall> out;
  for (auto& call : Calls()) {
    if (call.operation == operation) out.push_back(call);
  }
  return out;
}

std::vector<std::string> DsmStandIn::UpdatedFirstLines() {
  std::vector<std::string> out;
  for (const auto& call : CallsOf("Update")) {
    // A change without lines adds an empty string, which keeps positions in step with
    // CallsOf("Update").
    out.push_back(call.cd.valStrings.length() > 0 ? call.cd.valStrings[0].in() : "");
  }
  return out;
}

// Counts calls since the last Clear, including those before the wait began, so it may return at
// once; false means the timeout passed first.
bool DsmStandIn::WaitForCalls(const std::string& operation, size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> hold(mutex_);
  return arrived_.wait_for(hold, timeout, [&] {
    size_t n = 0;
    for (const auto& call : calls_) n += call.operation == operation ? 1 : 0;
    return n >= count;
  });
}

// Forgets the calls only: script, default answer, subscriptions and observer stay.
void DsmStandIn::Clear() {
  std::lock_guard<std::mutex> hold(mutex_);
  calls_.clear();
}

Nim::ChangeDescriptor MakeChange(const std::vector<std::string>& lines, int sourceId,
                                 const std::string& sourceName) {
  Nim::ChangeDescriptor cd;
  cd.transID = -1;
  cd.trans_context = "";
  cd.source_name = sourceName.c_str();
  cd.source_id = sourceId;
  cd.sub_source = "";
  cd.username = "";
  cd.userpwd = "";
  cd.OID = "";
  cd.valStrings.length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) cd.valStrings[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  return cd;
}

Nim::SubscriptionSeq MakeSubscriptions(const std::vector<std::pair<std::string, std::string>>& entries) {
  Nim::SubscriptionSeq seq;
  seq.length(static_cast<CORBA::ULong>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) {
    seq[static_cast<CORBA::ULong>(i)].gwTypeName = entries[i].first.c_str();
    seq[static_cast<CORBA::ULong>(i)].Constraints = entries[i].second.c_str();
  }
  return seq;
}

}  // namespace nim::test
