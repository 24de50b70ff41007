// The DSM state machine, driven through the servant's CORBA references.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "support/dsm_fixture.h"
#include "dsmhost/dsm_log.h"
#include "protocol/change_node.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::DSMessageType;
using nim::protocol::DSProtocolListener;
using nim::protocol::DSProtocolStatus;
using nim::protocol::kContextSeparator;
using nim::protocol::MT_AGENT_CLOSED;
using nim::protocol::MT_AGENT_OPENED;
using nim::protocol::MT_CHANGE;
using nim::protocol::MT_DEVICE_CLOSED;
using nim::protocol::MT_DEVICE_OPENED;
using nim::protocol::NODE_OP_ADD;

namespace nim::dsmhost::test {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;
using Op = nim::test::FakeRouter::Operation;

// The enum value is used directly as the index, so the order of these names must follow
// Nim::DSMState, and a value outside 0 to 9 would read past the array. For example busy is 9, the
// tenth entry. The names also serve as expected results in StateCase and as test name suffixes,
// which gtest limits to letters, digits and underscores.
const char* StateName(Nim::DSMState state) {
  static const char* const kNames[] = {"null",    "detached",    "ready",       "synchronizing",
                                       "running", "paused",      "deviceError", "routerError",
                                       "invalid", "busy"};
  return kNames[static_cast<int>(state)];
}

// Builds a change with one value string and the given context text. The strings go through
// CORBA::string_dup because the structure's string members take over a plain char* and free it
// later. The sequence must get its length before element 0 is assigned.
Nim::ChangeDescriptor Change(const std::string& context) {
  Nim::ChangeDescriptor cd;
  cd.transID = 7;
  cd.trans_context = CORBA::string_dup(context.c_str());
  cd.valStrings.length(1);
  cd.valStrings[0] = CORBA::string_dup("User<cn:\"a\">.mail=a@example.com");
  return cd;
}

// Renders the entries as the single string that travels in trans_context; {{"_tid", "4"}} shows up
// in the update log as "_tid=4".
std::string Context(std::initializer_list<std::pair<const char*, const char*>> entries) {
  CContext context;
  for (const auto& entry : entries) context.Set(entry.first, entry.second);
  return context.AsString(kContextSeparator);
}

// What Run, Pause and Update do in each state a DSM can be brought to.
struct StateCase {
  // The state Reach brings the DSM to before each of the three operations.
  Nim::DSMState state;
  const char* run;     // state after Run, or the refusal
  const char* pause;   // state after Pause, or the refusal
  // True when Update gets through to the processor, false when it is refused with "Invalid State:
  // Update()".
  bool update_applied;
};

class DsmStateTable : public DsmFixture, public ::testing::WithParamInterface<StateCase> {};

// Folds both possible results into one string, so that a table column can hold either a state name
// or a refusal text. The state is read only after the call has returned. A call that returns false
// without throwing is recorded as a test failure, and the state name is still returned.
std::string Outcome(DsmFixture* fixture, const std::function<CORBA::Boolean()>& call,
                    const std::function<Nim::DSMState()>& state) {
  try {
    EXPECT_TRUE(call());
  } catch (const Nim::DSMFailure& failure) {
    // The reason is copied into the returned string here, before the exception that owns it goes
    // away.
    return static_cast<const char*>(failure.reason);
  }
  return StateName(state());
}

// Tries Run, Pause and Update one after the other, each from the state named by the row, and
// compares the result with that row.
TEST_P(DsmStateTable, OperationsAreJudgedByTheState) {
  const StateCase& c = GetParam();
  Reach(c.state);
  EXPECT_EQ(Outcome(this, [&] { return dsm_->Run(); }, [&] { return State(); }), c.run);

  // Run may have moved the DSM on, for example from ready to running, so the setup is repeated.
  // Otherwise Pause would be judged from the state Run left behind instead of from c.state.
  Rebuild(FakeProcessor::Script());
  Reach(c.state);
  EXPECT_EQ(Outcome(this, [&] { return dsm_->Pause(); }, [&] { return State(); }), c.pause);

  Rebuild(FakeProcessor::Script());
  Reach(c.state);
  Nim::UpdateMsg_var msg;
  // FailureOf yields the failure's text, or "no failure" when the call goes through, so one
  // comparison covers both branches below.
  const std::string update = FailureOf([&] { callback_->Update(Change(""), msg.out()); });
  if (c.update_applied) {
    EXPECT_EQ(update, "no failure");
    EXPECT_THAT(processor_->Calls(), Contains("Update"));
    // The message may be read only in this branch: a call that throws delivers no out value, and
    // msg would still be empty.
    EXPECT_EQ(msg->m_msgType, Nim::infoOnly);
  } else {
    EXPECT_EQ(update, "Invalid State: Update()");
    EXPECT_THAT(processor_->Calls(), ::testing::Not(Contains("Update")));
    EXPECT_EQ(log_.LevelOf("Invalid State: Update()"), 3);
  }
  EXPECT_EQ(State(), c.state) << "a refused or applied update leaves the state alone";
}

// One row for each state a DSM rests in; busy is left to its own test because it is an answer
// given while the state is held. Note that routerError refuses Run and Pause but still applies
// updates, while paused accepts Run and refuses updates. The last argument names each test after
// its state, such as "ready".
INSTANTIATE_TEST_SUITE_P(
    States, DsmStateTable,
    ::testing::Values(
        StateCase{Nim::null, "Invalid State: Run()", "Invalid State: Pause()", false},
        StateCase{Nim::detached, "Invalid State: Run()", "Invalid State: Pause()", false},
        StateCase{Nim::ready, "running", "paused", true},
        StateCase{Nim::synchronizing, "Invalid State: Run()", "paused", true},
        StateCase{Nim::running, "running", "paused", true},
        StateCase{Nim::paused, "running", "Invalid State: Pause()", false},
        StateCase{Nim::deviceError, "Invalid State: Run()", "Invalid State: Pause()", false},
        StateCase{Nim::routerError, "Invalid State: Run()", "Invalid State: Pause()", true}),
    [](const auto& info) { return std::string(StateName(info.param.state)); });

// Follows one DSM through null, detached, ready, running, paused, running and detached again. Each
// step depends on the state the previous one left, so the order of the calls matters.
TEST_F(DsmFixture, LifeFromNullToRunningAndBack) {
  EXPECT_EQ(FailureOf([&] { dsm_->Run(); }), "Invalid State: Run()");
  EXPECT_EQ(State(), Nim::null);

  ASSERT_TRUE(Initialize({"DSMID=DSM1", "Name=Directory"}));
  EXPECT_EQ(State(), Nim::detached);
  EXPECT_TRUE(log_.Contains("*** DSM Initialized: DSM1 (Directory) *** "));

  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  EXPECT_EQ(State(), Nim::ready);
  const auto attaches = router_servant_->Attaches();
  ASSERT_EQ(attaches.size(), 1u);
  EXPECT_EQ(attaches[0].dsm_name, "DSM1");
  // A reference that has passed through a CORBA call need not be the same pointer, so the two are
  // compared with _is_equivalent and not by address.
  EXPECT_TRUE(attaches[0].callback->_is_equivalent(callback_.in()));

  ASSERT_TRUE(dsm_->Run());
  EXPECT_EQ(State(), Nim::running);
  EXPECT_THAT(processor_->Calls(), Contains("StartNotifications(running)"));
  // A second Run is not a refusal: it returns true, keeps the state and leaves one log line saying
  // it was ignored.
  ASSERT_TRUE(dsm_->Run());
  EXPECT_EQ(State(), Nim::running);
  EXPECT_EQ(log_.Count("Run() requested from Running state: ignored."), 1);

  ASSERT_TRUE(dsm_->Pause());
  EXPECT_EQ(State(), Nim::paused);
  ASSERT_TRUE(dsm_->Resume());
  EXPECT_EQ(State(), Nim::running);

  dsm_->DetachRouter(true);
  // DetachRouter returns before the detach is done, so the state has to be waited for and the
  // router's record is read only afterwards.
  ASSERT_TRUE(WaitForState(Nim::detached, 2s));
  ASSERT_EQ(router_servant_->Detaches().size(), 1u);
  EXPECT_EQ(router_servant_->Detaches()[0].subscriber, 1);
  EXPECT_TRUE(router_servant_->Detaches()[0].queue_at_router);
}

// Resume goes back to the state that Pause interrupted, here ready. A Resume that went to running
// regardless would show up as a StartNotifications(running) call.
TEST_F(DsmFixture, PauseInReadyReturnsToReady) {
  Reach(Nim::ready);
  ASSERT_TRUE(dsm_->Pause());
  ASSERT_TRUE(dsm_->Resume());
  EXPECT_EQ(State(), Nim::ready);
  EXPECT_THAT(processor_->Calls(), ::testing::Not(Contains("StartNotifications(running)")));
}

TEST_F(DsmFixture, InitializeFailureLeavesTheStateAndReinitializeKeepsIt) {
  // The lambda is called on the spot, which lets a script with one changed setting be passed as a
  // single argument.
  Rebuild([] {
    FakeProcessor::Script script;
    script.initialize = false;
    return script;
  }());
  EXPECT_EQ(FailureOf([&] { Initialize({"DSMID=DSM1"}); }), "driver could not be loaded");
  EXPECT_EQ(State(), Nim::null);

  Rebuild(FakeProcessor::Script());
  Reach(Nim::ready);
  // Initializing a DSM that is already attached takes another path: the processor gets
  // Reinitialize and the state stays ready instead of falling back to detached.
  ASSERT_TRUE(Initialize({"DSMID=DSM1"}));
  EXPECT_EQ(State(), Nim::ready);
  EXPECT_TRUE(log_.Contains("DSM being re-initialized in attached state."));
  EXPECT_THAT(processor_->Calls(), Contains("Reinitialize"));
}

// Attaching a second router while running swaps routers without leaving running: the new one sees
// one attach and the old one sees one detach.
TEST_F(DsmFixture, AttachRouterWhileAttachedChangesTheRouter) {
  Reach(Nim::running);
  // Servant_var keeps a counted reference to the fake router, so its recorded calls can still be
  // read after the attach.
  PortableServer::Servant_var<nim::test::FakeRouter> second;
  Nim::Router_var second_router = NewRouter(second);
  ASSERT_TRUE(dsm_->AttachRouter(second_router.in()));
  EXPECT_EQ(State(), Nim::running);
  EXPECT_EQ(second->Attaches().size(), 1u);
  // The old router is told first, and asked to keep queuing.
  ASSERT_EQ(router_servant_->Detaches().size(), 1u);
  EXPECT_TRUE(router_servant_->Detaches()[0].queue_at_router);
}

TEST_F(DsmFixture, RouterErrorReturnsToTheStateItInterrupted) {
  // Paused, then a router error: the attach returns to paused, and Resume
  // then to running (not to routerError).
  Reach(Nim::paused);
  servant_->NotifyProtocolStatus(kStatusRouterError);
  EXPECT_EQ(State(), Nim::routerError);
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  EXPECT_EQ(State(), Nim::paused);
  ASSERT_TRUE(dsm_->Resume());
  EXPECT_EQ(State(), Nim::running);

  // A second router error, and the router's own ChangeRouter while in
  // routerError, still return to running.
  servant_->NotifyProtocolStatus(kStatusRouterError);
  // The repeated error arrives when the DSM is already in routerError. If it saved the current
  // state again, the state to return to would become routerError, and ChangeRouter below could not
  // lead back to running.
  servant_->NotifyProtocolStatus(kStatusRouterError);
  EXPECT_EQ(State(), Nim::routerError);
  ASSERT_TRUE(callback_->ChangeRouter(router_.in()));
  EXPECT_EQ(State(), Nim::running);
}

// In detached, ChangeRouter answers false and logs at level 2 instead of throwing. In deviceError
// it succeeds and ends in ready, not in the state held before the device was lost.
TEST_F(DsmFixture, ChangeRouterByState) {
  Reach(Nim::detached);
  EXPECT_FALSE(callback_->ChangeRouter(router_.in()));
  EXPECT_EQ(log_.LevelOf("Invalid State for ChangeRouter()"), 2);
  EXPECT_EQ(State(), Nim::detached);

  Rebuild(FakeProcessor::Script());
  Reach(Nim::deviceError);
  ASSERT_TRUE(callback_->ChangeRouter(router_.in()));
  EXPECT_TRUE(log_.Contains("Router Error detected in Device Error state: State will not change."));
  EXPECT_EQ(State(), Nim::ready);
}

TEST_F(DsmFixture, FailedAttachInRouterErrorStaysThere) {
  Reach(Nim::routerError);
  PortableServer::Servant_var<nim::test::FakeRouter> broken;
  Nim::Router_var broken_router = NewRouter(broken);
  // Only the next attach fails, and the router's TRANSIENT exception comes back to the caller
  // inside the failure text.
  broken->FailNext(Op::kAttach, 1);
  EXPECT_THAT(FailureOf([&] { dsm_->AttachRouter(broken_router.in()); }),
              HasSubstr("Exception attaching DSM to router: TRANSIENT"));
  EXPECT_EQ(State(), Nim::routerError);
  // The working router brings the DSM to running, which shows that the failed attempt did not lose
  // the state to return to.
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  EXPECT_EQ(State(), Nim::running);
}

// A router error counts only when there is a router to lose; in detached the status leaves the
// state as it is.
TEST_F(DsmFixture, RouterErrorWithoutARouterIsIgnored) {
  Reach(Nim::detached);
  servant_->NotifyProtocolStatus(kStatusRouterError);
  EXPECT_EQ(State(), Nim::detached);
}

TEST_F(DsmFixture, GetStateAnswersBusyWhileAnAttachHoldsTheState) {
  Reach(Nim::detached);
  router_servant_->AnswerNever(Op::kAttach);
  // The attach needs a thread of its own, since the router holds its answer until ReleaseHeld and
  // the call cannot return before that.
  auto attach = std::async(std::launch::async, [&] { return dsm_->AttachRouter(router_.in()); });
  // Without this wait State() could run before the attach has taken the state, and would then
  // answer detached instead of busy.
  ASSERT_TRUE(router_servant_->WaitUntilHolding(Op::kAttach, 3s));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(State(), Nim::busy);
  const auto waited = std::chrono::steady_clock::now() - start;
  // The lower bound sits a little under one second to leave room for timer inaccuracy, yet still
  // shows that the answer was not immediate.
  EXPECT_GE(waited, 950ms);
  // The held attach would hold the state for ever: the answer came from the
  // one-second bound (the rest is room for a busy machine).
  EXPECT_LT(waited, 30s);
  EXPECT_TRUE(log_.Contains("GetState() --> 9"));

  // The release must come before get(), which would otherwise wait for an attach that cannot end.
  router_servant_->ReleaseHeld();
  EXPECT_TRUE(attach.get());
  EXPECT_EQ(State(), Nim::ready);
}

Nim::SeqStr Types(std::initializer_list<const char*> names) {
  return SeqStrOf(std::vector<std::string>(names.begin(), names.end()));
}

TEST_F(DsmFixture, OneSyncRequestAtATime) {
  // The first request's worker waits for the state lock, which a detach
  // blocked on the router holds; a second request is refused meanwhile.
  Reach(Nim::ready);
  router_servant_->AnswerNever(Op::kDetach);
  dsm_->DetachRouter(true);
  ASSERT_TRUE(router_servant_->WaitUntilHolding(Op::kDetach, 3s));
  // True means only that the request was accepted. Its worker is still waiting for the state lock,
  // which is what keeps the request open for the refusal below.
  EXPECT_TRUE(dsm_->Sync(Types({"User"}), true));
  EXPECT_EQ(FailureOf([&] { dsm_->Sync(Types({"User"}), true); }),
            "Only one sync request can be processed at a time.");
  EXPECT_FALSE(log_.Contains("Only one sync request")) << "the refusal is not logged";
  router_servant_->ReleaseHeld();
  // Once released, the detach completes first, so the waiting worker finds the DSM detached and
  // gives up with this message.
  ASSERT_TRUE(log_.WaitFor("DSM is not in a valid state for synchronization request.", 2s));
  EXPECT_EQ(State(), Nim::detached);
}

TEST_F(DsmFixture, SyncFromReadyRunsAndAutoRunEndsInRunning) {
  // In ready the request starts the agent in queued mode, then the sync.
  Reach(Nim::ready);
  EXPECT_TRUE(dsm_->Sync(Types({"User", "Group"}), false));
  ASSERT_TRUE(WaitForState(Nim::synchronizing, 2s));
  EXPECT_THAT(processor_->Calls(), Contains("StartNotifications(queued)"));
  // The requested types are passed on as a numbered list starting at 1: User becomes type1 and
  // Group becomes type2.
  EXPECT_THAT(processor_->Calls(), Contains("StartSync(listBy=type,type1=User,type2=Group)"));
  // Nothing recorded: the incremental request becomes a full one.
  EXPECT_TRUE(log_.Contains("Prior Sync not detected for type User"));

  servant_->NotifyProtocolStatus(kStatusSyncComplete);
  EXPECT_TRUE(log_.Contains("Type Group synchronization completed."));
  // Paused during the synchronisation: auto-run changes where Resume goes.
  ASSERT_TRUE(dsm_->Pause());
  // Auto-run does not end the pause; it replaces the state that Resume returns to. Without it
  // Resume would go back to what the pause interrupted.
  servant_->NotifyProtocolStatus(kStatusAutoRun);
  EXPECT_EQ(State(), Nim::paused);
  ASSERT_TRUE(dsm_->Resume());
  EXPECT_EQ(State(), Nim::running);
}

// Here the agent starts but the sync does not, so the worker has to undo the first step with
// StopNotifications, and the DSM ends in ready again. An agent that cannot start at all leads to
// deviceError instead, as a later test shows.
TEST_F(DsmFixture, SyncThatDoesNotStartStopsTheAgentItStarted) {
  FakeProcessor::Script script;
  script.start_sync = false;
  Rebuild(script);
  Reach(Nim::ready);
  EXPECT_TRUE(dsm_->Sync(Types({"User"}), true));
  ASSERT_TRUE(processor_->WaitForCall("StopNotifications", 2s));
  Settle();
  EXPECT_EQ(State(), Nim::ready);
}

// In detached, Sync still returns true because the state is judged later by the worker, which can
// report the refusal only through the log.
TEST_F(DsmFixture, SyncInDetachedIsAcceptedThenRefusedByTheWorker) {
  Reach(Nim::detached);
  const Nim::SeqStr types = Types({"User"});
  EXPECT_TRUE(dsm_->Sync(types, false));
  ASSERT_TRUE(log_.WaitFor("DSM is not in a valid state for synchronization request.", 2s));
  EXPECT_EQ(log_.LevelOf("DSM is not in a valid state for synchronization request."), 3);
  // The count is back to zero once the worker is done.
  const auto until = std::chrono::steady_clock::now() + 2s;
  std::string second;
  // The log line can appear shortly before the worker gives up its place, so an early second
  // request may still be refused as a concurrent one. The request is repeated for up to two
  // seconds until one is accepted.
  do {
    second = FailureOf([&] { dsm_->Sync(types, false); });
  } while (second != "no failure" && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(second, "no failure");
}

TEST_F(DsmFixture, SyncThatCannotStartTheAgentIsADeviceError) {
  Reach(Nim::ready);
  // The current script is copied, changed in one setting and put back, so the settings made while
  // reaching ready are kept.
  auto script = processor_->script();
  script.start_notifications = false;
  processor_->SetScript(script);
  ASSERT_TRUE(dsm_->Sync(Types({"User"}), true));
  EXPECT_TRUE(WaitForState(Nim::deviceError, 2s));
}

// Device and agent loss while running, with and without recovery.
struct LossCase {
  const char* name;
  DSMessageType message;
  // Passed to Reach, which sets the DSM up with or without recovery.
  bool autorecovery;
  // Whether the fake processor's reconnect succeeds; it makes a difference only when recovery is
  // on.
  bool reconnects;
  Nim::DSMState after;
  // The text expected in the log directly before "DeviceError Encountered".
  const char* outcome;
  // Whether the loss also makes the DSM detach from its router, which happens in the rows that end
  // in deviceError.
  bool detaches;
};

class DsmLossTable : public DsmFixture, public ::testing::WithParamInterface<LossCase> {};

// Reports one loss to a running DSM and checks the final state, the logged outcome and whether the
// router was detached. The "DeviceError Encountered" line is expected even when recovery succeeds,
// so it serves as the signal that the loss has been handled.
TEST_P(DsmLossTable, LossWhileRunning) {
  const LossCase& c = GetParam();
  FakeProcessor::Script script;
  script.reconnect = c.reconnects;
  Rebuild(script);
  Reach(Nim::running, c.autorecovery);
  DriverMessage(c.message);
  ASSERT_TRUE(log_.WaitFor("DeviceError Encountered", 2s));
  Settle();
  EXPECT_EQ(State(), c.after);
  // Some outcome texts end in a space and others in a full stop, so the text is accepted with or
  // without a space in between.
  EXPECT_TRUE(log_.Contains(std::string(c.outcome) + "DeviceError Encountered") ||
              log_.Contains(std::string(c.outcome) + " DeviceError Encountered"));
  EXPECT_EQ(log_.LevelOf("DSM entering DeviceError state."), 3);
  if (c.detaches) {
    ASSERT_TRUE(router_servant_->WaitForCalls(Op::kDetach, 1, 2s));
    EXPECT_TRUE(router_servant_->Detaches()[0].queue_at_router);
    // The detach ends but leaves the DSM in deviceError.
    ASSERT_TRUE(log_.WaitFor("DSM has detached router as requested.", 2s));
    EXPECT_EQ(State(), Nim::deviceError);
  } else {
    EXPECT_TRUE(router_servant_->Detaches().empty());
  }
  // A zero timeout only asks whether the call is already on record. Reattaching belongs to a lost
  // agent that was recovered: the AgentRecovered row expects it, while DeviceRecovered reconnects
  // without it.
  const bool reattached = processor_->WaitForCall("ReattachAgent", 0ms);
  EXPECT_EQ(reattached, c.autorecovery && c.reconnects && c.message == MT_AGENT_CLOSED);
}

// DeviceNoRecovery has a processor that could reconnect and still ends in deviceError, so it is
// the recovery setting that decides there. DeviceRecoveryFails reaches the same end with recovery
// on and a reconnect that fails.
INSTANTIATE_TEST_SUITE_P(
    Losses, DsmLossTable,
    ::testing::Values(
        LossCase{"DeviceNoRecovery", MT_DEVICE_CLOSED, false, true, Nim::deviceError,
                 "Device Connection was lost and could not be auto-recovered.", true},
        LossCase{"DeviceRecovered", MT_DEVICE_CLOSED, true, true, Nim::running,
                 "Device Connection was lost and auto-recovered. ", false},
        LossCase{"DeviceRecoveryFails", MT_DEVICE_CLOSED, true, false, Nim::deviceError,
                 "Device Connection was lost and could not be auto-recovered.", true},
        LossCase{"AgentRecovered", MT_AGENT_CLOSED, true, true, Nim::running,
                 "Device Connection was lost and auto-recovered;  An out-of-sync condition may "
                 "exist for this device. ",
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DsmFixture, DeviceLossWhileReadyOnlyLogs) {
  Reach(Nim::ready);
  DriverMessage(MT_DEVICE_CLOSED);
  EXPECT_TRUE(log_.Contains("Device Connection closed"));
  EXPECT_EQ(log_.LevelOf("Device Connection Failure detected."), 2);
  // The checks that follow expect something not to happen, so any work started by the message gets
  // time to show itself first.
  Settle();
  EXPECT_EQ(State(), Nim::ready);
  EXPECT_FALSE(log_.Contains("DeviceError Encountered"));
}

// The return value is the transaction number of a queued change, or -1 when nothing was queued.
// The change turned down in ready uses up no number: the first one taken in running gets 1, and
// the next, taken while paused, gets 2.
TEST_F(DsmFixture, DriverMessagesByType) {
  Reach(Nim::ready);
  EXPECT_EQ(DriverMessage(MT_DEVICE_OPENED), -1);
  EXPECT_EQ(DriverMessage(MT_AGENT_OPENED), -1);
  EXPECT_EQ(DriverMessage(static_cast<DSMessageType>(5)), -1);
  EXPECT_TRUE(log_.Contains("Device Connection opened"));
  EXPECT_TRUE(log_.Contains("Agent Connection opened"));
  EXPECT_EQ(log_.LevelOf("DSM ID ... Received unrecognized protocol message 5"), 2);
  // A change in ready is not taken; one in running is queued.
  EXPECT_EQ(DriverMessage(MT_CHANGE, {"User.cn=a"}), -1);
  ASSERT_TRUE(dsm_->Run());
  EXPECT_EQ(DriverMessage(MT_CHANGE, {"User.cn=a"}), 1);
  ASSERT_TRUE(dsm_->Pause());
  EXPECT_EQ(DriverMessage(MT_CHANGE, {"User.cn=b"}), 2);
  EXPECT_EQ(processor_->QueuedChanges(), 2u);
}

TEST_F(DsmFixture, TreeNotificationsReachTheServantThroughTheLibraryListener) {
  // A driver hands a tree to its listener; the library turns it into lines
  // and a context and calls the servant's handler.
  Reach(Nim::running);
  // Calling through the listener's base type takes the same route as a driver, with a node tree
  // instead of finished lines.
  DSProtocolListener* listener = servant_.in();
  auto* node = new CNodeList(nullptr, "User", nullptr, 0);
  node->SetValue("cn", "a");
  node->SetOpType(NODE_OP_ADD);
  auto* context = new CContext;
  context->Set("_originator", "alice");
  EXPECT_EQ(listener->NotifyProtocolMessage(MT_CHANGE, DSProtocolStatus(), node, context), 1);
  // A message without a tree still has to select the tree form of the call, hence the typed null
  // pointer. It returns -1 and adds nothing to the queue, which holds one change below.
  EXPECT_EQ(listener->NotifyProtocolMessage(MT_DEVICE_OPENED, DSProtocolStatus(),
                                            static_cast<CNode*>(nullptr), nullptr),
            -1);
  EXPECT_EQ(processor_->QueuedChanges(), 1u);
}

TEST_F(DsmFixture, EnteringReadyRejectsTheChangesItDiscards) {
  // Two changes wait in the queue when the device is lost; the attach that
  // follows enters ready, which empties the queue: the driver hears REJECT
  // for each, so the sources learn their changes went nowhere.
  Reach(Nim::running);
  ASSERT_EQ(DriverMessage(MT_CHANGE, {"User.cn=a"}, "alice"), 1);
  ASSERT_EQ(DriverMessage(MT_CHANGE, {"User.cn=b"}, "bob"), 2);
  DriverMessage(MT_DEVICE_CLOSED);
  ASSERT_TRUE(WaitForState(Nim::deviceError, 2s));
  // deviceError is entered before the detach has ended, so the test waits for the detach as well;
  // the new attach then does not run into it.
  ASSERT_TRUE(log_.WaitFor("DSM has detached router as requested.", 2s));
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  EXPECT_EQ(State(), Nim::ready);
  // The numbers are the ones returned when the changes were queued, and the rejections come in the
  // same order: 1 for alice's change, then 2 for bob's.
  EXPECT_THAT(processor_->AgentCommands(), ElementsAre(Pair("REJECT", "1"), Pair("REJECT", "2")));
  EXPECT_EQ(processor_->QueuedChanges(), 0u);
}

TEST_F(DsmFixture, DriverThreadNeverWaitsOnTheStateLock) {
  // A driver thread holds the driver mutex and reports a change while an
  // attach holds the state lock and waits for that mutex: the change must
  // go through without the state lock, or both wait until the attach gives
  // up on the driver.
  Reach(Nim::running);
  // Room for a busy machine: the attach gives up on the driver only after
  // a minute.
  auto script = processor_->script();
  script.driver_wait = std::chrono::seconds(60);
  processor_->SetScript(script);
  // The two promises fix the order: the driver thread takes the mutex, the attach starts and waits
  // for it, and only then is the change reported.
  std::promise<void> holding;
  std::promise<void> attach_waiting;
  std::future<bool> attach;
  bool attach_still_waiting = false;
  long transaction = 0;
  std::thread driver([&] {
    std::unique_lock<std::timed_mutex> lock(processor_->driver_mutex());
    holding.set_value();
    attach_waiting.get_future().wait();
    // release() hands the lines over with the call, so this thread must not use or free them
    // afterwards.
    auto lines = std::make_unique<std::vector<std::string>>(1, "User.cn=a");
    transaction = servant_->NotifyProtocolMessage(MT_CHANGE, DSProtocolStatus(), lines.release(),
                                                  new CContext);
    // The attach can end only once this thread lets the driver mutex go
    // (or gives it up): a report that waited on the state lock would come
    // back after it.
    attach_still_waiting = attach.wait_for(std::chrono::seconds(0)) == std::future_status::timeout;
  });
  holding.get_future().wait();
  attach = std::async(std::launch::async, [&] { return dsm_->AttachRouter(router_.in()); });
  // The second Attach is the one to wait for, because reaching running already made the first.
  ASSERT_TRUE(processor_->WaitForCall("Attach", 30s, 2));
  attach_waiting.set_value();
  // The join must come before transaction and attach_still_waiting are read, as the driver thread
  // writes both without a lock. In the other direction, attach is assigned before attach_waiting
  // is set, so the driver thread sees a valid future.
  driver.join();
  EXPECT_TRUE(attach_still_waiting) << "the change was reported only after the attach ended";
  EXPECT_GT(transaction, 0);
  EXPECT_TRUE(attach.get());
  // Rules out that the attach succeeded only after giving up on the driver mutex.
  EXPECT_THAT(processor_->Calls(), ::testing::Not(Contains("Attach: driver busy")));
  EXPECT_EQ(State(), Nim::running);
}

TEST_F(DsmFixture, UpdateDuringADetachIsRefused) {
  Reach(Nim::running);
  router_servant_->AnswerNever(Op::kDetach);
  dsm_->DetachRouter(false);
  dsm_->DetachRouter(false);  // ignored while the first runs
  ASSERT_TRUE(router_servant_->WaitUntilHolding(Op::kDetach, 2s));
  Nim::UpdateMsg_var msg;
  // The refusal arrives while the router still holds the detach, so Update does not wait for it to
  // end. It has its own text, different from the one for a wrong state.
  EXPECT_EQ(FailureOf([&] { callback_->Update(Change(""), msg.out()); }),
            "Invalid State: DSM is detaching");
  // NotifyResult throws nothing in this situation: the result is dropped and a line is logged at
  // level 2.
  callback_->NotifyResult(Change(Context({{"_tid", "3"}})), Nim::success);
  EXPECT_EQ(log_.LevelOf("DSM is detaching: NotifyResult ignored."), 2);
  router_servant_->ReleaseHeld();
  ASSERT_TRUE(WaitForState(Nim::detached, 2s));
  // A single detach at the router confirms that the second DetachRouter was ignored, and the flag
  // given by the caller has reached the router.
  EXPECT_EQ(router_servant_->Detaches().size(), 1u);
  EXPECT_FALSE(router_servant_->Detaches()[0].queue_at_router);
}

TEST_F(DsmFixture, DestructionJoinsAWorkerThatIsStillDetaching) {
  Reach(Nim::running);
  // The late answer keeps the worker busy when the servant is destroyed right after the detach has
  // reached the router.
  router_servant_->AnswerLate(Op::kDetach, 300ms);
  dsm_->DetachRouter(true);
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kDetach, 1, 2s));
  // The log is read straight after this call without waiting, so the test passes only if
  // destruction blocks until the worker has ended.
  DestroyServant();
  // The worker finished before the servant and its processor went.
  EXPECT_TRUE(log_.Contains("DSM has detached router as requested."));
  // Leaves the fixture with a servant again after the test destroyed its own.
  CreateServant(FakeProcessor::Script());
}

// What NotifyResult does with each outcome, with write-back on.
struct ResultCase {
  const char* name;
  Nim::UpdateResult result;
  // Sent as "_tid" in the change's context; the rows with "-1" stand for changes that came from a
  // sync.
  const char* tid;
  std::vector<std::string> calls;  // processor calls, in order
};

class DsmResultTable : public DsmFixture, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(DsmResultTable, NotifyResult) {
  const ResultCase& c = GetParam();
  // Goes through the steps to running by hand because write-back has to be switched on in the
  // Initialize parameters.
  ASSERT_TRUE(Initialize({"DSMID=DSM1", "Writeback=1"}));
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  ASSERT_TRUE(dsm_->Run());
  // The setup steps are on record too, so only calls from this position on are compared with the
  // row.
  const size_t before = processor_->Calls().size();
  callback_->NotifyResult(Change(Context({{"_tid", c.tid}, {"_qid", "12"}})), c.result);
  const auto all = processor_->Calls();
  EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.calls);
}

// For an ordinary transaction a success is written back and then committed, while an ignored
// change is committed without write-back. With "-1" a success causes no call at all, but a
// modified result is still written back and committed.
INSTANTIATE_TEST_SUITE_P(
    Results, DsmResultTable,
    ::testing::Values(
        ResultCase{"EndTrans", Nim::endTrans, "12", {"EndTransaction(12)"}},
        ResultCase{"Success", Nim::success, "12",
                   {"Writeback(success)", "ExecAgentCommand(COMMIT)"}},
        ResultCase{"Failure", Nim::failure, "12", {"ExecAgentCommand(REJECT)"}},
        ResultCase{"Ignored", Nim::ignored, "12", {"ExecAgentCommand(COMMIT)"}},
        ResultCase{"SyncSuccess", Nim::success, "-1", {}},
        ResultCase{"SyncModified", Nim::modified, "-1",
                   {"Writeback(modified)", "ExecAgentCommand(COMMIT_MODIFIED)"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DsmFixture, UpdateDumpFollowsTheLogMask) {
  // -v1 keeps the update dump out of the log; without -v it is written.
  Reach(Nim::ready);
  // The order of the masks matters because the log keeps its lines between rounds: 1 must come
  // first and find none, then -1 adds the one line. In the reverse order the count for mask 1
  // would include the earlier dump.
  for (const int32_t mask : {1, -1}) {
    SetLogCategoryMask(mask);
    Nim::UpdateMsg_var msg;
    callback_->Update(Change(Context({{"_tid", "4"}})), msg.out());
    EXPECT_EQ(log_.Count("Update Received from Router"), mask == 1 ? 0 : 1) << mask;
  }
  EXPECT_TRUE(log_.Contains("Context of Update (Router->DSM): _tid=4"));
}

TEST_F(DsmFixture, SubscriptionsNeedAnInitializedDsm) {
  // The _var inside the lambda would own and free the returned sequence if the call succeeded
  // instead of failing.
  EXPECT_EQ(FailureOf([&] { Nim::SubscriptionSeq_var s = callback_->GetSubscription(); }),
            "Invalid State: GetSubscription()");
  Reach(Nim::detached);
  Nim::SubscriptionSeq_var subscriptions = callback_->GetSubscription();
  ASSERT_EQ(subscriptions->length(), 1u);
  EXPECT_STREQ(subscriptions[0].gwTypeName, "User");
}

TEST_F(DsmFixture, ExitStopsTheServerAndEndsTheProcessAfterTheDeadline) {
  Reach(Nim::detached);
  EXPECT_TRUE(dsm_->Exit());
  // Exit returns true first, and the forced end follows from a deadline, so it has to be waited
  // for.
  EXPECT_TRUE(host_.WaitForForcedExit(2s));
  EXPECT_EQ(host_.stop_requests(), 1) << "detached: the server is stopped at once";
  EXPECT_TRUE(log_.Contains("StopProcess() Timeout. Forcing Exit of Wolvin.exe..."));
}

TEST_F(DsmFixture, ExitWhileRunningStopsTheServerWhenTheWaitRunsOut) {
  Reach(Nim::running);
  EXPECT_TRUE(dsm_->Exit());
  EXPECT_TRUE(host_.WaitForForcedExit(2s));
  const auto until = std::chrono::steady_clock::now() + 1s;
  // The stop request made when the wait runs out and the forced exit may come in either order, so
  // the request is polled for up to one second more.
  while (host_.stop_requests() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(host_.stop_requests(), 1);
  // Exit asks the server to stop but does not itself move the DSM out of running.
  EXPECT_EQ(State(), Nim::running);
}

}  // namespace
}  // namespace nim::dsmhost::test
