/*
 * Runs a DSM servant inside the test process and lets a test call it through CORBA references,
 * with a fake router and a fake or real processor around it. SetUp makes the DSM's POA and the
 * router first, since the servant is activated in that POA, and TearDown takes them down after the
 * servant. In between, Reach walks a new DSM through its operations to a wanted state, and
 * DriverMessage plays the driver. The log recorder and the test host collect what the servant's
 * threads report, so that a test can wait for it.
 */
#include "support/dsm_fixture.h"

#include <thread>

#include "dsmhost/dsm_log.h"
#include "support/test_orb.h"

using nim::protocol::CContext;
using nim::protocol::DSMessageType;
using nim::protocol::DSProtocolStatus;
using nim::protocol::MT_CHANGE;
using nim::protocol::MT_DEVICE_CLOSED;

namespace nim::dsmhost::test {
namespace {

using namespace std::chrono_literals;

// Sibling POAs need distinct names, and several are made in one process. The number is raised
// before use, so a host made first gets ShellInternalPoa1 and the DSM's POA after it WOLVIN2.
std::atomic<int> g_poa_number{0};

}  // namespace

Nim::SeqStr SeqStrOf(const std::vector<std::string>& lines) {
  Nim::SeqStr seq;
  seq.length(static_cast<CORBA::ULong>(lines.size()));
  // The sequence element takes ownership of a plain char* and frees it later, so it must be given
  // a copy from string_dup.
  for (CORBA::ULong i = 0; i < seq.length(); ++i) seq[i] = CORBA::string_dup(lines[i].c_str());
  return seq;
}

ProcessorTimings FastProcessorTimings(const std::string& diagnosis_folder) {
  ProcessorTimings timings;
  timings.pump_pacing = 0ms;
  timings.pump_start_pause = 0ms;
  timings.governor_limit = 1000000;
  timings.governor_wait = 5s;
  timings.router_call_bound = 5s;
  timings.diagnosis_folder = diagnosis_folder;
  return timings;
}

// The new POA shares the root's manager, so it takes requests whenever the root does and needs no
// activation of its own. USER_ID is required because servants are activated under fixed ids. The
// caller owns the returned reference.
PortableServer::POA_ptr CreateTestPoa(const std::string& prefix,
                                      PortableServer::LifespanPolicyValue lifespan) {
  PortableServer::POA_ptr root = nim::test::RootPoa();
  CORBA::PolicyList policies;
  policies.length(3);
  policies[0] = root->create_thread_policy(PortableServer::SINGLE_THREAD_MODEL);
  policies[1] = root->create_lifespan_policy(lifespan);
  policies[2] = root->create_id_assignment_policy(PortableServer::USER_ID);
  PortableServer::POAManager_var manager = root->the_POAManager();
  const std::string name = prefix + std::to_string(++g_poa_number);
  PortableServer::POA_ptr poa = root->create_POA(name.c_str(), manager.in(), policies);
  // create_POA keeps its own copies of the policies, so these objects are ours to destroy.
  for (CORBA::ULong i = 0; i < policies.length(); ++i) policies[i]->destroy();
  return poa;
}

// The sink runs on whichever thread logs, hence the mutex around every access to the lines. It
// captures this, so the destructor must unset it before the members go.
LogRecorder::LogRecorder() {
  SetLogSink([this](int level, const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.emplace_back(level, text);
    logged_.notify_all();
  });
}

LogRecorder::~LogRecorder() { SetLogSink(nullptr); }

std::vector<std::pair<int, std::string>> LogRecorder::Lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

int LogRecorder::Count(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  int count = 0;
  for (const auto& line : lines_) {
    if (line.second.find(text) != std::string::npos) ++count;
  }
  return count;
}

int LogRecorder::LevelOf(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& line : lines_) {
    if (line.second.find(text) != std::string::npos) return line.first;
  }
  return -1;
}

// The condition is checked before the first wait, so a line logged earlier returns true at once.
// All lines since construction count, not just new ones.
bool LogRecorder::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return logged_.wait_for(lock, timeout, [&] {
    for (const auto& line : lines_) {
      if (line.second.find(text) != std::string::npos) return true;
    }
    return false;
  });
}

TestHost::TestHost()
    : internal_poa_(CreateTestPoa("ShellInternalPoa", PortableServer::TRANSIENT)) {}

TestHost::~TestHost() { DestroyPoa(); }

// Runs from both TearDown and the destructor; the nil check makes the second run do nothing. The
// destroy call waits for requests in progress, so it must not be made from inside a request on
// this ORB.
void TestHost::DestroyPoa() {
  if (CORBA::is_nil(internal_poa_)) return;
  internal_poa_->destroy(true, true);
  internal_poa_ = PortableServer::POA::_nil();
}

void TestHost::StopServer() { ++stop_requests_; }

void TestHost::ForceExit(int code) {
  if (code == 0) ++forced_exits_;
  // The count is raised before the lock is taken. A waiter that saw the old count is therefore
  // already waiting when the notification comes, and cannot miss it.
  std::lock_guard<std::mutex> lock(mutex_);
  exited_.notify_all();
}

bool TestHost::WaitForForcedExit(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return exited_.wait_for(lock, timeout, [this] { return forced_exits_.load() > 0; });
}

DsmTimings TestTimings() {
  DsmTimings timings;
  timings.exit_deadline = 100ms;
  timings.exit_poll = 10ms;
  timings.exit_polls = 5;
  timings.router_queue_wait = 2s;
  return timings;
}

void DsmFixture::SetUp() {
  nim::test::TestOrb();
  dsm_poa_ = CreateTestPoa("WOLVIN", PortableServer::PERSISTENT);
  router_servant_ = new nim::test::FakeRouter;
  router_ = NewRouter(router_servant_);
  CreateServant(FakeProcessor::Script());
}

// Reuses the servant when one is passed in, as SetUp does, and makes one otherwise. The object id
// is kept in root_objects_ because the root POA outlives the test and TearDown must deactivate the
// object there.
Nim::Router_ptr DsmFixture::NewRouter(PortableServer::Servant_var<nim::test::FakeRouter>& servant) {
  if (servant.in() == nullptr) servant = new nim::test::FakeRouter;
  PortableServer::POA_ptr root = nim::test::RootPoa();
  root_objects_.emplace_back(root->activate_object(servant.in()));
  CORBA::Object_var obj = root->id_to_reference(root_objects_.back().in());
  return Nim::Router::_narrow(obj.in());
}

void DsmFixture::CreateServant(FakeProcessor::Script script) {
  auto processor = std::make_unique<FakeProcessor>(script);
  FakeProcessor* fake = processor.get();
  CreateServantWith(std::move(processor));
  // Set last, because CreateServantWith clears processor_. The pointer was taken before the move
  // and is valid only as long as the servant.
  processor_ = fake;
}

void DsmFixture::CreateServantWith(std::unique_ptr<DSMProcessorInterface> processor,
                                   std::unique_ptr<SyncBookkeeping> bookkeeping) {
  processor_ = nullptr;
  servant_ = new DSM_impl(host_, std::move(processor), TestTimings(), std::move(bookkeeping));
  // The id is fixed, so the POA can hold one such servant at a time: DestroyServant must run
  // before another is created, or activation raises ObjectAlreadyActive.
  PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId("DSM_SERVANT");
  dsm_poa_->activate_object_with_id(oid.in(), servant_.in());
  CORBA::Object_var obj = dsm_poa_->id_to_reference(oid.in());
  dsm_ = Nim::DSM::_narrow(obj.in());
  reporter_ = dsm_->GetReporter();
  callback_ = Nim::DSMCallback::_duplicate(servant_->callback());
}

DSMProcessor* DsmFixture::UseRealProcessor(const ProcessorTimings& timings,
                                           std::unique_ptr<SyncBookkeeping> bookkeeping) {
  DestroyServant();
  auto processor = std::make_unique<DSMProcessor>(timings);
  DSMProcessor* real = processor.get();
  CreateServantWith(std::move(processor), std::move(bookkeeping));
  return real;
}

// Can be called when some objects are already inactive, since the exceptions from deactivation are
// swallowed. It needs the host's internal POA, so it has to run before DestroyPoa.
void DsmFixture::DestroyServant() {
  dsm_ = Nim::DSM::_nil();
  reporter_ = Nim::StateReporter::_nil();
  callback_ = Nim::DSMCallback::_nil();
  if (!CORBA::is_nil(dsm_poa_)) {
    PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId("DSM_SERVANT");
    try {
      dsm_poa_->deactivate_object(oid.in());
    } catch (const CORBA::Exception&) {
    }
  }
  PortableServer::POA_ptr internal = host_.InternalPoa();
  for (const char* id : {"state_reporter", "cbimpl"}) {
    PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(id);
    try {
      internal->deactivate_object(oid.in());
    } catch (const CORBA::Exception&) {
    }
  }
  // Deactivation completes when no call is in progress; then the servant
  // goes, joining its workers.
  std::this_thread::sleep_for(10ms);
  servant_ = nullptr;
  processor_ = nullptr;
}

void DsmFixture::Rebuild(FakeProcessor::Script script) {
  DestroyServant();
  CreateServant(script);
}

// Calls held by the fake router are released first, because letting the servant go joins its
// workers and one of them could be waiting in such a call. The POAs go only after the servant's
// objects are deactivated.
void DsmFixture::TearDown() {
  router_servant_->ReleaseHeld();
  DestroyServant();
  host_.DestroyPoa();
  dsm_poa_->destroy(true, true);
  PortableServer::POA_ptr root = nim::test::RootPoa();
  for (auto& oid : root_objects_) root->deactivate_object(oid.in());
  router_ = Nim::Router::_nil();
}

Nim::DSMState DsmFixture::State() { return reporter_->GetState(); }

bool DsmFixture::WaitForState(Nim::DSMState state, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (State() == state) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look after the deadline, so a zero timeout still checks once. State is itself a
  // remote-style call that may wait for the state lock, so the whole wait can exceed the timeout.
  return State() == state;
}

CORBA::Boolean DsmFixture::Initialize(std::initializer_list<const char*> lines) {
  return Initialize(std::vector<std::string>(lines.begin(), lines.end()));
}

CORBA::Boolean DsmFixture::Initialize(const std::vector<std::string>& lines) {
  Nim::DataStoreInfo info;
  info.DSID = CORBA::string_dup("ignored");
  info.ConfigData = SeqStrOf(lines);
  return dsm_->Initialize(info);
}

// The steps build on each other: paused, for instance, takes Initialize, AttachRouter, Run and
// Pause. A failed ASSERT leaves only this function, so the test itself goes on unless it checks
// for a fatal failure.
void DsmFixture::Reach(Nim::DSMState state, bool autorecovery) {
  if (state == Nim::null) return;
  ASSERT_TRUE(Initialize({"DSMID=DSM1", "Name=Test store", autorecovery ? "autorecovery=1"
                                                                         : "autorecovery=0"}));
  if (state == Nim::detached) return;
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  if (state == Nim::ready) return;
  // Branches off before Run, since the sync starts from ready. The state is polled for rather than
  // expected as soon as Sync returns.
  if (state == Nim::synchronizing) {
    Nim::SeqStr types;
    types.length(1);
    types[0] = CORBA::string_dup("User");
    ASSERT_TRUE(dsm_->Sync(types, true));
    ASSERT_TRUE(WaitForState(Nim::synchronizing, 2s));
    return;
  }
  ASSERT_TRUE(dsm_->Run());
  switch (state) {
    case Nim::paused:
      ASSERT_TRUE(dsm_->Pause());
      break;
    case Nim::routerError:
      servant_->NotifyProtocolStatus(kStatusRouterError);
      break;
    case Nim::deviceError:
      DriverMessage(MT_DEVICE_CLOSED);
      // Waits for the state, then lets the workers finish with the state lock, so the test's next
      // step does not overlap with their handling of the message.
      ASSERT_TRUE(WaitForState(Nim::deviceError, 2s));
      Settle();
      break;
    default:
      break;
  }
  // Also catches a requested state that has no case above: the DSM would still be where Run left
  // it.
  ASSERT_EQ(State(), state);
}

// Only MT_CHANGE carries the lines and the originator; other types pass null for both. The join
// makes the call synchronous, so the result is written before it is read.
long DsmFixture::DriverMessage(DSMessageType type, std::vector<std::string> lines,
                               const std::string& originator) {
  long result = 0;
  std::thread driver([&] {
    std::unique_ptr<std::vector<std::string>> seq;
    std::unique_ptr<CContext> context;
    if (type == MT_CHANGE) {
      seq = std::make_unique<std::vector<std::string>>(lines);
      context = std::make_unique<CContext>();
      context->Set("_originator", originator);
    }
    // release() gives up both objects, leaving their deletion to the receiver.
    result = servant_->NotifyProtocolMessage(type, DSProtocolStatus(), seq.release(),
                                             context.release());
  });
  driver.join();
  return result;
}

// Three rounds with pauses take at least 60 ms, giving a worker that has not yet asked for the
// lock a chance to do so.
void DsmFixture::Settle() {
  // A worker that wants the state lock has it and has let it go once the
  // state can be read without waiting.
  for (int i = 0; i < 3; ++i) {
    State();
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace nim::dsmhost::test
