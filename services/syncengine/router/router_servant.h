#pragma once
// The sync engine's router: DSMs attach with their subscriptions, hand in
// changes and detach; every change becomes a transaction for the propagator.

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "router/engine_config.h"
#include "router/handover_memory.h"
#include "router/journal.h"
#include "router/propagator.h"
#include "router/registrations.h"
#include "router/job_threads.h"
#include "router/router_log.h"
#include "router/router_timing.h"
#include "router/subscription_mgr.h"
#include "router/transaction_counter.h"
#include "sync_engine.hh"
#include "thread/worker_thread.h"

namespace nim::lumbra {

// The registrations lock for themselves (their class comment gives the
// order of the router's locks). An attach answers at once and is completed
// on the registration worker; until then its registration is pending.
class router_i : public POA_Nim::RouterController {
 public:
  // Null, and the reason logged, when the configuration lacks the section
  // ROUTERHOME, its key home or _lookup_, or the lexer cannot be loaded.
  // With a journal folder, the router keeps what it accepted in the file
  // kJournalFile there and restores it first; the DSMs marked for a full
  // synchronisation are listed in kFullSyncFile beside it.
  static router_i* Create(RouterLog& log, EngineConfig& config, const RouterTimings& timings,
                          const std::string& journalFolder = std::string());
  static constexpr const char* kJournalFile = "Lumbra.journal";
  static constexpr const char* kFullSyncFile = "FullSync.ini";
  // Changes set aside because their DSM cannot apply them.
  static constexpr const char* kSetAsideFile = "Lumbra.setaside";
  ~router_i() override;

  CORBA::Long Notify(CORBA::Long subscriberId, const Nim::ChangeDescriptor& cd) override;
  CORBA::Long Attach(Nim::DSMCallback_ptr callback, const Nim::SubscriptionSeq& subscriptions,
                     CORBA::Boolean& queueEmpty, const char* dsmName) override;
  void Detach(CORBA::Long subscriberId, CORBA::Boolean queueAtRouter) override;
  CORBA::Boolean SetMode(Nim::SEState mode) override;

  std::string GetRootType(const Nim::ChangeDescriptor& cd);
  // Whether the change carries the end of a full synchronisation.
  static bool EndsFullSynchronisation(const Nim::ChangeDescriptor& cd);
  std::string findDSMName(int32_t id);
  std::string getName(int32_t id);
  // Reloads maps, controlled types and lexers from the current configuration.
  bool reinitialize();
  // Stops the pump, the registration worker and the resends; the servant
  // answers no more calls usefully afterwards. False when calls to DSMs
  // were still out after the stop's bound (the destructor waits for them).
  bool Shutdown();

  std::recursive_mutex& registrationLock() { return registrations_.lock(); }
  // Caller holds registrationLock().
  const std::list<RegistrationPtr>& registrations() const { return registrations_.completed(); }
  std::vector<RegistrationPtr> pendingRegistrations() { return registrations_.pending(); }
  SubscriptionMgr& subscriptions() { return subscriptions_; }
  Propagator& propagator() { return *propagator_; }
  const std::string& lookupSource() const { return lookup_source_; }

  // DSM name -> changes refused for it since its queue overflowed: the DSMs
  // that need a full synchronisation.
  std::map<std::string, uint64_t> FullSyncMarks() { return propagator_->queues().fullSyncMarks(); }
  // Null without a journal.
  Journal* journal() { return journal_.get(); }

  // Whether the change with this handover id from the DSM of this name was
  // taken lately (a repeat of it is answered without routing it).
  bool TookHandover(const std::string& source, const std::string& id);

  // Sets the last transaction id handed out.
  void PresetTransactionCounter(int32_t last) { transactions_.Preset(last); }
  // Waits until every attach and detach posted so far has been carried out.
  void WaitForRegistrations();

  // Looks up the object bound under a name the operator knows a DSM by (its
  // host's name in the console and the service); nil when none is. The
  // naming service's, unless a test hands in another.
  using NameLookUp = std::function<CORBA::Object_ptr(const std::string& name)>;
  void SetNameLookUp(NameLookUp lookUp);

 private:
  router_i(RouterLog& log, EngineConfig& config, const RouterTimings& timings, Lexer lexer,
           std::string lookupSource);

  void completeAttach(const RegistrationPtr& registration);
  void DetachThread(int32_t id, bool queueAtRouter);
  bool OpenJournal(const std::string& folder);
  // Registers the DSMs of the journal without a callback (changes for them
  // are queued until they attach) and hands its undispatched changes to
  // the pump.
  void Restore(const JournalImage& image);
  // Removes the registration of the name; caller holds registrationLock().
  void dumpDSM(const std::string& name);
  // Serves the operator's requests in the resend file beside the set-aside
  // file, every timings_.setAsideRequestPoll, until the router shuts down.
  void ServeResendRequests();
  // The router's name of the DSM a request names: the name itself when the
  // router knows a DSM by it, else the one attached DSM whose host is
  // bound under it in the naming service (its callback lives in the server
  // of the state reporter the bound DSM answers). Empty, with why in *why,
  // when there is no such DSM or more than one.
  std::string DsmNamed(const std::string& request, std::string* why);

  RouterLog& log_;
  EngineConfig& config_;
  RouterTimings timings_;
  // Reports the outcomes kept for the registration's name to it.
  void ReportDeferredOutcomes(const RegistrationPtr& registration);

  Registrations registrations_;
  TransactionCounter transactions_;
  // Guards handovers_ alone; nothing is called out while it is held.
  std::mutex handovers_lock_;
  HandoverMemory handovers_;
  std::string lookup_source_;
  SubscriptionMgr subscriptions_;
  // Declared before the propagator, which writes to it until it stops.
  std::unique_ptr<Journal> journal_;
  std::unique_ptr<Propagator> propagator_;
  // One thread: attaches and detaches in the order they arrived.
  JobThreads worker_{1};
  // Guards look_up_ alone.
  std::mutex look_up_lock_;
  NameLookUp look_up_;
  // The requests answered with a line that they name no DSM, so that the
  // line is not repeated while they stay; the request thread's own.
  std::set<std::string> unanswered_;
  // Looks at the resend file; stopped first at shutdown.
  nim::thread::WorkerThread resend_requests_;
};

}  // namespace nim::lumbra
