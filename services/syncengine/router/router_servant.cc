#include "router/router_servant.h"

#include <algorithm>
#include <cstdio>
#include <future>

#include "reference/ref_table.h"

namespace nim::lumbra {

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
  router_i* router = new router_i(log, config, timings, *lexer, lookup);
  if (!journalFolder.empty() && !router->OpenJournal(journalFolder)) {
    router->Shutdown();
    router->_remove_ref();
    return nullptr;
  }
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
  queues.SetFullSyncFile(folder + "/" + kFullSyncFile);
  Restore(journal_->Restored());
  return true;
}

void router_i::Restore(const JournalImage& image) {
  for (const auto& saved : image.registrations) {
    auto registration = std::make_shared<DSMRegistration>();
    registration->subscriptions = saved.subscriptions;
    registration->name = saved.name;
    {
      std::lock_guard<std::mutex> hold(id_lock_);
      next_subscriber_ = next_subscriber_ < 4000000 ? next_subscriber_ + 1 : 1;
      registration->id = next_subscriber_;
    }
    std::lock_guard<std::recursive_mutex> hold(registration_lock_);
    registrations_.push_back(registration);
    subscriptions_.addSubscriber(*registration);
    registerName(registration->id, registration->name);
    log_.Log(kLogInfo, "Restored the registration of " + saved.name + ": its changes wait until it attaches");
  }
  int32_t lastTransaction = 0;
  for (const auto& [id, saved] : image.requests) {
    auto request = std::make_unique<PropagatorRequest>();
    request->cd = saved.cd;
    request->router = this;
    request->journalId = id;
    request->restored = true;
    request->restoredSource = saved.sourceName;
    lastTransaction = std::max(lastTransaction, static_cast<int32_t>(saved.cd.transID));
    propagator_->Enqueue(std::move(request));
  }
  // Ids handed out from now on do not repeat those of the restored changes.
  if (lastTransaction > 0) transactions_.Preset(lastTransaction);
  for (const auto& [name, refused] : image.fullSync) {
    log_.Log(kLogWarning, "DSM " + name + " needs a full synchronisation: " + std::to_string(refused) +
                              " changes were refused while its resend queue was full");
  }
  if (!image.requests.empty() || !image.Drained()) {
    log_.Log(kLogInfo, "Restored from the journal: " + std::to_string(image.requests.size()) +
                           " undispatched changes and the resend queues of " + std::to_string(image.queues.size()) +
                           " DSMs");
  }
}

void router_i::BeforeDispatch(PropagatorRequest& request) {
  if (!request.restored) return;
  std::lock_guard<std::recursive_mutex> hold(registration_lock_);
  RegistrationPtr source = request.restoredSource.empty() ? nullptr : FindByName(request.restoredSource);
  request.cd.source_id = source ? source->id : 0;
}

void router_i::AfterDispatch(const PropagatorRequest& request) {
  if (journal_ && request.journalId != 0) journal_->Dispatched(request.journalId);
}

router_i::router_i(RouterLog& log, EngineConfig& config, const RouterTimings& timings, Lexer lexer,
                   std::string lookupSource)
    : log_(log),
      config_(config),
      timings_(timings),
      lookup_source_(std::move(lookupSource)),
      subscriptions_(lexer),
      propagator_(std::make_unique<Propagator>(log, config, lexer, timings)) {
  // An empty _lookup_ leaves the reference table on its default source.
  reference::SetReferenceDataSource(lookup_source_);
  propagator_->SetRouter(this);
  propagator_->Start();
}

router_i::~router_i() { Shutdown(); }

void router_i::Shutdown() {
  worker_.Stop();
  propagator_->StopPump();
  propagator_->queues().Stop();
}

CORBA::Long router_i::Notify(CORBA::Long /*subscriberId*/, const Nim::ChangeDescriptor& cd) {
  try {
    auto request = std::make_unique<PropagatorRequest>();
    request->cd = cd;
    request->router = this;
    const std::string root = GetRootType(request->cd);
    std::fprintf(stderr, "Received CD: %s\n", root.c_str());
    if (log_.Verbose()) {
      log_.Log(kLogTrace, "************ Received CD Data ************");
      for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) log_.Log(kLogTrace, cd.valStrings[i].in());
      log_.Log(kLogTrace, "*************************************");
    }
    if (root.empty()) {
      log_.Log(kLogError, LoadText(22002));
      return 0;
    }
    // The id is taken only for an accepted change, so ids of refused
    // changes leave no gaps.
    const int32_t id = transactions_.Next();
    request->cd.transID = id;
    request->cd.source_name = CORBA::string_dup("unnamed");
    log_.Log(kLogTrace, FormatText(22108, {root}));
    const std::string source = getName(cd.source_id);
    const bool known = source != "unknown";
    if (known && EndsFullSynchronisation(cd) && propagator_->queues().clearFullSync(source)) {
      log_.Log(kLogWarning, "DSM " + source + " completed a full synchronisation: it is no longer marked for one");
    }
    // On disk before the id is answered: an accepted change survives a
    // stop or a kill of the engine.
    if (journal_) request->journalId = journal_->Accepted(known ? source : std::string(), request->cd);
    propagator_->Enqueue(std::move(request));
    return id;
  } catch (const std::exception& ex) {
    log_.Log(kLogError, std::string("Notify refused a change: ") + ex.what());
    return 0;
  }
}

// The DSM host marks the last object of a full synchronisation that was
// read to its end with this line.
bool router_i::EndsFullSynchronisation(const Nim::ChangeDescriptor& cd) {
  static const std::string kEnd = ".opTypeX=SYNC_END";
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) {
    const std::string line = cd.valStrings[i].in();
    if (line.size() > kEnd.size() && line.compare(line.size() - kEnd.size(), kEnd.size(), kEnd) == 0) return true;
  }
  return false;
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
  int32_t id;
  {
    std::lock_guard<std::mutex> hold(id_lock_);
    next_subscriber_ = next_subscriber_ < 4000000 ? next_subscriber_ + 1 : 1;
    id = next_subscriber_;
  }
  log_.Log(kLogTrace, FormatText(22114, {name, std::to_string(id)}));
  queueEmpty = !propagator_->hasQueuedData(name);

  auto registration = std::make_shared<DSMRegistration>();
  registration->callback = Nim::DSMCallback::_duplicate(callback);
  registration->subscriptions = CopySubscriptions(subscriptions);
  registration->id = id;
  registration->name = name;
  {
    std::lock_guard<std::mutex> hold(pending_lock_);
    pending_.push_back(registration);
  }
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
      std::lock_guard<std::recursive_mutex> hold(registration_lock_);
      dumpDSM(registration->name);
      log_.Log(kLogTrace, "$ completeAttach() - 1. dumpDSM() SUCCESS");
      registrations_.push_back(registration);
      subscriptions_.addSubscriber(*registration);
      {
        std::lock_guard<std::mutex> pending(pending_lock_);
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
          if (*it == registration) {
            pending_.erase(it);
            break;
          }
        }
      }
      registerName(registration->id, registration->name);
      if (journal_) journal_->Registered(registration->name, registration->subscriptions);
      // A newer attach of the same name is pending: the queue is its own.
      const std::vector<RegistrationPtr> newer = pendingRegistrations();
      const bool superseded = std::any_of(newer.begin(), newer.end(), [&](const RegistrationPtr& p) {
        return p->name == registration->name;
      });
      queued = !superseded && propagator_->hasQueuedData(registration->name);
      if (queued) propagator_->processQueue(registration->name, registration->callback.in());
    }
    log_.Log(kLogTrace, queued ? "$ completeAttach() - 2." : "$ completeAttach() - 3.");
    const uint64_t refused = propagator_->queues().refusedCount(registration->name);
    if (refused > 0) {
      log_.Log(kLogWarning, "DSM " + registration->name + " attaches needing a full synchronisation: " +
                                std::to_string(refused) + " changes were refused while its resend queue was full");
    }
  } catch (...) {
    log_.Log(kLogTrace, "$ completeAttach() FAILURE CAUGHT. - 4. " + DescribeCurrentException());
    // A registration left pending would keep its name's changes queued.
    std::lock_guard<std::mutex> pending(pending_lock_);
    pending_.erase(std::remove(pending_.begin(), pending_.end(), registration), pending_.end());
  }
}

void router_i::dumpDSM(const std::string& name) {
  log_.Log(kLogTrace, "Dumping any prior DSM registration");
  for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
    if ((*it)->name == name) {
      subscriptions_.removeSubscriber(**it);
      registrations_.erase(it);
      return;
    }
  }
}

void router_i::Detach(CORBA::Long subscriberId, CORBA::Boolean queueAtRouter) {
  log_.Log(kLogTrace, FormatText(22118, {std::to_string(subscriberId)}));
  const bool keep = queueAtRouter;
  // What is queued from here on may be meant for a DSM attaching again
  // under the same name after this detach.
  const uint64_t watermark = propagator_->queues().nextSeq();
  worker_.Post([this, subscriberId, keep, watermark] { DetachThread(subscriberId, keep, watermark); });
}

void router_i::DetachThread(int32_t id, bool queueAtRouter, uint64_t watermark) {
  try {
    const std::string name = getName(id);
    log_.Log(kLogTrace, FormatText(22055, {std::to_string(id), name}));
    std::lock_guard<std::recursive_mutex> hold(registration_lock_);
    RegistrationPtr current = FindByName(name);
    // A detach of an earlier incarnation must not touch the queue of the
    // DSM that has since attached under the same name.
    if (current && current->id != id) {
      log_.Log(kLogWarning, "Detach of subscriber " + std::to_string(id) + " ignored: " + name +
                                " is attached again as " + std::to_string(current->id));
      return;
    }
    if (queueAtRouter) {
      log_.Log(kLogTrace, LoadText(22111));
      // The registration stays, but its changes wait until it attaches
      // again instead of being sent to a DSM that asked to leave.
      if (current) current->alive = false;
      propagator_->queues().holdQueue(name);
    } else {
      const std::vector<RegistrationPtr> pending = pendingRegistrations();
      const bool reattaching =
          std::any_of(pending.begin(), pending.end(), [&](const RegistrationPtr& p) { return p->name == name; });
      if (reattaching) {
        propagator_->queues().removeQueuedBefore(name, watermark);
      } else {
        propagator_->removeQueue(name);
      }
      log_.Log(kLogTrace, LoadText(22117));
      for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
        if ((*it)->id == id) {
          subscriptions_.removeSubscriber(**it);
          registrations_.erase(it);
          eraseName(id);
          if (journal_ && !reattaching) journal_->Unregistered(name);
          break;
        }
      }
    }
    log_.Log(kLogTrace, "Post Detach() processing completed");
  } catch (...) {
    log_.Log(kLogError, "Detach of subscriber " + std::to_string(id) + " failed: " + DescribeCurrentException());
  }
}

CORBA::Boolean router_i::SetMode(Nim::SEState /*mode*/) { return false; }

std::vector<RegistrationPtr> router_i::pendingRegistrations() {
  std::lock_guard<std::mutex> hold(pending_lock_);
  return pending_;
}

RegistrationPtr router_i::FindById(int32_t id) {
  std::lock_guard<std::recursive_mutex> hold(registration_lock_);
  for (const auto& r : registrations_) {
    if (r->id == id) return r;
  }
  std::lock_guard<std::mutex> pending(pending_lock_);
  for (const auto& r : pending_) {
    if (r->id == id) return r;
  }
  return nullptr;
}

RegistrationPtr router_i::FindByName(const std::string& name) {
  for (const auto& r : registrations_) {
    if (r->name == name) return r;
  }
  return nullptr;
}

std::string router_i::findDSMName(int32_t id) {
  std::lock_guard<std::recursive_mutex> hold(registration_lock_);
  for (const auto& r : registrations_) {
    if (r->id == id) return r->name;
  }
  return std::string();
}

std::string router_i::getName(int32_t id) {
  std::lock_guard<std::mutex> hold(name_lock_);
  auto it = names_.find(id);
  return it == names_.end() ? std::string("unknown") : it->second;
}

void router_i::registerName(int32_t id, const std::string& name) {
  std::lock_guard<std::mutex> hold(name_lock_);
  names_[id] = name;
}

void router_i::eraseName(int32_t id) {
  std::lock_guard<std::mutex> hold(name_lock_);
  names_.erase(id);
}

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

}  // namespace nim::lumbra
