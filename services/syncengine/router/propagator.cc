#include "router/propagator.h"

#include <cstdio>
#include <optional>
#include <thread>

#include "protocol/context.h"
#include "protocol/requester_wait.h"
#include "pymap/python_map_run.h"
#include "router/journal.h"
#include "router/registrations.h"
#include "router/subscription_mgr.h"
#include "rules/map_interpreter.h"
#include "rules/rule_classes.h"

namespace nim::lumbra {
namespace {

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

// No master answered: nothing was validated.
constexpr int kNoAnswer = -1;

}  // namespace

TransactionContext& CurrentTransactionContext() {
  thread_local TransactionContext context;
  return context;
}

Propagator::Propagator(RouterLog& log, EngineConfig& config, const Lexer& lexer,
                       const RouterTimings& timings, Registrations& registrations,
                       SubscriptionMgr& subscriptions)
    : log_(log),
      config_(config),
      timings_(timings),
      registrations_(registrations),
      subscriptions_(subscriptions),
      maps_(config.Get()),
      queues_(log, timings),
      lexer_(lexer),
      validation_(PropagationParts{*this, log, timings_, registrations, subscriptions, maps_, queues_}),
      publisher_(PropagationParts{*this, log, timings_, registrations, subscriptions, maps_, queues_}),
      pump_(std::make_unique<RequestPump>(
          [this](std::unique_ptr<PropagatorRequest> request) { Dispatch(std::move(request)); }, timings)) {
  python_runner_ = [](const MapDescriptor& map, POA_Nim::Router* router, Nim::SeqStr& lines, bool* mapped,
                      std::string* reason) { return RunPythonMap(map.mapFile, router, lines, mapped, reason); };
}

Propagator::~Propagator() {
  pump_->Stop();
  // Every call ends before what it touches goes.
  validation_.StopCalls();
  publisher_.StopCalls();
}

void Propagator::Start() {
  pump_->Start();
  // The pump thread runs before the first request can arrive.
  std::this_thread::sleep_for(timings_.pumpStart);
}

bool Propagator::StopPump() {
  pump_->Stop();
  // Both wait at once: the bound is the stop's, not each one's.
  const auto until = std::chrono::steady_clock::now() + timings_.stopCalls;
  const bool validations = validation_.StopCalls(timings_.stopCalls);
  const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                               until - std::chrono::steady_clock::now()));
  const bool publications = publisher_.StopCalls(left);
  if (!validations || !publications) {
    log_.Log(kLogWarning, "Stopping: calls to DSMs are still out after " + std::to_string(timings_.stopCalls.count()) +
                              " ms; the engine ends without their answers, and the changes they were for stay in "
                              "the journal for the next start");
  }
  return validations && publications;
}

void Propagator::KeepTriedMaster(PropagatorRequest& request) {
  if (journal_ == nullptr || request.journalId == 0 || request.triedMaster) return;
  journal_->TriedMaster(request.journalId);
  request.triedMaster = true;
}

bool Propagator::PauseUnlessStopping(std::chrono::milliseconds pause) { return pump_->SleepUnlessStopping(pause); }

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
  for (const std::string& refused : RefusedTypeRules(fresh, *config)) log_.Log(kLogWarning, refused);
}

void Propagator::SetPythonMapRunner(PythonMapRunner runner) {
  std::lock_guard<std::mutex> hold(map_lock_);
  python_runner_ = std::move(runner);
}

Lexer Propagator::CurrentLexer() {
  std::lock_guard<std::mutex> hold(lexer_lock_);
  return lexer_;
}

void Propagator::Dispatch(std::unique_ptr<PropagatorRequest> request) {
  ResolveRestoredSource(*request);
  if (request->repeat) {
    // In the pump's order, so that its end closes nothing of the source's
    // that was handed over before it and not yet dispatched.
    publisher_.notifyClient(*request, Nim::success);
    publisher_.signalEnd(*request);
    return;
  }
  // As it came: a change that waits for its master is dispatched again
  // from here.
  auto pristine = std::make_unique<PropagatorRequest>(*request);
  try {
    OnDispatch(request.get(), this);
  } catch (const WaitForMaster& wait) {
    HoldForMaster(std::move(pristine), *request, wait);
    CurrentTransactionContext().savedOriginal.reset();
    depth_ = 0;
    return;
  } catch (const DispatchStopped&) {
    // Not marked dispatched: the next start dispatches it again.
    log_.Log(kLogWarning, "Stopping: change " + std::to_string(static_cast<long>(request->cd.transID)) + " (" +
                              ChangeObject(pristine->cd) +
                              ") is not routed further by this engine; it stays in the journal for the next start");
    CurrentTransactionContext().savedOriginal.reset();
    depth_ = 0;
    return;
  } catch (...) {
    // Nothing a transaction does may end the pump.
    log_.Log(kLogError, "Dispatch failed: " + DescribeCurrentException());
  }
  if (journal_ != nullptr && request->journalId != 0) journal_->Dispatched(request->journalId);
  // A saved original belongs to its own transaction: a later one must not
  // find it, even after a dispatch that failed half-way.
  CurrentTransactionContext().savedOriginal.reset();
  depth_ = 0;
}

void Propagator::HoldForMaster(std::unique_ptr<PropagatorRequest> pristine, const PropagatorRequest& request,
                               const WaitForMaster& wait) {
  std::shared_ptr<MasterAsk> ask = request.masterAsk;
  pristine->masterAsk = ask;
  pristine->triedMaster = request.triedMaster;
  if (request.resultSent) {
    // Its source heard the outcome already (the change committed there
    // before a mapped change of it met the master): what is left is
    // routing, and the source's transaction closes now, once.
    pristine->resultSent = true;
    pristine->commitType = request.commitType;
    pristine->originalType = request.originalType;
    if (!pristine->endSent) {
      publisher_.signalEnd(*pristine);
      pristine->endSent = true;
    }
  }
  if (ask && !ask->held) {
    ask->held = true;
    const size_t others = pump_->Held();
    log_.Log(kLogInfo, "Change " + std::to_string(static_cast<long>(request.cd.transID)) + " (" +
                           ChangeObject(pristine->cd) + ") waits for its master " + wait.master +
                           (others > 0 ? " (" + std::to_string(others) + " change(s) wait for masters)" : ""));
  }
  pump_->Hold(wait.master, std::move(pristine), wait.retryAt);
  if (!wait.callOut || !ask) return;
  bool done = false;
  {
    std::lock_guard<std::mutex> hold(ask->lock);
    done = ask->done;
  }
  // The call ended before the change was held: it goes on at once.
  if (done) pump_->Release(wait.master);
}

void Propagator::ResolveRestoredSource(PropagatorRequest& request) {
  if (!request.restored) return;
  std::lock_guard<std::recursive_mutex> hold(registrations_.lock());
  RegistrationPtr source = request.restoredSource.empty() ? nullptr : registrations_.FindByName(request.restoredSource);
  request.cd.source_id = source ? source->id : 0;
}

void Propagator::OnDispatch(PropagatorRequest* request, Propagator* propagator) {
  std::fputs("Entered OnDispatch()....\n", stderr);
  if (propagator == nullptr || request == nullptr) return;
  Propagator& self = *propagator;
  TransactionContext& context = CurrentTransactionContext();
  // A change dispatched again after it waited for its master may have
  // had its outcome already.
  context.firstPass = !request->resultSent;
  context.reachedOthers = false;
  context.savedOriginal.reset();
  MapRunSet runs;
  std::vector<CollectedChange> collected;
  std::optional<ChangeValues> values;
  try {
    values = self.applyRules(*request);
  } catch (...) {
    self.log_.Log(kLogError, "Type rules failed: " + DescribeCurrentException());
  }
  self.log_.Log(kLogTrace, FormatText(22088, {std::to_string(request->cd.transID)}));
  try {
    if (!values) values = ChangeValues::Parse(request->cd.valStrings);
    self.propagate(*request, std::move(*values), runs, collected);
  } catch (const WaitForMaster&) {
    throw;
  } catch (const DispatchStopped&) {
    throw;
  } catch (...) {
    self.log_.Log(kLogError, "$ OnDispatch() FAILURE CAUGHT - 1.");
  }
  // A stopped engine sends nothing more.
  if (self.Stopping()) throw DispatchStopped{};
  if (!request->dead) {
    try {
      self.publisher_.BeginDispatch(*request);
      self.publisher_.publishCollected(collected);
    } catch (...) {
      self.log_.Log(kLogError, "Publishing failed: " + DescribeCurrentException());
    }
  }
  if (!request->resultSent) self.publisher_.failSource(*request, Nim::failure);
  if (!request->endSent) self.publisher_.signalEnd(*request);
  std::printf("OnDispatch() completed for %d\n", static_cast<int>(request->cd.transID));
  std::fflush(stdout);
  context.savedOriginal.reset();
  std::this_thread::sleep_for(self.timings_.afterDispatch);
}

ChangeValues Propagator::applyRules(PropagatorRequest& request) {
  stripCommentLines(request.cd);
  ChangeValues values = ChangeValues::Parse(request.cd.valStrings);
  const std::string root = RootOf(values);
  std::shared_ptr<const CIniConfig> config = config_.Get();
  if (!config) return values;
  std::map<std::string, std::string> results;
  if (!RunTypeRules(CurrentLexer(), *config, root, values.values(), &results)) return values;
  values = ChangeValues::FromValues(std::move(results));
  ChangeValues::WriteTo(request.cd, values.values());
  return values;
}

bool Propagator::runMap(const MapDescriptor& map, PropagatorRequest& request, bool* noChange) {
  Nim::ChangeDescriptor& cd = request.cd;
  const ChangeValues values = ChangeValues::Parse(cd.valStrings);
  const std::string root = RootOf(values);
  const std::string& opType = values.operation();
  // After the map, sub_source records the type the change was mapped from.
  cd.sub_source = root.c_str();
  if (map.pythonMap) {
    CurrentTransactionContext().reachedOthers = true;
    std::lock_guard<std::mutex> hold(map_lock_);
    if (!python_runner_) {
      log_.Log(kLogError, "Python map " + map.mapFile + " not available");
      return false;
    }
    Nim::SeqStr lines = cd.valStrings;
    bool mapped = true;
    std::string reason;
    if (!python_runner_(map, map_router_, lines, &mapped, &reason)) {
      log_.Log(kLogError, "Python map " + map.mapFile + " failed: " + reason);
      return false;
    }
    if (!mapped) {
      // A script that answers None maps nothing: no change goes on, and
      // that is no failure.
      log_.Log(kLogTrace, "Python map " + map.mapFile + " gave no change");
      if (noChange != nullptr) *noChange = true;
      return false;
    }
    cd.valStrings = lines;
    return true;
  }
  const std::vector<std::string> lines = maps_.LoadMapFile(map, opType);
  if (lines.empty()) {
    log_.Log(kLogError, LoadText(22100));
    return false;
  }
  const Lexer lexer = CurrentLexer();
  std::map<std::string, std::string> attributes = values.values();
  MapInterpreter interpreter(lexer);
  const std::vector<std::string> assignments = interpreter.Run(lines, attributes);
  VarAssignRule rule(lexer);
  rule.SetAttributes(attributes);
  rule.Evaluate(assignments);
  rebuildValStrings(cd, rule.GetResults());
  return true;
}

void Propagator::commitNow(PropagatorRequest& request, const ChangeValues& values) {
  CurrentTransactionContext().firstPass = false;
  request.resultSent = true;
  publisher_.commitSource(request, Nim::success, values);
}

void Propagator::DumpChange(const char* banner, const Nim::ChangeDescriptor& cd) {
  if (!log_.Verbose()) return;
  log_.Log(kLogTrace, banner);
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) log_.Log(kLogTrace, cd.valStrings[i].in());
  log_.Log(kLogTrace, "*************************************");
}

void Propagator::propagate(PropagatorRequest& request, ChangeValues values, MapRunSet& runs,
                           std::vector<CollectedChange>& collected) {
  DepthLevel level(depth_);
  TransactionContext& context = CurrentTransactionContext();
  const std::string root = RootOf(values);
  if (root.empty()) {
    request.messages.push_back("Root type indeterminate.");
    return;
  }
  if (values.operation() == "SUPPRESS") {
    if (context.firstPass) {
      request.resultSent = true;
      publisher_.notifyClient(request, Nim::success);
    }
    return;
  }
  prepareRequest(request, root, values);

  bool accepted = true;
  int32_t masterId = -1;
  int result = kNoAnswer;
  if (!askMaster(request, root, values, collected, &accepted, &masterId, &result)) return;
  log_.Log(kLogTrace, "$ propagate() - 4.");

  if (!accepted) {
    rejectAtSource(request, root);
    return;
  }
  if (!commitValidated(request, root, result, values)) return;
  runMaps(request, root, result, runs, collected);
  collect(request, masterId, values, collected);
}

void Propagator::prepareRequest(PropagatorRequest& request, const std::string& root, const ChangeValues& values) {
  TransactionContext& context = CurrentTransactionContext();
  log_.Log(kLogTrace, "$ propagate() - 1.");
  if (request.commitType.empty()) validation_.setCommitType(request, root);
  if (request.saveOriginal) {
    request.saveOriginal = false;
    auto saved = std::make_unique<CollectedChange>();
    saved->request = request;
    saved->request.messages.clear();
    saved->SetValues(values);
    saved->depth = depth_;
    context.savedOriginal = std::move(saved);
  }
  log_.Log(kLogTrace, "$ propagate() - 2.");
  if (request.originalType.empty()) request.originalType = root;
}

bool Propagator::askMaster(PropagatorRequest& request, const std::string& root, ChangeValues& values,
                           std::vector<CollectedChange>& collected, bool* accepted, int32_t* masterId, int* result) {
  TransactionContext& context = CurrentTransactionContext();
  bool dorez = false;
  const int32_t sourceId = request.cd.source_id;
  Nim::DSMCallback_var master;
  // Without a master to ask, the transaction fails at its source.
  auto giveUp = [&](const std::string& reason) {
    DumpChange("************ Bad CD Data ************", request.cd);
    if (!context.firstPass) return;
    request.messages.push_back(reason);
    context.firstPass = false;
    request.resultSent = true;
    publisher_.failSource(request, Nim::failure);
  };
  try {
    master = validation_.findMaster(root, request.cd, masterId, &dorez);
  } catch (const MasterNotAttached& ex) {
    // Known to this engine, not attached yet (restored at the start, its
    // host not back): the change waits for it aside; past the bound it
    // goes no further.
    validation_.waitForAttach(request, ex.master);
    log_.Log(kLogError, LoadText(22090));
    giveUp(ex.what());
    return false;
  } catch (const RouterException& ex) {
    log_.Log(kLogError, LoadText(22090));
    giveUp(ex.what());
    return false;
  } catch (...) {
    log_.Log(kLogError, "$ propagate() - 3.");
    giveUp("$ propagate() - 3.5 Unknown Router Error");
    return false;
  }

  if (CORBA::is_nil(master.in())) {
    if (context.firstPass && request.commitType == "none") commitNow(request, values);
  } else if (*masterId == sourceId) {
    // The source is the master of the type: its change needs no validation
    // at the original type, unless its requester waits there for the
    // verdict (and makes the change only on an accept): then the source
    // says whether the requester still waits, so that a change given up
    // there reaches no other store.
    if (context.firstPass && request.commitType == "none") commitNow(request, values);
    if (context.firstPass && request.commitType == request.originalType) {
      if (root == request.originalType && RequesterWaitsAtSource(request.cd)) {
        Nim::UpdateResult answer = Nim::success;
        *accepted = validateAtSource(request, values, root, master, &answer, masterId, &dorez);
        *result = answer;
        return true;
      }
      commitNow(request, values);
      request.commitType = "none";
    }
    if (root != request.originalType) {
      validation_.mergeCollected(root, request, values, collected, depth_);
      Nim::UpdateResult answer = Nim::success;
      *accepted = validation_.validateUntilAnswered(request, values, root, master, &answer, masterId, &dorez);
      *result = answer;
    }
  } else {
    validation_.mergeCollected(root, request, values, collected, depth_);
    Nim::UpdateResult answer = Nim::success;
    *accepted = validation_.validateUntilAnswered(request, values, root, master, &answer, masterId, &dorez);
    *result = answer;
  }
  return true;
}

bool Propagator::RequesterWaitsAtSource(const Nim::ChangeDescriptor& cd) {
  const nim::protocol::CContext context(cd.trans_context.in(), nim::protocol::kContextSeparator);
  return !context.Get(nim::protocol::kRequesterConnectorKey).empty();
}

bool Propagator::validateAtSource(PropagatorRequest& request, ChangeValues& values, const std::string& root,
                                  Nim::DSMCallback_var& master, Nim::UpdateResult* answer, int32_t* masterId,
                                  bool* dorez) {
  // Marked for the call only: what goes on to the other stores, and the
  // request held while its master is away, keep the context as it came.
  const std::string kept = request.cd.trans_context.in();
  std::string marked = kept;
  nim::protocol::CContext::AppendEntry(marked, nim::protocol::kSourceValidationKey, "1",
                                       nim::protocol::kContextSeparator);
  request.cd.trans_context = marked.c_str();
  bool accepted = false;
  try {
    accepted = validation_.validateUntilAnswered(request, values, root, master, answer, masterId, dorez);
  } catch (...) {
    request.cd.trans_context = kept.c_str();
    throw;
  }
  request.cd.trans_context = kept.c_str();
  return accepted;
}

void Propagator::rejectAtSource(PropagatorRequest& request, const std::string& root) {
  TransactionContext& context = CurrentTransactionContext();
  log_.Log(kLogTrace, "$ propagate() - 5.");
  if (context.firstPass && root == request.commitType) {
    const Nim::ChangeDescriptor kept = request.cd;
    Nim::ChangeDescriptor rejected;
    rejected.transID = kept.transID;
    rejected.source_id = kept.source_id;
    rejected.trans_context = kept.trans_context;
    request.cd = rejected;
    request.messages.push_back("Master DSM rejected type.");
    request.resultSent = true;
    publisher_.failSource(request, Nim::failure);
    request.cd = kept;
  }
}

bool Propagator::commitValidated(PropagatorRequest& request, const std::string& root, int result,
                                 const ChangeValues& values) {
  TransactionContext& context = CurrentTransactionContext();
  if (context.firstPass && root == request.commitType) {
    log_.Log(kLogTrace, "$ propagate() - 6.");
    context.firstPass = false;
    request.resultSent = true;
    if (result == Nim::success || result == Nim::modified) {
      // The master may have changed the lines: they are read again.
      if (getOpType(request.cd, root) == "SUPPRESS") {
        // The master turned the change into one that goes no further.
        publisher_.commitSource(request, Nim::success, values);
        request.commitType = "none";
        return false;
      }
      publisher_.commitSource(request, static_cast<Nim::UpdateResult>(result), values);
      request.commitType = "none";
      log_.Log(kLogTrace, "$ propagate() - 7.");
    }
    // Without a master answer the source hears only endTrans.
  }
  return true;
}

void Propagator::runMaps(PropagatorRequest& request, const std::string& root, int result, MapRunSet& runs,
                         std::vector<CollectedChange>& collected) {
  const Nim::ChangeDescriptor validated = request.cd;
  const std::string previousType = validated.sub_source.in();
  for (const MapDescriptor& map : maps_.GetMapsForType(root)) {
    if (request.dead) {
      log_.Log(kLogWarning, "Transaction marked dead, not running maps");
      break;
    }
    if (depth_ >= kMaxPropagationDepth) {
      // Each mapped change is propagated one level deeper on this thread's
      // stack: a long chain or cycle of maps stops here, not in a crash.
      log_.Log(kLogError, LoadText(22076));
      log_.Log(kLogWarning, "Propagation depth limit of " + std::to_string(kMaxPropagationDepth) +
                                " reached at " + map.sourceType + " to " + map.targetType +
                                "; no further maps run for this change");
      break;
    }
    if (!runs.tryRun(map)) {
      log_.Log(kLogError, LoadText(22076));
      continue;
    }
    // Not straight back to the type the change was mapped from, unless its
    // master changed it.
    if (text::IEquals(map.targetType, previousType) && result != Nim::modified) continue;
    bool noChange = false;
    if (runMap(map, request, &noChange)) {
      log_.Log(kLogTrace, FormatText(22091, {map.sourceType, map.targetType}));
      DumpChange("************ CD Mapped **************", request.cd);
      propagate(request, applyRules(request), runs, collected);
    } else if (!noChange) {
      log_.Log(kLogError, FormatText(22115, {map.sourceType, map.targetType}));
    }
    request.cd = validated;
  }
}

void Propagator::collect(PropagatorRequest& request, int32_t masterId, const ChangeValues& values,
                         std::vector<CollectedChange>& collected) {
  log_.Log(kLogTrace, "$ propagate() - 8.");
  CollectedChange change;
  change.masterId = masterId;
  change.request = request;
  change.request.messages.clear();
  change.SetValues(values);
  change.depth = depth_;
  collected.push_back(std::move(change));
  log_.Log(kLogTrace, "$ propagate() - 9.");
}

}  // namespace nim::lumbra
