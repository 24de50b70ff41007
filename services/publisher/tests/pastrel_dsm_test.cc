// The publishing DSM's servant and router callback in the test process,
// driven through the ORB against the fake router and recording subscribers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "publisher/dsm_callback_i.h"
#include "publisher/dsm_i.h"
#include "publisher/publisher_settings.h"
#include "publisher/xml_cd_writer.h"
#include "support/fake_router.h"
#include "support/recording_adapter_cb.h"
#include "support/test_orb.h"

namespace nim::pastrel {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Lines = std::vector<std::string>;

// No redelivery pass wakes while a test runs; a send to a dead subscriber
// fails at once on loopback.
const PublishTimings kNoPass{seconds(600), milliseconds(10), milliseconds(1000)};

// Stands in for the clock, so that date lines can be compared literally. tm_year counts from 1900
// and tm_mon from 0, so 126, 11 and 10 render as "12/10/26", and the whole time as "12/10/26
// 15:37:50".
std::tm TenDecember() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 10;
  t.tm_hour = 15;
  t.tm_min = 37;
  t.tm_sec = 50;
  return t;
}

// Builds what Initialize takes, one ConfigData entry per configuration line. A CORBA sequence has
// to be given its length before its elements are assigned, and assigning a const char* copies the
// text, so the lines may be temporaries. No lines gives an empty sequence, which Initialize
// answers with false.
Nim::DataStoreInfo Info(const Lines& lines) {
  Nim::DataStoreInfo info;
  info.DSID = "PUB";
  info.ConfigData.length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) info.ConfigData[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  return info;
}

// Names neither queueLimit nor publishXML. User stands before Group on purpose: the attach is
// expected to list them the other way round.
const Lines kConfig{"[_Root_]", "; the publishing DSM", "[_Subscriptions_]", "User=*", "Group=master"};

// A router change with fixed origin fields. In the raw rendering the value strings come first,
// then the date line, then the user: {"User.cn=Ann"} and "u1" give three lines. The other fields
// set here do not appear in it.
Nim::ChangeDescriptor Change(const Lines& values, const char* user) {
  Nim::ChangeDescriptor cd;
  cd.transID = 7;
  cd.trans_context = "ctx";
  cd.source_name = "WOLVIN_A";
  cd.source_id = 3;
  cd.sub_source = "";
  cd.username = user;
  cd.userpwd = "secret";
  cd.OID = "oid";
  cd.valStrings.length(static_cast<CORBA::ULong>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) cd.valStrings[static_cast<CORBA::ULong>(i)] = values[i].c_str();
  return cd;
}

XRZData Types(const Lines& entries) {
  XRZData data;
  data.length(static_cast<CORBA::ULong>(entries.size()));
  for (size_t i = 0; i < entries.size(); ++i) data[static_cast<CORBA::ULong>(i)] = entries[i].c_str();
  return data;
}

// A change without value strings has its date line for a type.
const Lines kUserTypes{"User", "12/10/26 15:37:50"};

// A servant active in the test ORB's root POA while the object exists.
template <typename Servant, typename Interface>
struct Active {
  // The Servant_var takes over the reference that new created, and the POA adds its own on
  // activation. The object has to be active before id_to_reference can find it.
  explicit Active(Servant* s) : servant(s) {
    id = test::RootPoa()->activate_object(servant.in());
    CORBA::Object_var obj = test::RootPoa()->id_to_reference(id.in());
    reference = Interface::_narrow(obj.in());
  }
  // Deactivation makes the POA let go of its reference once running calls are over; the
  // Servant_var drops the other after this body.
  ~Active() { test::RootPoa()->deactivate_object(id.in()); }
  PortableServer::Servant_var<Servant> servant;
  PortableServer::ObjectId_var id;
  typename Interface::_var_type reference;
};

// Deliveries run on the adapter's threads, so a call may still be under
// way when the test lets go: the servant is reference counted and the POA
// frees it once that call is over.
struct Subscriber {
  Subscriber() : owned(new test::RecordingAdapterCB), servant(*owned.in()), ref(servant.Activate()) {}
  // Only the object reference was kept from Activate, so the id is looked up again from the
  // servant.
  ~Subscriber() {
    PortableServer::ObjectId_var id = test::RootPoa()->servant_to_id(&servant);
    test::RootPoa()->deactivate_object(id);
  }
  // Keep this order: members are initialised as declared, and servant refers to the object that
  // owned holds, while ref comes from activating it.
  PortableServer::Servant_var<test::RecordingAdapterCB> owned;
  test::RecordingAdapterCB& servant;
  xrz::AdapterCB_var ref;
};

// Gives each test its own DSM, adapter and fake router. The settings are shared by the whole
// process, so they are put to their defaults both before and after a test; otherwise a limit of 0
// set by one test would reach the next.
class PastrelDsmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The empty port lets the system choose one. The connect timeout, in milliseconds, keeps a
    // send to an unreachable subscriber short.
    test::TestOrb({"-ORBendPoint", "giop:tcp:127.0.0.1:", "-ORBclientConnectTimeOutPeriod", "1000"});
    Settings().SetQueueLimit(PublisherSettings::kDefaultQueueLimit);
    Settings().SetPublishXML(false);
    DsmTimings timings;
    timings.router_call_bound = seconds(5);
    timings.exit_delay = milliseconds(10);
    dsm = std::make_unique<Active<DSM_i, Nim::DSM>>(new DSM_i(nullptr, TenDecember, timings));
    adapter = std::make_unique<Active<XRZAdapter_i, xrz::XRZAdapter>>(new XRZAdapter_i(kNoPass));
    // Links the two servants: a change that reaches the DSM's callback goes through this handle to
    // the subscribers registered at the adapter.
    auto handle = std::make_shared<AdapterHandle>();
    handle->Set(adapter->servant.in());
    dsm->servant->SetAdapterHandle(handle);
    router = std::make_unique<Active<test::FakeRouter, Nim::Router>>(new test::FakeRouter);
  }
  void TearDown() override {
    router.reset();
    adapter.reset();
    dsm.reset();
    Settings().SetQueueLimit(PublisherSettings::kDefaultQueueLimit);
    Settings().SetPublishXML(false);
  }

  // Goes through the ORB for both the reporter and the state. Asking also writes a line to stderr,
  // which the state test looks for.
  Nim::DSMState State() {
    Nim::StateReporter_var reporter = dsm->reference->GetReporter();
    return reporter->GetState();
  }

  // Attaches to the fake router and answers the callback it received.
  Nim::DSMCallback_ptr AttachedCallback() {
    // EXPECT rather than ASSERT, since ASSERT cannot return from a function that has a result. The
    // last recorded attach is the one just made. The callback is duplicated because the local list
    // releases its own reference on return; the caller must hold the result in a _var.
    EXPECT_TRUE(dsm->reference->AttachRouter(router->reference.in()));
    auto attaches = router->servant->Attaches();
    return Nim::DSMCallback::_duplicate(attaches.back().callback.in());
  }

  // out() frees what msg held before, so a test can pass the same variable to several calls.
  Nim::UpdateResult Update(Nim::DSMCallback_ptr callback, const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_var& msg) {
    return callback->Update(cd, msg.out());
  }

  std::unique_ptr<Active<DSM_i, Nim::DSM>> dsm;
  std::unique_ptr<Active<XRZAdapter_i, xrz::XRZAdapter>> adapter;
  std::unique_ptr<Active<test::FakeRouter, Nim::Router>> router;
};

TEST_F(PastrelDsmTest, StateTableThroughTheOrb) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(State(), Nim::null);

  // An empty configuration is refused, yet the state still leaves null for detached.
  EXPECT_FALSE(dsm->reference->Initialize(Info({})));
  EXPECT_EQ(State(), Nim::detached);

  EXPECT_TRUE(dsm->reference->Initialize(Info(kConfig)));
  EXPECT_EQ(State(), Nim::detached);

  EXPECT_FALSE(dsm->reference->AttachRouter(Nim::Router::_nil()));
  EXPECT_EQ(State(), Nim::detached);

  // The router itself fails this attach, and the DSM must stay detached so that the next try can
  // succeed.
  router->servant->FailNext(test::FakeRouter::Operation::kAttach, 1);
  EXPECT_FALSE(dsm->reference->AttachRouter(router->reference.in()));
  EXPECT_EQ(State(), Nim::detached);

  EXPECT_TRUE(dsm->reference->AttachRouter(router->reference.in()));
  EXPECT_EQ(State(), Nim::ready);
  const auto attaches = router->servant->Attaches();
  // The fake router records the failed attempt too, so the accepted attach is at index 1. The nil
  // router added no entry.
  ASSERT_EQ(attaches.size(), 2u);
  EXPECT_EQ(attaches[1].dsm_name, "Pastrel");
  ASSERT_EQ(attaches[1].subscriptions.length(), 2u);
  // Group comes before User although the configuration lists User first.
  EXPECT_STREQ(attaches[1].subscriptions[0].gwTypeName.in(), "Group");
  EXPECT_STREQ(attaches[1].subscriptions[0].Constraints.in(), "master");
  EXPECT_STREQ(attaches[1].subscriptions[1].gwTypeName.in(), "User");
  EXPECT_STREQ(attaches[1].subscriptions[1].Constraints.in(), "*");

  EXPECT_TRUE(dsm->reference->Run());
  EXPECT_EQ(State(), Nim::running);
  // Pause is refused and changes nothing, while Resume on a running DSM is accepted.
  EXPECT_FALSE(dsm->reference->Pause());
  EXPECT_EQ(State(), Nim::running);
  EXPECT_TRUE(dsm->reference->Resume());
  EXPECT_EQ(State(), Nim::running);

  try {
    dsm->reference->Sync(Nim::SeqStr(), true);
    // Reached only if Sync returns normally; any exception other than DSMFailure escapes the
    // handler and fails the test.
    ADD_FAILURE() << "Sync was accepted";
  } catch (const Nim::DSMFailure& failure) {
    EXPECT_STREQ(failure.reason.in(), "Operation not supported.");
  }

  dsm->reference->DetachRouter(true);
  const auto detaches = router->servant->Detaches();
  ASSERT_EQ(detaches.size(), 1u);
  EXPECT_EQ(detaches[0].subscriber, 2);  // the id of the accepted attach
  EXPECT_TRUE(detaches[0].queue_at_router);
  EXPECT_EQ(State(), Nim::running);

  // Initialize and Run on a running DSM succeed without taking it back to detached.
  EXPECT_TRUE(dsm->reference->Initialize(Info(kConfig)));
  EXPECT_TRUE(dsm->reference->Run());
  EXPECT_EQ(State(), Nim::running);

  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(">> Pastrel reporting its state as: 4\n"));
  EXPECT_THAT(err, HasSubstr(">> Pastrel reporting its state as: 0\n"));
  EXPECT_THAT(err, HasSubstr("DSM detached from Router as requested."));
}

// A failed attach must not leave the router behind as the one to detach from.
TEST_F(PastrelDsmTest, DetachWithoutASuccessfulAttachCallsNoRouter) {
  ASSERT_TRUE(dsm->reference->Initialize(Info(kConfig)));
  router->servant->FailNext(test::FakeRouter::Operation::kAttach, 1);
  EXPECT_FALSE(dsm->reference->AttachRouter(router->reference.in()));
  dsm->reference->DetachRouter(false);
  EXPECT_TRUE(router->servant->Detaches().empty());
}

struct XmlCase {
  const char* value;
  bool xml;
};

// Without this, googletest would print the bytes of the struct, pointer included, in place of the
// value.
void PrintTo(const XmlCase& c, std::ostream* os) { *os << '"' << c.value << '"'; }

class PublishXmlSetting : public PastrelDsmTest, public ::testing::WithParamInterface<XmlCase> {};

TEST_P(PublishXmlSetting, SelectsTheRendering) {
  // Starts from the opposite of the expected value, so that an Initialize that leaves the setting
  // alone fails. For "1", which must give false, the setting is true beforehand.
  Settings().SetPublishXML(!GetParam().xml);
  ASSERT_TRUE(dsm->reference->Initialize(Info({"[_Root_]", std::string("publishXML=") + GetParam().value})));
  EXPECT_EQ(Settings().PublishXML(), GetParam().xml);
}

INSTANTIATE_TEST_SUITE_P(Values, PublishXmlSetting,
                         ::testing::Values(XmlCase{"TRUE", true}, XmlCase{"True", true}, XmlCase{"true", true},
                                           XmlCase{"1", false}, XmlCase{"truex", false}, XmlCase{"", false}),
                         [](const ::testing::TestParamInfo<XmlCase>& info) {
                           // Test names have to be unique and alphanumeric, so the index is used
                           // and not the value: Xml0 to Xml2, then Raw3 to Raw5.
                           return std::string(info.param.xml ? "Xml" : "Raw") + std::to_string(info.index);
                         });

TEST_F(PastrelDsmTest, QueueLimitIsKeptAcrossInitializeAndNegativeIsRefused) {
  ASSERT_TRUE(dsm->reference->Initialize(Info({"[_Root_]", "queueLimit=0"})));
  EXPECT_EQ(Settings().QueueLimit(), 0);
  // A configuration without queueLimit leaves the earlier 0 in place; it does not bring back the
  // default.
  ASSERT_TRUE(dsm->reference->Initialize(Info({"[_Root_]", "publishXML=false"})));
  EXPECT_EQ(Settings().QueueLimit(), 0);

  // One change waits for a subscriber that cannot be reached, the next is
  // dropped.
  xrz::AdapterCB_var far = test::UnreachableAdapterCB();
  adapter->reference->RegisterCallback(far.in(), Types(kUserTypes), "far");
  Nim::DSMCallback_var callback = AttachedCallback();
  Nim::UpdateMsg_var msg;
  Update(callback.in(), Change({"User.cn=A"}, "u"), msg);
  Update(callback.in(), Change({"User.cn=B"}, "u"), msg);
  // Update returns before the delivery is tried, so the queue is read only after the adapter's
  // threads have dealt with both changes.
  ASSERT_TRUE(adapter->servant->Flush(seconds(10)));
  const auto pending = adapter->servant->Queue().GetPending("far");
  // With a limit of 0 one change is still held, and it is the older one: A stays and B is lost.
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0][0], "User.cn=A");

  testing::internal::CaptureStderr();
  // A refused limit does not fail Initialize; it is reported on stderr and the earlier limit
  // stays.
  ASSERT_TRUE(dsm->reference->Initialize(Info({"[_Root_]", "queueLimit=-5"})));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("queueLimit -5 refused"));
  EXPECT_EQ(Settings().QueueLimit(), 0);

  ASSERT_TRUE(dsm->reference->Initialize(Info({"[_Root_]", "queueLimit=abc"})));
  EXPECT_EQ(Settings().QueueLimit(), 0);
  ASSERT_TRUE(dsm->reference->Initialize(Info({"[_Root_]", "queueLimit=12"})));
  EXPECT_EQ(Settings().QueueLimit(), 12);
}

TEST_F(PastrelDsmTest, UpdateRendersOnceAndAnswersSuccess) {
  ASSERT_TRUE(dsm->reference->Initialize(Info(kConfig)));
  Nim::DSMCallback_var callback = AttachedCallback();

  // No subscriber yet: still success.
  Nim::UpdateMsg_var msg;
  // The message is filled in on success as well: type infoOnly, with empty text and no objects.
  EXPECT_EQ(Update(callback.in(), Change({"User.cn=Ann"}, "u1"), msg), Nim::success);
  EXPECT_EQ(msg->m_msgType, Nim::infoOnly);
  EXPECT_STREQ(msg->msgText.in(), "");
  EXPECT_EQ(msg->msgObjects.length(), 0u);

  Subscriber subscriber;
  adapter->reference->RegisterCallback(subscriber.ref.in(), Types(kUserTypes), "rec");
  EXPECT_EQ(Update(callback.in(), Change({"User.cn=Ann"}, "u1"), msg), Nim::success);
  EXPECT_EQ(msg->m_msgType, Nim::infoOnly);
  EXPECT_STREQ(msg->msgText.in(), "");
  EXPECT_EQ(msg->msgObjects.length(), 0u);
  // Without value strings or a user the rendering is the date line and an empty line. It reaches
  // the subscriber because kUserTypes registers that date line as a type.
  Update(callback.in(), Change({}, ""), msg);

  // Deliveries come after Update has answered, so the test waits. The change sent before the
  // registration is not among them, which makes "Ann" the first of two.
  ASSERT_TRUE(subscriber.servant.WaitForCalls(2, seconds(5)));
  const auto updates = subscriber.servant.Updates();
  EXPECT_THAT(updates[0], ElementsAre("User.cn=Ann", "12/10/26 15:37:50", "u1"));
  EXPECT_THAT(updates[1], ElementsAre("12/10/26 15:37:50", ""));

  // The new rendering applies to the callback already handed out; no second attach is needed.
  ASSERT_TRUE(dsm->reference->Initialize(Info({"[_Root_]", "publishXML=TRUE"})));
  // Kept in a variable so that the delivered lines and both expected renderings come from the same
  // change and the same fixed time.
  const Nim::ChangeDescriptor cd = Change({"User.cn=Ann"}, "u1");
  EXPECT_EQ(Update(callback.in(), cd, msg), Nim::success);
  ASSERT_TRUE(subscriber.servant.WaitForCalls(3, seconds(5)));
  EXPECT_EQ(subscriber.servant.Updates()[2], XmlCDWriter(cd, TenDecember).GetLines());
  EXPECT_EQ(subscriber.servant.Updates()[2], RenderChange(cd, true, TenDecember));
}

TEST_F(PastrelDsmTest, ChangeRouterAndSubscriptions) {
  // Taken from the servant, as no attach has handed a callback to a router yet.
  Nim::DSMCallback_ptr callback = dsm->servant->Callback();
  Nim::SubscriptionSeq_var none = callback->GetSubscription();
  EXPECT_EQ(none->length(), 0u);

  Active<test::FakeRouter, Nim::Router> other(new test::FakeRouter);
  // Before an attach there is no router to replace, so the change is refused.
  EXPECT_FALSE(callback->ChangeRouter(other.reference.in()));

  ASSERT_TRUE(dsm->reference->Initialize(Info({"[_Root_]"})));
  Nim::SubscriptionSeq_var empty = callback->GetSubscription();
  EXPECT_EQ(empty->length(), 0u);

  ASSERT_TRUE(dsm->reference->AttachRouter(router->reference.in()));
  EXPECT_TRUE(callback->ChangeRouter(other.reference.in()));
  // The detach must go to the replacement router and not to the first one.
  dsm->reference->DetachRouter(false);
  EXPECT_TRUE(router->servant->Detaches().empty());
  const auto detaches = other.servant->Detaches();
  ASSERT_EQ(detaches.size(), 1u);
  // The id given by the first router at the attach is carried over to the new one.
  EXPECT_EQ(detaches[0].subscriber, 1);
  EXPECT_FALSE(detaches[0].queue_at_router);
  // The new router was never attached to.
  EXPECT_TRUE(other.servant->Attaches().empty());
}

// Changes after the exit are refused, so that the router keeps them for
// the next run rather than hearing success for what nobody keeps.
TEST_F(PastrelDsmTest, ExitDisconnectsAndLaterUpdatesAreRefused) {
  ASSERT_TRUE(dsm->reference->Initialize(Info(kConfig)));
  Nim::DSMCallback_var callback = AttachedCallback();
  Subscriber first;
  Subscriber second;
  adapter->reference->RegisterCallback(first.ref.in(), Types(kUserTypes), "one");
  adapter->reference->RegisterCallback(second.ref.in(), Types(kUserTypes), "two");

  EXPECT_TRUE(dsm->reference->Exit());
  // Read without waiting: both subscribers must have been told by the time Exit answers.
  EXPECT_EQ(first.servant.DisconnectCount(), 1u);
  EXPECT_EQ(second.servant.DisconnectCount(), 1u);
  EXPECT_TRUE(adapter->servant->Records().empty());

  Nim::UpdateMsg_var msg;
  // The callback outlives Exit and can still be called; the refusal comes as an exception, not as
  // a result code.
  EXPECT_THROW(Update(callback.in(), Change({"User.cn=Ann"}, "u1"), msg), Nim::DSMFailure);
  EXPECT_EQ(first.servant.Updates().size(), 0u);
  // A second Exit is harmless and answers true again.
  EXPECT_TRUE(dsm->reference->Exit());
}

// Eight threads mix configuration, attaches, updates and queries for three seconds. No call may
// throw, and the Exit afterwards must disconnect the subscriber exactly once.
TEST_F(PastrelDsmTest, ConcurrentRequestsThenExit) {
  Subscriber subscriber;
  adapter->reference->RegisterCallback(subscriber.ref.in(), Types(kUserTypes), "rec");
  testing::internal::CaptureStderr();
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it; the rest is captured by
    // reference and lives until the joins below.
    threads.emplace_back([&, t] {
      Nim::DSMCallback_ptr callback = dsm->servant->Callback();
      Nim::UpdateMsg_var msg;
      int round = 0;
      while (!stop.load()) {
        try {
          // Starting from t spreads the threads over the five calls: threads 0 and 5 begin with
          // Initialize, 1 and 6 with AttachRouter. round has already been raised when a case reads
          // it.
          switch ((t + round++) % 5) {
            // One thread gets here every fifth round, so the parity of round alternates: thread 0
            // sees 1 and uses kConfig, then 6 and uses the short configuration.
            case 0: dsm->reference->Initialize(Info(round % 2 ? kConfig : Lines{"[_Root_]", "queueLimit=3"})); break;
            case 1: dsm->reference->AttachRouter(router->reference.in()); break;
            case 2: callback->Update(Change({"User.cn=" + std::to_string(round)}, "u"), msg.out()); break;
            case 3: {
              Nim::SubscriptionSeq_var subs = callback->GetSubscription();
              break;
            }
            default: {
              Nim::StateReporter_var reporter = dsm->reference->GetReporter();
              reporter->GetState();
              break;
            }
          }
        } catch (...) {
          // An exception leaving a thread's function would end the process, so it is counted here
          // and checked after the joins. A false result does not count as a failure.
          ++failures;
        }
        std::this_thread::sleep_for(milliseconds(1));
      }
    });
  }
  std::this_thread::sleep_for(seconds(3));
  stop = true;
  // All threads must be done before Exit, since an Update after it is refused with an exception
  // and would count as a failure.
  for (auto& thread : threads) thread.join();
  EXPECT_TRUE(dsm->reference->Exit());
  // Ends the capture and discards the text, which is of no interest here.
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(subscriber.servant.DisconnectCount(), 1u);
  // How many changes arrive depends on timing and on the queue limit of 3 set along the way, so
  // only some delivery is required.
  EXPECT_GT(subscriber.servant.Updates().size(), 0u);
}

}  // namespace
}  // namespace nim::pastrel
