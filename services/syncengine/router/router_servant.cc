#include "router/router_servant.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <future>

#include "orb/call_timeout.h"
#include "dsm.hh"
#include "orb/naming.h"
#include "reference/ref_table.h"

namespace nim::lumbra {

namespace {

// Where the server of an object listens ("host:port" of each IIOP profile
// of its reference): two objects of one server process share it.
std::set<std::string> ServerAddresses(CORBA::Object_ptr obj) {
  std::set<std::string> out;
  if (CORBA::is_nil(obj)) return out;
  try {
    omniIOR_var ior = obj->_PR_getobj()->_getIOR();
    const IOP::TaggedProfileList& profiles = ior->iopProfiles();
    for (CORBA::ULong i = 0; i < profiles.length(); ++i) {
      if (profiles[i].tag != IOP::TAG_INTERNET_IOP) continue;
      IIOP::ProfileBody body;
      IIOP::unmarshalProfile(profiles[i], body);
      out.insert(std::string(body.address.host.in()) + ":" + std::to_string(body.address.port));
    }
  } catch (...) {
    // A reference that cannot be read names no server.
    out.clear();
  }
  return out;
}

CORBA::Object_ptr LookUpInNamingService(const std::string& name) {
  int argc = 0;
  // The process's ORB, which the engine started before the router.
  CORBA::ORB_var orb = CORBA::ORB_init(argc, nullptr);
  CosNaming::NamingContext_var naming;
  return nim::orb::ResolveNameOrNil(orb.in(), naming, name);
}

}  // namespace

router_i* router_i::Create(RouterLog& log, EngineConfig& config, const RouterTimings& timings,
                           const std::string& journalFolder) {
  std::shared_ptr<const CIniConfig> current = config.Get();
  const CIniSection* home = current ? current->FindSection("ROUTERHOME") : nullptr;
  if (home == nullptr) {
    log.Log(kLogError, LoadText(22106));
    return nullptr;
  }
  std::string lookup;
  if (!home->GetValue("_lookup_", lookup)) {
    log.Log(kLogError, LoadText(22107));
    return nullptr;
  }
  std::string reason;
  std::optional<Lexer> lexer = Lexer::FromConfig(*current, &reason);
  if (!lexer) {
    log.Log(kLogError, "Lexer.cfg file not found! " + reason);
    return nullptr;
  }
  // The byte bounds of the resend queues may be set in the configuration.
  RouterTimings bounded = timings;
  for (const auto& [key, member] : {std::pair<const char*, size_t RouterTimings::*>{"ResendQueueBytes",
                                                                                    &RouterTimings::queueBytesLimit},
                                    {"ResendQueuesBytes", &RouterTimings::queuesBytesLimit}}) {
    std::string text;
    if (!home->GetValue(key, text) || text.empty()) continue;
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (text[0] == '-' || *end != '\0' || errno != 0 || value < 1024) {
      log.Log(kLogError, std::string("ROUTERHOME ") + key + "=" + text +
                             " refused: give a number of bytes, at least 1024");
      return nullptr;
    }
    bounded.*member = static_cast<size_t>(value);
  }
  router_i* router = new router_i(log, config, bounded, *lexer, lookup);
  if (!journalFolder.empty() && !router->OpenJournal(journalFolder)) {
    router->Shutdown();
    router->_remove_ref();
    return nullptr;
  }
  // The set-aside file and its resend requests live beside the journal.
  if (!journalFolder.empty()) router->resend_requests_.Start([router] { router->ServeResendRequests(); });
  return router;
}

bool router_i::OpenJournal(const std::string& folder) {
  const std::string path = folder + "/" + kJournalFile;
  std::string error;
  journal_ = Journal::Open(path, log_, &error);
  if (!journal_) {
    log_.Log(kLogError, "The router's journal cannot be used: " + error);
    return false;
  }
  QManager& queues = propagator_->queues();
  queues.Restore(journal_->Restored());
  queues.SetJournal(journal_.get());
  propagator_->SetJournal(journal_.get());
  {
    std::lock_guard<std::mutex> hold(handovers_lock_);
    handovers_ = journal_->Restored().handovers;
  }
  queues.SetFullSyncFile(folder + "/" + kFullSyncFile);
  queues.SetSetAsideFile(folder + "/" + kSetAsideFile);
  Restore(journal_->Restored());
  // The queues and the pump hold what was restored now.
  journal_->ReleaseRestored();
  return true;
}

void router_i::Restore(const JournalImage& image) {
  for (const auto& saved : image.registrations) {
    auto registration = std::make_shared<DSMRegistration>();
    registration->subscriptions = saved.subscriptions;
    registration->name = saved.name;
    registration->id = registrations_.NextId();
    std::lock_guard<std::recursive_mutex> hold(registrations_.lock());
    registrations_.AddCompleted(registration);
    subscriptions_.addSubscriber(*registration);
    registrations_.RegisterName(registration->id, registration->name);
    log_.Log(kLogInfo, "Restored the registration of " + saved.name + ": its changes wait until it attaches");
  }
  int32_t lastTransaction = 0;
  for (const auto& [id, saved] : image.requests) {
    auto request = std::make_unique<PropagatorRequest>();
    request->cd = saved.cd;
    request->journalId = id;
    request->restored = true;
    request->restoredSource = saved.sourceName;
    // Asked of a master before the stop: the master may hold it.
    request->triedMaster = request->restoredTriedMaster = saved.triedMaster;
    lastTransaction = std::max(lastTransaction, static_cast<int32_t>(saved.cd.transID));
    propagator_->Enqueue(std::move(request));
  }
  // Ids handed out from now on do not repeat those of the restored changes.
  if (lastTransaction > 0) transactions_.Preset(lastTransaction);
  for (const auto& [name, refused] : image.fullSync) {
    log_.Log(kLogWarning, "DSM " + name + " needs a full synchronisation: " + std::to_string(refused) +
                              " changes were refused while its resend queue was full");
    std::vector<std::string> types;
    for (const auto& saved : image.registrations) {
      if (saved.name != name) continue;
      for (const auto& entry : saved.subscriptions) types.push_back(entry.type);
    }
    propagator_->queues().SetMarkedTypes(name, types);
  }
  if (!image.requests.empty() || !image.Drained()) {
    log_.Log(kLogInfo, "Restored from the journal: " + std::to_string(image.requests.size()) +
                           " undispatched changes and the resend queues of " + std::to_string(image.queues.size()) +
                           " DSMs");
  }
}

void router_i::ReportDeferredOutcomes(const RegistrationPtr& registration) {
  for (Registrations::DeferredOutcome& outcome : registrations_.TakeDeferredOutcomes(registration->name)) {
    outcome.cd.source_id = registration->id;
    try {
      nim::orb::ScopedCallTimeout bound(outcome.result == Nim::endTrans ? timings_.endTrans : timings_.notifyResult);
      registration->callback->NotifyResult(outcome.cd, outcome.result);
    } catch (const CORBA::SystemException& ex) {
      log_.LogException("The outcome of restored transaction " + std::to_string(outcome.cd.transID) +
                            " could not be reported to " + registration->name,
                        ex);
    } catch (...) {
      log_.Log(kLogError, "The outcome of restored transaction " + std::to_string(outcome.cd.transID) +
                              " could not be reported to " + registration->name + ": " +
                              DescribeCurrentException());
    }
  }
}

router_i::router_i(RouterLog& log, EngineConfig& config, const RouterTimings& timings, Lexer lexer,
                   std::string lookupSource)
    : log_(log),
      config_(config),
      timings_(timings),
      lookup_source_(std::move(lookupSource)),
      subscriptions_(lexer),
      propagator_(std::make_unique<Propagator>(log, config, lexer, timings, registrations_, subscriptions_)) {
  // An empty _lookup_ leaves the reference table on its default source.
  reference::SetReferenceDataSource(lookup_source_);
  propagator_->SetMapRouter(this);
  propagator_->Start();
}

router_i::~router_i() { Shutdown(); }

bool router_i::Shutdown() {
  resend_requests_.StopAndJoin();
  worker_.Stop();
  const bool ended = propagator_->StopPump();
  propagator_->queues().Stop();
  return ended;
}

CORBA::Long router_i::Notify(CORBA::Long /*subscriberId*/, const Nim::ChangeDescriptor& cd) {
  try {
    const std::string probe = HandoverIdOf(cd, nim::protocol::kHandoverProbeKey);
    if (!probe.empty()) {
      const std::string source = getName(cd.source_id);
      const bool took = source != "unknown" && TookHandover(source, probe);
      log_.Log(kLogInfo, "Asked by " + source + " whether it took change " + probe + ": " + (took ? "yes" : "no"));
      return static_cast<CORBA::Long>(took ? nim::protocol::kHandoverTaken : nim::protocol::kHandoverNotTaken);
    }
    auto request = std::make_unique<PropagatorRequest>();
    request->cd = cd;
    const std::string root = GetRootType(request->cd);
    std::fprintf(stderr, "Received CD: %s\n", root.c_str());
    if (log_.Verbose()) {
      log_.Log(kLogTrace, "************ Received CD Data ************");
      for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) log_.Log(kLogTrace, cd.valStrings[i].in());
      log_.Log(kLogTrace, "*************************************");
    }
    if (root.empty()) {
      // The end (or abort) of a DSM's synchronisation comes as an item
      // without lines: routine, with nothing to route.
      const std::string marker = HandoverIdOf(cd, "_OpType");
      if (cd.valStrings.length() == 0 && (marker == "EndOfSync" || marker == "AbortSync")) {
        log_.Log(kLogTrace, marker + " of " + getName(cd.source_id) + ": nothing to route");
      } else {
        log_.Log(kLogError, LoadText(22002));
      }
      return 0;
    }
    const std::string source = getName(cd.source_id);
    const bool known = source != "unknown";
    // A change handed over again under an id the router took from this DSM
    // already: it has been routed (or waits in the journal to be); its
    // source hears the outcome again, nothing goes out twice. Checked and
    // kept in one step, so that of two calls with the same id one routes.
    const std::string handover = known ? HandoverIdOf(cd) : std::string();
    bool repeat = false;
    if (!handover.empty()) {
      std::lock_guard<std::mutex> hold(handovers_lock_);
      repeat = !handovers_.Remember(source, handover);
    }
    // The id is taken only for an accepted change, so ids of refused
    // changes leave no gaps.
    const int32_t id = transactions_.Next();
    request->cd.transID = id;
    request->cd.source_name = CORBA::string_dup("unnamed");
    log_.Log(kLogTrace, FormatText(22108, {root}));
    if (repeat) {
      log_.Log(kLogInfo, "Change " + handover + " of " + source + " was taken already; transaction " +
                             std::to_string(id) + " answers it without routing it again");
      request->repeat = true;
      propagator_->Enqueue(std::move(request));
      return id;
    }
    try {
      // On disk before the id is answered: an accepted change survives a
      // stop or a kill of the engine.
      if (journal_) request->journalId = journal_->Accepted(known ? source : std::string(), request->cd);
      propagator_->Enqueue(std::move(request));
    } catch (...) {
      // Refused: the source sends it again, and then it must be routed.
      if (!handover.empty()) {
        std::lock_guard<std::mutex> hold(handovers_lock_);
        handovers_.Forget(source, handover);
      }
      throw;
    }
    return id;
  } catch (const std::exception& ex) {
    log_.Log(kLogError, std::string("Notify refused a change: ") + ex.what());
    return 0;
  }
}

bool router_i::TookHandover(const std::string& source, const std::string& id) {
  std::lock_guard<std::mutex> hold(handovers_lock_);
  return handovers_.Contains(source, id);
}

bool router_i::EndsFullSynchronisation(const Nim::ChangeDescriptor& cd) {
  return nim::lumbra::EndsFullSynchronisation(cd);
}

std::string router_i::GetRootType(const Nim::ChangeDescriptor& cd) {
  bool dotted = false;
  std::string root = FirstLineType(cd, &dotted);
  if (!dotted) log_.Log(kLogInfo, LoadText(22009));
  return root;
}

CORBA::Long router_i::Attach(Nim::DSMCallback_ptr callback, const Nim::SubscriptionSeq& subscriptions,
                             CORBA::Boolean& queueEmpty, const char* dsmName) {
  const std::string name = dsmName != nullptr ? dsmName : "";
  std::fprintf(stderr, "Attaching: %s\n", name.c_str());
  const int32_t id = registrations_.NextId();
  log_.Log(kLogTrace, FormatText(22114, {name, std::to_string(id)}));
  queueEmpty = !propagator_->hasQueuedData(name);

  auto registration = std::make_shared<DSMRegistration>();
  registration->callback = Nim::DSMCallback::_duplicate(callback);
  registration->subscriptions = CopySubscriptions(subscriptions);
  registration->id = id;
  registration->name = name;
  registrations_.AddPending(registration);
  worker_.Post([this, registration] { completeAttach(registration); });
  return id;
}

void router_i::completeAttach(const RegistrationPtr& registration) {
  try {
    log_.Log(kLogTrace, FormatText(22053, {std::to_string(registration->id)}));
    bool queued = false;
    {
      // One step under the registration lock: no publishing pass sees the
      // name without either the pending or the completed registration.
      std::lock_guard<std::recursive_mutex> hold(registrations_.lock());
      dumpDSM(registration->name);
      log_.Log(kLogTrace, "$ completeAttach() - 1. dumpDSM() SUCCESS");
      registrations_.AddCompleted(registration);
      subscriptions_.addSubscriber(*registration);
      registrations_.RemovePending(registration);
      registrations_.RegisterName(registration->id, registration->name);
      if (journal_) journal_->Registered(registration->name, registration->subscriptions);
      // A newer attach of the same name is pending: the queue is its own.
      const bool superseded = registrations_.IsPending(registration->name);
      queued = !superseded && propagator_->hasQueuedData(registration->name);
      if (queued) propagator_->processQueue(registration->name, registration->callback.in());
      // Still under the lock: a restored transaction's outcome kept for this
      // name goes out before anything the pump sends it directly from now on.
      if (!CORBA::is_nil(registration->callback.in())) ReportDeferredOutcomes(registration);
    }
    // Changes that wait for a master are asked again at once: this may be
    // the master, or its host started anew.
    propagator_->MastersMayAnswer();
    log_.Log(kLogTrace, queued ? "$ completeAttach() - 2." : "$ completeAttach() - 3.");
    const uint64_t refused = propagator_->queues().refusedCount(registration->name);
    if (refused > 0) {
      log_.Log(kLogWarning, "DSM " + registration->name + " attaches needing a full synchronisation: " +
                                std::to_string(refused) + " changes were refused while its resend queue was full");
    }
  } catch (...) {
    log_.Log(kLogTrace, "$ completeAttach() FAILURE CAUGHT. - 4. " + DescribeCurrentException());
    // A registration left pending would keep its name's changes queued.
    registrations_.RemovePending(registration);
  }
}

void router_i::dumpDSM(const std::string& name) {
  log_.Log(kLogTrace, "Dumping any prior DSM registration");
  if (RegistrationPtr prior = registrations_.RemoveByName(name)) subscriptions_.removeSubscriber(*prior);
}

void router_i::Detach(CORBA::Long subscriberId, CORBA::Boolean queueAtRouter) {
  log_.Log(kLogTrace, FormatText(22118, {std::to_string(subscriberId)}));
  const bool keep = queueAtRouter;
  worker_.Post([this, subscriberId, keep] { DetachThread(subscriberId, keep); });
}

void router_i::DetachThread(int32_t id, bool queueAtRouter) {
  try {
    const std::string name = getName(id);
    log_.Log(kLogTrace, FormatText(22055, {std::to_string(id), name}));
    std::lock_guard<std::recursive_mutex> hold(registrations_.lock());
    RegistrationPtr current = registrations_.FindByName(name);
    // Only the registration that holds the name may detach it: a late
    // detach from a host that was replaced (one that hung and went on, or
    // whose registration has gone) must not touch the queue its successor
    // takes over.
    if (!current || current->id != id) {
      log_.Log(kLogWarning, "Detach of subscriber " + std::to_string(id) + " ignored: " +
                                (current ? name + " is attached again as " + std::to_string(current->id)
                                         : "it holds no registration"));
      return;
    }
    // A new attach of the name waits: its changes are its own, whatever
    // the old registration asked for.
    const bool reattaching = registrations_.IsPending(name);
    if (queueAtRouter || reattaching) {
      log_.Log(kLogTrace, LoadText(22111));
      // The changes wait until the DSM attaches again instead of being
      // sent to one that asked to leave.
      current->alive = false;
      propagator_->queues().holdQueue(name);
      if (queueAtRouter) {
        log_.Log(kLogTrace, "Post Detach() processing completed");
        return;
      }
    } else {
      // Never in silence: what the queue held is marked for a full
      // synchronisation, with a line that names the DSM.
      propagator_->queues().dropQueue(name);
    }
    log_.Log(kLogTrace, LoadText(22117));
    if (RegistrationPtr removed = registrations_.RemoveById(id)) {
      subscriptions_.removeSubscriber(*removed);
      registrations_.EraseName(id);
      if (journal_ && !reattaching) journal_->Unregistered(name);
    }
    log_.Log(kLogTrace, "Post Detach() processing completed");
  } catch (...) {
    log_.Log(kLogError, "Detach of subscriber " + std::to_string(id) + " failed: " + DescribeCurrentException());
  }
}

CORBA::Boolean router_i::SetMode(Nim::SEState /*mode*/) { return false; }

std::string router_i::findDSMName(int32_t id) { return registrations_.CompletedName(id); }

std::string router_i::getName(int32_t id) { return registrations_.Name(id); }

bool router_i::reinitialize() {
  propagator_->Reload();
  std::shared_ptr<const CIniConfig> current = config_.Get();
  return current != nullptr && subscriptions_.reloadRules(*current);
}

void router_i::WaitForRegistrations() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  if (worker_.Post([done] { done->set_value(); })) finished.wait();
}

void router_i::SetNameLookUp(NameLookUp lookUp) {
  std::lock_guard<std::mutex> hold(look_up_lock_);
  look_up_ = std::move(lookUp);
}

std::string router_i::DsmNamed(const std::string& request, std::string* why) {
  QManager& queues = propagator_->queues();
  {
    std::lock_guard<std::recursive_mutex> hold(registrations_.lock());
    if (registrations_.FindByName(request) || registrations_.IsPending(request)) return request;
  }
  if (queues.HasSetAside(request) || queues.hasQueue(request)) return request;
  NameLookUp lookUp;
  {
    std::lock_guard<std::mutex> hold(look_up_lock_);
    lookUp = look_up_;
  }
  CORBA::Object_var bound;
  {
    nim::orb::ScopedCallTimeout bound_call(timings_.resendUpdate);
    try {
      bound = lookUp ? lookUp(request) : LookUpInNamingService(request);
    } catch (...) {
      bound = CORBA::Object::_nil();
    }
  }
  if (CORBA::is_nil(bound.in())) {
    *why = "no DSM of this router is named so, and no DSM host is bound under that name in the naming service";
    return std::string();
  }
  // The name's binding may lead through the activator; the host's state
  // reporter lives beside the callback it attached with, in its own server.
  std::set<std::string> server;
  try {
    nim::orb::ScopedCallTimeout bound_call(timings_.resendUpdate);
    Nim::DSM_var dsm = Nim::DSM::_narrow(bound.in());
    if (!CORBA::is_nil(dsm.in())) {
      Nim::StateReporter_var reporter = dsm->GetReporter();
      server = ServerAddresses(reporter.in());
    }
  } catch (...) {
    *why = "the DSM host bound under that name in the naming service does not answer (" +
           DescribeCurrentException() + ")";
    return std::string();
  }
  if (server.empty()) {
    *why = "what is bound under that name in the naming service is no DSM host";
    return std::string();
  }
  std::set<std::string> matches;
  {
    std::lock_guard<std::recursive_mutex> hold(registrations_.lock());
    for (const RegistrationPtr& r : registrations_.completed()) {
      const std::set<std::string> own = ServerAddresses(r->callback.in());
      if (std::any_of(own.begin(), own.end(), [&](const std::string& a) { return server.count(a) != 0; })) {
        matches.insert(r->name);
      }
    }
  }
  if (matches.size() == 1) return *matches.begin();
  if (matches.empty()) {
    *why = "the DSM host bound under that name in the naming service has no DSM attached to this router now";
  } else {
    std::string names;
    for (const std::string& m : matches) names += (names.empty() ? "" : ", ") + m;
    *why = "the DSM host bound under that name in the naming service serves several DSMs attached here (" + names +
           "): write the one meant";
  }
  return std::string();
}

void router_i::ServeResendRequests() {
  QManager& queues = propagator_->queues();
  const auto pause = std::max(timings_.setAsideRequestPoll, RouterTimings::ms(1));
  while (resend_requests_.SleepUnlessStopping(pause)) {
    const std::vector<std::string> requests = queues.ResendRequests();
    // A name taken out of the file and written again is answered again.
    for (auto it = unanswered_.begin(); it != unanswered_.end();) {
      it = std::find(requests.begin(), requests.end(), *it) == requests.end() ? unanswered_.erase(it) : std::next(it);
    }
    for (const std::string& request : requests) {
      if (resend_requests_.StopRequested()) return;
      std::string why;
      const std::string name = DsmNamed(request, &why);
      if (name.empty()) {
        if (unanswered_.insert(request).second) {
          log_.Log(kLogError, std::string(QManager::kSetAsideResendFile) + " names " + request + ", but " + why +
                                  ": nothing is sent; the name stays in the file, served once such a DSM "
                                  "is attached");
        }
        continue;
      }
      unanswered_.erase(request);
      if (queues.OfferSetAsideAgain(name, request) == 0) continue;
      // An attached DSM gets them now; one that is not, when it attaches.
      std::lock_guard<std::recursive_mutex> hold(registrations_.lock());
      RegistrationPtr r = registrations_.FindByName(name);
      if (r && r->alive && !CORBA::is_nil(r->callback.in()) && !registrations_.IsPending(name)) {
        queues.ensureResend(name, r->callback.in());
      }
    }
  }
}

}  // namespace nim::lumbra
