#include "router/propagator.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "router/call_bound.h"
#include "router/router_servant.h"
#include "rules/rule_classes.h"

namespace nim::lumbra {
namespace {

constexpr char kContextSeparator = '\xB1';

// Counts the propagation depth of the pump thread for one level.
class DepthLevel {
 public:
  explicit DepthLevel(int& depth) : depth_(depth) { ++depth_; }
  ~DepthLevel() { --depth_; }
  DepthLevel(const DepthLevel&) = delete;
  DepthLevel& operator=(const DepthLevel&) = delete;

 private:
  int& depth_;
};

// The closing change of a transaction: only its id, source and context.
Nim::ChangeDescriptor TransactionEnd(const Nim::ChangeDescriptor& cd) {
  Nim::ChangeDescriptor end;
  end.transID = cd.transID;
  end.source_id = cd.source_id;
  end.trans_context = cd.trans_context;
  return end;
}

}  // namespace

TransactionContext& CurrentTransactionContext() {
  thread_local TransactionContext context;
  return context;
}

Propagator::Propagator(RouterLog& log, EngineConfig& config, const Lexer& lexer,
                       const RouterTimings& timings)
    : log_(log),
      config_(config),
      timings_(timings),
      maps_(config.Get()),
      queues_(log, timings),
      lexer_(lexer),
      pump_(std::make_unique<RequestPump>(
          [this](std::unique_ptr<PropagatorRequest> request) { Dispatch(std::move(request)); }, timings)) {}

Propagator::~Propagator() { StopPump(); }

void Propagator::Start() {
  pump_->Start();
  // The pump thread runs before the first request can arrive.
  std::this_thread::sleep_for(timings_.pumpStart);
}

void Propagator::StopPump() { pump_->Stop(); }

void Propagator::Enqueue(std::unique_ptr<PropagatorRequest> request) { pump_->Enqueue(std::move(request)); }

void Propagator::Reload() {
  std::shared_ptr<const CIniConfig> config = config_.Get();
  if (!config) return;
  try {
    maps_.Reload(config);
  } catch (const std::exception& ex) {
    log_.Log(kLogWarning, std::string("Map catalogue not reloaded: ") + ex.what());
  }
  Lexer fresh = CurrentLexer();
  std::string reason;
  if (fresh.Reload(*config, &reason)) {
    std::lock_guard<std::mutex> hold(lexer_lock_);
    lexer_ = fresh;
  } else {
    log_.Log(kLogWarning, "Lexer.cfg not reloaded, the previous one stays in use: " + reason);
  }
}

Lexer Propagator::CurrentLexer() {
  std::lock_guard<std::mutex> hold(lexer_lock_);
  return lexer_;
}

void Propagator::Dispatch(std::unique_ptr<PropagatorRequest> request) {
  try {
    OnDispatch(request.get(), this);
  } catch (...) {
    // Nothing a transaction does may end the pump.
    log_.Log(kLogError, "Dispatch failed: " + DescribeCurrentException());
  }
}

void Propagator::OnDispatch(PropagatorRequest* request, Propagator* propagator) {
  std::fputs("Entered OnDispatch()....\n", stderr);
  if (propagator == nullptr || request == nullptr) return;
  Propagator& self = *propagator;
  TransactionContext& context = CurrentTransactionContext();
  context.firstPass = true;
  std::vector<CollectedChange> collected;
  try {
    self.applyRules(*request);
  } catch (...) {
    self.log_.Log(kLogError, "Type rules failed: " + DescribeCurrentException());
  }
  self.log_.Log(kLogTrace, FormatText(22088, {std::to_string(request->cd.transID)}));
  try {
    self.propagate(*request, collected);
  } catch (...) {
    self.log_.Log(kLogError, "$ OnDispatch() FAILURE CAUGHT - 1.");
  }
  if (!request->dead) {
    try {
      self.publishCollected(collected);
    } catch (...) {
      self.log_.Log(kLogError, "Publishing failed: " + DescribeCurrentException());
    }
  }
  if (!request->resultSent) self.failSource(*request, Nim::failure);
  self.signalEnd(*request);
  std::printf("OnDispatch() completed for %d\n", static_cast<int>(request->cd.transID));
  std::fflush(stdout);
  // A saved original belongs to its own transaction: a later one must not
  // find it.
  context.savedOriginal.reset();
  std::this_thread::sleep_for(self.timings_.afterDispatch);
}

std::string FirstLineType(const Nim::ChangeDescriptor& cd, bool* dotted) {
  *dotted = false;
  if (cd.valStrings.length() == 0) return std::string();
  const std::string first = cd.valStrings[0].in();
  const size_t dot = first.find('.');
  if (dot == std::string::npos) return first;
  *dotted = true;
  return first.substr(0, dot);
}

std::string Propagator::GetRootType(const Nim::ChangeDescriptor& cd) {
  if (cd.valStrings.length() == 0) {
    log_.Log(kLogError, LoadText(22010));
    return std::string();
  }
  bool dotted = false;
  std::string root = FirstLineType(cd, &dotted);
  if (!dotted) {
    log_.Log(kLogError, LoadText(22009));
    return root;
  }
  if (!root.empty() && root[0] == ';') root.erase(0, 1);
  return root;
}

std::string Propagator::getOpType(const Nim::ChangeDescriptor& cd, const std::string& root) {
  const std::string key = root + ".opType";
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) {
    const std::string line = cd.valStrings[i].in();
    const size_t eq = line.rfind('=');
    if (eq == std::string::npos) continue;
    if (text::IEquals(line.substr(0, eq), key)) return line.substr(eq + 1);
  }
  return "DEFAULT";
}

std::map<std::string, std::string> Propagator::parseAttributes(const Nim::SeqStr& lines) {
  std::map<std::string, std::string> attributes;
  for (CORBA::ULong i = 0; i < lines.length(); ++i) {
    const std::string line = lines[i].in();
    const size_t eq = line.rfind('=');
    if (eq == std::string::npos) {
      attributes.emplace(line, line);
    } else {
      attributes.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return attributes;
}

void Propagator::rebuildValStrings(Nim::ChangeDescriptor& cd, std::map<std::string, std::string> attributes) {
  for (auto it = attributes.begin(); it != attributes.end();) {
    it = text::IEquals(it->second, "_XRZ_PRESERVE_") ? attributes.erase(it) : std::next(it);
  }
  cd.valStrings.length(static_cast<CORBA::ULong>(attributes.size()));
  CORBA::ULong i = 0;
  for (const auto& [name, value] : attributes) cd.valStrings[i++] = (name + "=" + value).c_str();
}

void Propagator::stripCommentLines(Nim::ChangeDescriptor& cd) {
  Nim::SeqStr kept;
  kept.length(cd.valStrings.length());
  CORBA::ULong n = 0;
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) {
    const char* line = cd.valStrings[i].in();
    if (line[0] == '\0' || line[0] == ';') continue;
    kept[n++] = line;
  }
  kept.length(n);
  cd.valStrings = kept;
}

void Propagator::applyRules(PropagatorRequest& request) {
  stripCommentLines(request.cd);
  const std::string root = GetRootType(request.cd);
  std::shared_ptr<const CIniConfig> config = config_.Get();
  if (!config) return;
  std::map<std::string, std::string> results;
  if (RunTypeRules(CurrentLexer(), *config, root, parseAttributes(request.cd.valStrings), &results)) {
    rebuildValStrings(request.cd, std::move(results));
  }
}

void Propagator::setCommitType(PropagatorRequest& request, const std::string& root) {
  const MapDescriptor rootMap = maps_.FindRootMap(root);
  if (!rootMap.mapFile.empty()) {
    request.commitType = rootMap.targetType;
    request.saveOriginal = true;
  } else if (maps_.IsControlledType(root)) {
    request.commitType = root;
  } else {
    request.commitType = "none";
  }
}

void Propagator::propagate(PropagatorRequest& request, std::vector<CollectedChange>& collected) {
  DepthLevel level(depth_);
  TransactionContext& context = CurrentTransactionContext();
  const std::string root = GetRootType(request.cd);
  if (root.empty()) {
    request.messages.push_back("Root type indeterminate.");
    return;
  }
  if (getOpType(request.cd, root) == "SUPPRESS") {
    if (context.firstPass) {
      request.resultSent = true;
      notifyClient(request, Nim::success);
    }
    return;
  }
  log_.Log(kLogTrace, "$ propagate() - 1.");
  if (request.commitType.empty()) setCommitType(request, root);
  if (request.saveOriginal) {
    request.saveOriginal = false;
    auto saved = std::make_unique<CollectedChange>();
    saved->request = request;
    saved->request.messages.clear();
    saved->depth = depth_;
    context.savedOriginal = std::move(saved);
  }
  log_.Log(kLogTrace, "$ propagate() - 2.");
  if (request.originalType.empty()) request.originalType = root;

  // Master validation and maps join here; until they do, no type has a
  // master and a change is committed where it stands.
  const int32_t masterId = -1;
  if (context.firstPass && request.commitType == "none") {
    context.firstPass = false;
    request.resultSent = true;
    commitSource(request, Nim::success);
  }
  log_.Log(kLogTrace, "$ propagate() - 4.");
  if (context.firstPass && root == request.commitType) {
    // The commit type has no master: the source hears only endTrans.
    log_.Log(kLogTrace, "$ propagate() - 6.");
    context.firstPass = false;
    request.resultSent = true;
  }
  log_.Log(kLogTrace, "$ propagate() - 8.");
  CollectedChange change;
  change.masterId = masterId;
  change.request = request;
  change.request.messages.clear();
  change.depth = depth_;
  collected.push_back(std::move(change));
  log_.Log(kLogTrace, "$ propagate() - 9.");
}

void Propagator::commitSource(PropagatorRequest& request, Nim::UpdateResult result) {
  const std::string root = GetRootType(request.cd);
  if (root == request.originalType) {
    notifyClient(request, result);
    return;
  }
  // Mapping back to the source's type comes with the maps; the source is
  // told the result with an empty change.
  Nim::ChangeDescriptor kept = request.cd;
  Nim::ChangeDescriptor empty;
  empty.transID = kept.transID;
  empty.source_id = kept.source_id;
  request.cd = empty;
  notifyClient(request, result);
  request.cd = kept;
}

void Propagator::publishCollected(std::vector<CollectedChange>& collected) {
  std::reverse(collected.begin(), collected.end());
  std::stable_sort(collected.begin(), collected.end(),
                   [](const CollectedChange& a, const CollectedChange& b) { return a.depth < b.depth; });
  // Deepest first, the dispatched change last.
  while (!collected.empty()) {
    CollectedChange& change = collected.back();
    PropagatorRequest copy = change.request;
    if (change.depth > 1) copy.skipSource = false;
    publishType(copy, change.masterId);
    collected.pop_back();
  }
}

void Propagator::publishType(PropagatorRequest& copy, int32_t masterId) {
  const Nim::ChangeDescriptor& cd = copy.cd;
  const std::string root = GetRootType(cd);
  if (text::IEquals(root, copy.originalType) && copy.commitType != "none") return;
  router_i& router = *router_;
  SubscriptionMgr& subscriptions = router.subscriptions();
  std::lock_guard<std::recursive_mutex> hold(router.registrationLock());
  const std::vector<RegistrationPtr> pending = router.pendingRegistrations();
  auto skip = [&](const DSMRegistration& r) {
    if (r.id == masterId) return true;
    if (r.id == cd.source_id && root == copy.originalType && copy.skipSource) {
      copy.skipSource = false;
      return true;
    }
    return false;
  };
  auto superseded = [&](const std::string& name) {
    return std::any_of(pending.begin(), pending.end(), [&](const RegistrationPtr& p) { return p->name == name; });
  };
  for (const RegistrationPtr& registration : router.registrations()) {
    DSMRegistration& r = *registration;
    if (skip(r)) continue;
    // A DSM attaching again under this name takes the change (below).
    if (superseded(r.name)) continue;
    if (!subscriptions.isSubscribed(r, root, cd) || !subscriptions.matchConstraints(r, cd, root)) continue;
    if (queues_.joinQueue(r.name, cd)) {
      // Earlier changes wait for this DSM: this one joined them, in order.
      log_.Log(kLogTrace, "Changes are queued for " + r.name + " - queueing");
      continue;
    }
    if (!r.alive) {
      log_.Log(kLogWarning, "DSM alive flag is false - queueing");
    } else if (CORBA::is_nil(r.callback.in())) {
      log_.Log(kLogWarning, "DSM reference is nil - queueing");
    } else if (deliver(r, cd, root)) {
      continue;
    }
    queues_.enqueue(r.name, cd);
  }
  for (const RegistrationPtr& registration : pending) {
    DSMRegistration& r = *registration;
    if (skip(r) || !subscriptions.wouldBeSubscribed(r, root, cd)) continue;
    log_.Log(kLogTrace, "Attach of " + r.name + " in progress - queueing");
    queues_.enqueue(r.name, cd);
  }
}

bool Propagator::deliver(DSMRegistration& r, const Nim::ChangeDescriptor& cd, const std::string& root) {
  std::fputs("Invoking Update() on DSM callback\n", stderr);
  if (log_.Verbose()) log_.Log(kLogTrace, "Publishing a " + root + " to " + r.name);
  try {
    CallBound bound(timings_.subscriberUpdate);
    Nim::UpdateMsg_var msg;
    const Nim::UpdateResult result = r.callback->Update(cd, msg.out());
    std::fputs("Finished Update() on DSM callback\n", stderr);
    log_.Log(kLogTrace, "Finished Update() on DSM callback");
    if (result == Nim::failure) log_.Log(kLogError, LoadText(22095));
    return true;
  } catch (const CORBA::SystemException& ex) {
    if (nim::orb::IsCallTimeout(ex)) {
      log_.Log(kLogError, FormatText(22120, {r.name}));
    } else {
      log_.Log(kLogError, "System Exception publishing to dsm: " + r.name);
    }
  } catch (const Nim::DSMFailure& ex) {
    r.alive = false;
    log_.Log(kLogError, LoadText(22096) + ex.reason.in());
  } catch (...) {
    r.alive = false;
    log_.Log(kLogError, LoadText(22097));
  }
  return false;
}

void Propagator::notifyClient(PropagatorRequest& request, Nim::UpdateResult result) {
  CurrentTransactionContext().firstPass = false;
  bool sent = false;
  {
    std::lock_guard<std::recursive_mutex> hold(router_->registrationLock());
    RegistrationPtr source = router_->FindById(request.cd.source_id);
    if (source && CORBA::is_nil(source->callback.in())) {
      log_.Log(kLogError, LoadText(22113));
      return;
    }
    if (source) {
      try {
        CallBound bound(timings_.notifyResult);
        source->callback->NotifyResult(request.cd, result);
        sent = true;
      } catch (const CORBA::SystemException& ex) {
        log_.LogException(LoadText(22102), ex);
      } catch (...) {
        log_.Log(kLogError, LoadText(22103));
      }
    }
  }
  if (!sent) log_.Log(kLogError, LoadText(22104));
}

void Propagator::failSource(PropagatorRequest& request, Nim::UpdateResult result) {
  std::string joined;
  for (const auto& message : request.messages) joined += message + "|";
  log_.Log(kLogTrace, joined);
  std::string context = request.cd.trans_context.in();
  context += kContextSeparator;
  context += "_message=" + joined;
  request.cd.trans_context = context.c_str();
  log_.Log(kLogTrace, "Setting context: " + context);
  Nim::DSMCallback_var callback;
  {
    std::lock_guard<std::recursive_mutex> hold(router_->registrationLock());
    RegistrationPtr source = router_->FindById(request.cd.source_id);
    if (source && CORBA::is_nil(source->callback.in())) {
      log_.Log(kLogError, LoadText(22113));
      return;
    }
    if (source) callback = Nim::DSMCallback::_duplicate(source->callback.in());
  }
  if (!CORBA::is_nil(callback.in())) {
    try {
      CallBound bound(timings_.notifyResult);
      callback->NotifyResult(request.cd, result);
    } catch (const CORBA::SystemException& ex) {
      log_.LogException(LoadText(22098), ex);
    } catch (...) {
      log_.Log(kLogError, LoadText(22099));
    }
  }
  CurrentTransactionContext().firstPass = false;
}

void Propagator::signalEnd(const PropagatorRequest& request) {
  const Nim::ChangeDescriptor end = TransactionEnd(request.cd);
  std::lock_guard<std::recursive_mutex> hold(router_->registrationLock());
  RegistrationPtr source = router_->FindById(end.source_id);
  if (!source || CORBA::is_nil(source->callback.in())) return;
  try {
    CallBound bound(timings_.endTrans);
    source->callback->NotifyResult(end, Nim::endTrans);
  } catch (const CORBA::SystemException& ex) {
    log_.LogException(LoadText(22105), ex);
  } catch (...) {
    log_.Log(kLogError, LoadText(22020));
  }
}

}  // namespace nim::lumbra
