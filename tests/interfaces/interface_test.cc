/*
 * Checks the generated CORBA stubs, their type codes and the call time-out helpers, mostly against
 * a live peer process. PeerEnv starts that process at the first test and keeps it for the rest, so
 * records stored in the peer and the lines it prints pile up across tests; the tests therefore
 * look at the last record or at the growth of a count. Data goes out through stubs, through
 * dynamic invocation or as hand-made GIOP bytes, and is compared with what the peer echoes or
 * stores. Tests that shut the peer's gate have to open it again, since later calls pass through
 * the same gate.
 */
#include <change_flow.hh>
#include <dsm.hh>
#include <gtest/gtest.h>
#include <sync_engine.hh>
#include <vizideru.hh>
// glibc's <sys/sysmacros.h> defines these as macros; RefDat has members so named.
#undef major
#undef minor
#include <admin.hh>
#include <omniORB4/omniInterceptors.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "giop_request.h"
#include "orb/call_timeout.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/test_orb.h"

namespace {

namespace giop = nim::test::giop;

using namespace std::chrono;
using nim::test::ChildProcess;

// One peer process for the whole suite: starting an ORB process costs more
// than every test together.
class PeerEnv {
 public:
  // The first SetUp starts the peer; the static object is destroyed at exit. Members go in reverse
  // order of declaration, so the object references are released before the ChildProcess that
  // serves them.
  static PeerEnv& Get() {
    static PeerEnv env;
    return env;
  }
  int port;
  std::unique_ptr<ChildProcess> peer;
  Nim::DSMCallback_var callback;
  Nim::Router_var router;

 private:
  // The port is chosen first because the child gets it on its command line and the URLs below need
  // the same number.
  PeerEnv() : port(nim::test::FreeLoopbackPort()) {
    peer = std::make_unique<ChildProcess>(std::vector<std::string>{INTERFACE_PEER, std::to_string(port)});
    // Without this wait the first call could reach the port before the peer listens there.
    peer->WaitForOutput("READY", seconds(20));
    // The empty name between the two colons of "corbaloc::" stands for the default protocol, IIOP;
    // the object key follows the slash.
    const std::string base = "corbaloc::127.0.0.1:" + std::to_string(port) + "/";
    CORBA::Object_var cb = nim::test::Resolve(base + "Callback");
    callback = Nim::DSMCallback::_narrow(cb);
    CORBA::Object_var rt = nim::test::Resolve(base + "Router");
    // The object is served as a RouterController but held as its base Router, which
    // RouterControllerAnswersIsA uses to test narrowing further down.
    router = Nim::Router::_narrow(rt);
  }
};

// A failed ASSERT in SetUp keeps the test body from running, so the tests use both references
// without checking them again.
class InterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = &PeerEnv::Get();
    ASSERT_FALSE(CORBA::is_nil(env_->callback));
    ASSERT_FALSE(CORBA::is_nil(env_->router));
  }
  PeerEnv* env_ = nullptr;
};

// Splits the peer's "<len>:<bytes>" echo back into fields.
std::vector<std::string> Fields(const std::string& text) {
  // Goes by the length and does not search for the end of a field, so colons inside one do no
  // harm. "2:-10:1:0" gives "-1", then "" and then "0"; an empty text gives no fields.
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t colon = text.find(':', pos);
    const size_t len = std::stoul(text.substr(pos, colon - pos));
    out.push_back(text.substr(colon + 1, len));
    pos = colon + 1 + len;
  }
  return out;
}

// Yields bytes from 0x80 to 0xFF, wrapping round at the top: seed 127 gives 0xFF and then 0x80,
// and HighBytes(0, 128) holds each of the 128 values once. There is no zero byte, so c_str()
// passes the string on whole.
std::string HighBytes(size_t seed, size_t len) {
  std::string s;
  for (size_t i = 0; i < len; ++i) s += static_cast<char>(0x80 + (seed + i) % 0x80);
  return s;
}

// Sends the descriptor through Update and compares the echo member by member. An ASSERT in here
// ends this helper but not the calling test.
void ExpectEchoed(const Nim::ChangeDescriptor& cd) {
  Nim::UpdateMsg_var msg;
  // The _var releases its reference at the end, so it needs one of its own; without _duplicate it
  // would release the one PeerEnv holds.
  Nim::DSMCallback_var cb = Nim::DSMCallback::_duplicate(PeerEnv::Get().callback);
  const Nim::UpdateResult result = cb->Update(cd, msg.out());
  EXPECT_EQ(result, Nim::modified);
  EXPECT_EQ(msg->m_msgType, Nim::addedValue);
  const auto f = Fields(msg->msgText.in());
  // Guards the indexing below; a missing field would otherwise be read past the end of the vector.
  ASSERT_EQ(f.size(), 8u);
  EXPECT_EQ(f[0], std::to_string(cd.transID));
  EXPECT_EQ(f[1], cd.trans_context.in());
  EXPECT_EQ(f[2], cd.source_name.in());
  EXPECT_EQ(f[3], std::to_string(cd.source_id));
  EXPECT_EQ(f[4], cd.sub_source.in());
  EXPECT_EQ(f[5], cd.username.in());
  EXPECT_EQ(f[6], cd.userpwd.in());
  EXPECT_EQ(f[7], cd.OID.in());
  ASSERT_EQ(msg->msgObjects.length(), cd.valStrings.length());
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) {
    // Stops at the first line that differs, so one shift does not produce a thousand failures.
    ASSERT_EQ(std::string(msg->msgObjects[i].in()), std::string(cd.valStrings[i].in())) << "line " << i;
  }
}

TEST_F(InterfaceTest, EmptyChangeDescriptorRoundTrips) {
  Nim::ChangeDescriptor cd;
  // The generated struct gives its strings an empty start value but leaves the numbers unset, so
  // the tests assign both numbers before sending.
  cd.transID = -1;
  cd.source_id = 0;
  ExpectEchoed(cd);
}

TEST_F(InterfaceTest, HighByteLinesRoundTripByteForByte) {
  Nim::ChangeDescriptor cd;
  cd.transID = 2000000000;
  cd.source_id = -7;
  const std::string sep(1, static_cast<char>(0xB1));
  // Since sep is a std::string, the + joins strings here and does not add pointers. The separator
  // byte lies above 0x7F, so a conversion of character sets on the way would show.
  cd.trans_context = ("_originator=J\xF6rg" + sep + "_tid=12" + sep + "_opType=ADD").c_str();
  cd.source_name = HighBytes(3, 40).c_str();
  cd.username = "\xE9t\xE9";
  // Matches none of the peer's special OIDs, so the change is simply echoed.
  cd.OID = "x";
  cd.valStrings.length(1000);
  for (CORBA::ULong i = 0; i < 1000; ++i) {
    // The middle part grows from 1 byte at i = 0 to 200 at i = 199 and starts again at 200, so
    // whole lines are 10 to 209 bytes long. That makes the strings end at varying offsets, and the
    // length after each has to be aligned anew.
    const std::string line = "User.cn=" + HighBytes(i, 1 + i % 200) + sep;
    cd.valStrings[i] = line.c_str();
  }
  ExpectEchoed(cd);
}

TEST_F(InterfaceTest, DsmFailureKeepsReasonBytes) {
  Nim::ChangeDescriptor cd;
  cd.transID = 1;
  cd.source_id = 1;
  // The literal is split after \xFC because b and e are hex digits and would be read as part of
  // the escape.
  const std::string reason = "Verbindung \xFC" "ber " + HighBytes(0, 128) + "\xB1 end";
  cd.trans_context = reason.c_str();
  cd.OID = "fail";
  Nim::UpdateMsg_var msg;
  try {
    env_->callback->Update(cd, msg.out());
    // Reached when Update returns normally. An exception of another type leaves the try block and
    // fails the test through the framework.
    FAIL() << "no DSMFailure";
  } catch (const Nim::DSMFailure& f) {
    EXPECT_EQ(std::string(f.reason.in()), reason);
  }
}

// The C++ names sit in namespace Nim, yet their ids carry no "Nim/", while the vizideru ids keep
// their module. Peers compare these ids as strings in _is_a and when they decode exceptions, so a
// changed prefix would break them even though everything still compiles.
TEST_F(InterfaceTest, RepositoryIdsHaveNoModulePart) {
  const std::pair<CORBA::TypeCode_ptr, const char*> ids[] = {
      {Nim::_tc_SubscriptionRule, "IDL:SubscriptionRule:1.0"},
      {Nim::_tc_Subscription, "IDL:Subscription:1.0"},
      {Nim::_tc_SubscriptionSeq, "IDL:SubscriptionSeq:1.0"},
      {Nim::_tc_SEState, "IDL:SEState:1.0"},
      {Nim::_tc_UpdateResult, "IDL:UpdateResult:1.0"},
      {Nim::_tc_MsgType, "IDL:MsgType:1.0"},
      {Nim::_tc_SeqStr, "IDL:SeqStr:1.0"},
      {Nim::_tc_UpdateMsg, "IDL:UpdateMsg:1.0"},
      {Nim::_tc_ChangeDescriptor, "IDL:ChangeDescriptor:1.0"},
      {Nim::_tc_UpdateMsgSeq, "IDL:UpdateMsgSeq:1.0"},
      {Nim::_tc_DSMFailure, "IDL:DSMFailure:1.0"},
      {Nim::_tc_DSMCallback, "IDL:DSMCallback:1.0"},
      {Nim::_tc_SubscriberID, "IDL:SubscriberID:1.0"},
      {Nim::_tc_TransID, "IDL:TransID:1.0"},
      {Nim::_tc_Router, "IDL:Router:1.0"},
      {Nim::_tc_RouterController, "IDL:RouterController:1.0"},
      {Nim::_tc_SyncEngine, "IDL:SyncEngine:1.0"},
      {Nim::_tc_DSMState, "IDL:DSMState:1.0"},
      {Nim::_tc_Rule, "IDL:Rule:1.0"},
      {Nim::_tc_Schema, "IDL:Schema:1.0"},
      {Nim::_tc_DataStoreInfo, "IDL:DataStoreInfo:1.0"},
      {Nim::_tc_StateReporter, "IDL:StateReporter:1.0"},
      {Nim::_tc_DSM, "IDL:DSM:1.0"},
      {vizideru::_tc_msgList, "IDL:vizideru/msgList:1.0"},
      {vizideru::_tc_listener, "IDL:vizideru/listener:1.0"},
      {vizideru::_tc_monitor, "IDL:vizideru/monitor:1.0"},
  };
  // EXPECT and not ASSERT, so one run reports all ids that differ.
  for (const auto& [tc, id] : ids) EXPECT_STREQ(tc->id(), id);
  // Member and enumerator names travel in the type codes.
  EXPECT_STREQ(Nim::_tc_ChangeDescriptor->member_name(1), "trans_context");
  // Members count from 0, so this agrees with endTrans having the value 4 in the next test.
  EXPECT_STREQ(Nim::_tc_UpdateResult->member_name(4), "endTrans");
}

// CDR sends an enumerator as its position in the IDL list. Inserting or reordering one would
// silently change what an existing peer understands, and these values would show it.
TEST_F(InterfaceTest, EnumeratorsHaveTheirWireValues) {
  EXPECT_EQ(Nim::endTrans, 4);
  EXPECT_EQ(Nim::association, 5);
  EXPECT_EQ(Nim::idle, 5);
  EXPECT_EQ(Nim::invalid, 8);
  EXPECT_EQ(Nim::busy, 9);
}

TEST_F(InterfaceTest, RouterControllerAnswersIsA) {
  EXPECT_TRUE(env_->router->_is_a("IDL:Router:1.0"));
  EXPECT_TRUE(env_->router->_is_a("IDL:RouterController:1.0"));
  // The base id that any CORBA object must answer with true.
  EXPECT_TRUE(env_->router->_is_a("IDL:omg.org/CORBA/Object:1.0"));
  EXPECT_FALSE(env_->router->_is_a("IDL:DSMCallback:1.0"));
  // Narrows from the base Router to the derived interface. That SetMode can then be called and
  // gives the stub's fixed false shows that the new reference works.
  Nim::RouterController_var rc = Nim::RouterController::_narrow(env_->router);
  ASSERT_FALSE(CORBA::is_nil(rc));
  EXPECT_FALSE(rc->SetMode(Nim::run));
  EXPECT_FALSE(env_->callback->_is_a("IDL:Router:1.0"));
  EXPECT_TRUE(env_->callback->_is_a("IDL:DSMCallback:1.0"));
}

TEST_F(InterfaceTest, RouterOperationsCrossTheWire) {
  Nim::ChangeDescriptor cd;
  cd.transID = 41;
  cd.source_id = 3;
  // The stub answers transID + 1, so 42 proves that the descriptor arrived and the result came
  // back.
  EXPECT_EQ(env_->router->Notify(-1, cd), 42);
  // Starts as false so that the true checked below can come from nowhere but the reply.
  CORBA::Boolean queue_empty = false;
  Nim::SubscriptionSeq subs;
  // The callback travels as an object reference inside the arguments; 7 is the stub's fixed
  // subscriber id.
  EXPECT_EQ(env_->router->Attach(env_->callback, subs, queue_empty, "DSM1"), 7);
  EXPECT_TRUE(queue_empty);
  env_->router->Detach(7, true);
  Nim::SubscriptionSeq_var got = env_->callback->GetSubscription();
  ASSERT_EQ(got->length(), 1u);
  EXPECT_STREQ(got[0].gwTypeName.in(), "User");
}

// Builds a change that makes Update take at least ms milliseconds in the peer; 0 gives an ordinary
// quick call.
Nim::ChangeDescriptor Sleeper(int ms) {
  Nim::ChangeDescriptor cd;
  cd.transID = 0;
  cd.source_id = 0;
  cd.OID = ("sleep:" + std::to_string(ms)).c_str();
  return cd;
}

// Shuts or opens the peer's gate, at which it holds its one-way calls.
void SetGate(bool open) {
  // Sleeper is used for its filled-in numbers; the OID is replaced on the next line.
  Nim::ChangeDescriptor cd = Sleeper(0);
  cd.OID = open ? "gate:open" : "gate:close";
  Nim::UpdateMsg_var msg;
  // Update is a two-way call, so the gate has already moved when it returns. One-way calls sent
  // afterwards meet the new state.
  ASSERT_EQ(PeerEnv::Get().callback->Update(cd, msg.out()), Nim::modified);
}

// How many calls of the operation the peer has let through its gate.
size_t Ended(const std::string& operation) {
  // Reads all the peer has printed since it started, earlier tests included, so callers compare
  // with a count taken beforehand.
  const std::string output = PeerEnv::Get().peer->Output();
  // With the newline in the pattern, a line that has arrived in part is not counted yet.
  const std::string line = operation + " ended\n";
  size_t count = 0;
  for (size_t at = output.find(line); at != std::string::npos; at = output.find(line, at + 1)) ++count;
  return count;
}

// A one-way call comes back while the peer still holds it: a caller that
// waited for the peer would come back only after the call ended there.
TEST_F(InterfaceTest, OnewayNotifyResultReturnsAtOnce) {
  Nim::ChangeDescriptor cd;
  cd.transID = 5;
  cd.source_id = 1;
  const size_t before = Ended("NotifyResult");
  env_->callback->NotifyResult(cd, Nim::success);  // warm the connection
  // The first call has to be through the gate before it shuts. Otherwise it could be held as well,
  // and the counts below would no longer tell the two calls apart.
  env_->peer->WaitUntil([&] { return Ended("NotifyResult") == before + 1; }, seconds(30), "the first call");
  SetGate(false);
  env_->callback->NotifyResult(cd, Nim::endTrans);
  // The count has not moved, so the caller is back while the call is still held. A caller that
  // waited would return after the gate's 30 s limit, with the count already at before + 2.
  EXPECT_EQ(Ended("NotifyResult"), before + 1) << "the call waited for the peer";
  // Frees the held call and leaves the gate open for the tests that follow.
  SetGate(true);
  env_->peer->WaitUntil([&] { return Ended("NotifyResult") == before + 2; }, seconds(30), "the held call");
}

// Tells when a request of one thread has been sent: the ORB's client
// interceptor runs on the calling thread once the call holds its connection.
class RequestSent {
 public:
  // The interceptor is registered once for the whole process and stays registered; an object of
  // this class merely aims it at one thread. The state is static, so there may be one such object
  // at a time.
  explicit RequestSent(std::thread::id caller) {
    static std::once_flag added;
    std::call_once(added, [] { omniORB::getInterceptors()->clientSendRequest.add(OnSend); });
    std::lock_guard<std::mutex> hold(lock_);
    caller_ = caller;
    // Clears what an earlier object may have left; otherwise Wait would return at once.
    sent_ = false;
  }
  ~RequestSent() {
    std::lock_guard<std::mutex> hold(lock_);
    // A default id belongs to no running thread, so OnSend matches nobody from here on.
    caller_ = std::thread::id();
  }
  RequestSent(const RequestSent&) = delete;
  RequestSent& operator=(const RequestSent&) = delete;

  // The flag stays set once the request has gone out, so a Wait that starts later still succeeds.
  // False means that the bound ran out.
  bool Wait(milliseconds bound) {
    std::unique_lock<std::mutex> hold(lock_);
    return sent_changed_.wait_for(hold, bound, [] { return sent_; });
  }

 private:
  // Runs for the requests of all threads, so it compares ids and ignores the others. Returning
  // true lets the ORB go on with further interceptors.
  static CORBA::Boolean OnSend(omni::omniInterceptors::clientSendRequest_T::info_T&) {
    std::lock_guard<std::mutex> hold(lock_);
    if (caller_ == std::this_thread::get_id()) {
      sent_ = true;
      sent_changed_.notify_all();
    }
    return true;
  }

  // The hook is a plain function without an object to refer to, so everything it shares with Wait
  // has to be static.
  static inline std::mutex lock_;
  static inline std::condition_variable sent_changed_;
  static inline std::thread::id caller_;
  static inline bool sent_ = false;
};

TEST_F(InterfaceTest, CallTimeoutBoundsOnlyTheCallingThread) {
  // Two calls overlap here. This thread's call is bounded and must time out; the other thread's
  // call outlasts the bound and must still complete.
  CORBA::ORB_ptr orb = nim::test::TestOrb();
  // A call that has to open a connection is bounded by the ORB's connect
  // time-out, not the thread's: the bounded call below takes the connection
  // this call leaves idle, and the other thread calls only once it holds it.
  {
    Nim::UpdateMsg_var m;
    ASSERT_EQ(env_->callback->Update(Sleeper(0), m.out()), Nim::modified);
  }
  // Set up before the other thread starts, which uses it by reference, and before the bounded
  // call, whose sending it has to notice.
  RequestSent bounded_call_sent(std::this_thread::get_id());
  // Meanwhile another thread makes an unbounded call that outlasts our bound.
  std::atomic<bool> other_ok{false};
  std::thread other([&] {
    // If the bounded call is never seen, other_ok stays false and the test fails below instead of
    // hanging.
    if (!bounded_call_sent.Wait(seconds(10))) return;
    try {
      Nim::UpdateMsg_var m;
      // Takes 1800 ms against a bound of about 1 s, so it would fail if the bound applied to the
      // whole process. The catch around it matters because an exception leaving a thread's
      // function ends the program.
      other_ok = env_->callback->Update(Sleeper(1800), m.out()) == Nim::modified;
    } catch (...) {
    }
  });

  // The former setting is kept so that it can be put back; later tests run on this same thread.
  const auto previous = nim::orb::SetCallTimeout(orb, 1);
  const auto start = steady_clock::now();
  bool timed_out = false;
  try {
    Nim::UpdateMsg_var m;
    // The peer would need 6000 ms, so the bound strikes long before an answer could come.
    env_->callback->Update(Sleeper(6000), m.out());
  } catch (const CORBA::SystemException& ex) {
    timed_out = nim::orb::IsCallTimeout(ex);
  }
  const auto took = steady_clock::now() - start;
  // Done before the checks, so the thread has its old setting back whatever they find.
  nim::orb::RestoreCallTimeout(previous, orb);
  EXPECT_TRUE(timed_out);
  // Far below the call's own length, with room for a loaded machine.
  EXPECT_GE(took, milliseconds(900));
  // The upper limit stays below the 6000 ms of the call, so simply waiting for the answer cannot
  // pass as a time-out.
  EXPECT_LT(took, milliseconds(4500));

  // The join must come before other_ok is read, since the other call may still be running when the
  // bounded one gives up.
  other.join();
  EXPECT_TRUE(other_ok);

  // Restored: the same call completes.
  Nim::UpdateMsg_var m;
  // 1500 ms is longer than the bound used above, so this call would time out if the bound were
  // still in force.
  EXPECT_EQ(env_->callback->Update(Sleeper(1500), m.out()), Nim::modified);
}

// Keeps IsCallTimeout narrow: a lost connection or a decoding error must not be reported as a slow
// peer.
TEST_F(InterfaceTest, OtherSystemExceptionsAreNotTimeouts) {
  EXPECT_FALSE(nim::orb::IsCallTimeout(CORBA::COMM_FAILURE()));
  EXPECT_FALSE(nim::orb::IsCallTimeout(CORBA::MARSHAL()));
  EXPECT_TRUE(nim::orb::IsCallTimeout(CORBA::TIMEOUT()));
}

// Writes the descriptor's members in wire order and stops inside valStrings. After the count come
// 10 bytes: a length of 6, the five characters of "A.b=1" and a zero byte.
std::string GiopUpdateRequest(uint32_t request_id, uint32_t claimed_lines) {
  giop::Cdr c = giop::Request(request_id, "Callback", "Update");
  c.ULong(1);         // transID
  c.String("ctx");    // trans_context
  c.String("src");    // source_name
  c.ULong(2);         // source_id
  c.String("");       // sub_source
  c.String("u");      // username
  c.String("");       // userpwd
  c.ULong(claimed_lines);  // valStrings count
  c.String("A.b=1");  // far fewer bytes than the count claims
  // The size in the header is the true one, so the message arrives whole and the count is the one
  // thing wrong with it.
  return giop::Finish(c);
}

TEST_F(InterfaceTest, OversizedSequenceCountIsAnsweredWithMarshal) {
  // A large but believable count, the largest signed value and the largest unsigned one. The last
  // two would overflow if multiplied by an element size in 32 bits.
  for (uint32_t claimed : {1000000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    // Each exchange has a connection of its own, apart from the ORB's. A server that hung up
    // without answering would give an empty reply, which fails the check as well.
    const std::string reply = giop::Exchange(env_->port, GiopUpdateRequest(77, claimed));
    EXPECT_TRUE(giop::RaisesSystemException(reply, 77, "IDL:omg.org/CORBA/MARSHAL:1.0")) << "count " << claimed;
  }
  // The server goes on serving.
  Nim::ChangeDescriptor cd;
  cd.transID = 3;
  cd.source_id = 3;
  ExpectEchoed(cd);
}

// The administration interfaces, served by the same peer.
class AdminInterfaceTest : public InterfaceTest {
 protected:
  // Resolves a key on the peer and narrows it to T. The result is nil when the object has another
  // interface. The caller owns the new reference and should keep it in a _var.
  template <class T>
  typename T::_ptr_type Admin(const char* key) {
    CORBA::Object_var obj = nim::test::Resolve("corbaloc::127.0.0.1:" + std::to_string(env_->port) + "/" + key);
    return T::_narrow(obj);
  }
};

// Mixes plain text with an empty key, an apostrophe and high bytes, and sets one flag each way, so
// swapped or dropped members show. Strings not assigned here, such as hostIP, stay empty.
Nim::DSInfo SampleDsm(const std::string& name) {
  Nim::DSInfo d;
  d.dsmName = name.c_str();
  d.dsmType.typeName = "PBX";
  // The length has to be set before elements are assigned, since indexing does not make a sequence
  // grow.
  d.dsmType.protocol.length(2);
  d.dsmType.protocol[0].section = "Connection";
  d.dsmType.protocol[0].key = "Host";
  d.dsmType.protocol[0].indexed = false;
  d.dsmType.protocol[1].section = "Map\xB1";
  d.dsmType.protocol[1].key = "";
  d.dsmType.protocol[1].indexed = true;
  d.state = Nim::synchronizing;
  d.host = "n/a";
  d.marker = "*";
  d.server = name.c_str();
  d.configurationID = "O'Neil";
  // 300 bytes run through the 128 high values more than twice.
  d.deviceName = HighBytes(1, 300).c_str();
  d.attached = true;
  d.autorun = false;
  return d;
}

// Takes the received record first and the sent one second. The protocol lengths must agree before
// the loop may index both.
void ExpectSameDsm(const Nim::DSInfo& got, const Nim::DSInfo& sent) {
  EXPECT_STREQ(got.dsmName.in(), sent.dsmName.in());
  EXPECT_STREQ(got.dsmType.typeName.in(), sent.dsmType.typeName.in());
  ASSERT_EQ(got.dsmType.protocol.length(), sent.dsmType.protocol.length());
  for (CORBA::ULong i = 0; i < sent.dsmType.protocol.length(); ++i) {
    EXPECT_STREQ(got.dsmType.protocol[i].section.in(), sent.dsmType.protocol[i].section.in());
    EXPECT_STREQ(got.dsmType.protocol[i].key.in(), sent.dsmType.protocol[i].key.in());
    EXPECT_EQ(got.dsmType.protocol[i].indexed, sent.dsmType.protocol[i].indexed);
  }
  EXPECT_EQ(got.state, sent.state);
  EXPECT_STREQ(got.host.in(), sent.host.in());
  EXPECT_STREQ(got.hostIP.in(), sent.hostIP.in());
  EXPECT_STREQ(got.configurationID.in(), sent.configurationID.in());
  EXPECT_STREQ(got.deviceName.in(), sent.deviceName.in());
  EXPECT_EQ(got.attached, sent.attached);
  EXPECT_EQ(got.autorun, sent.autorun);
}

TEST_F(AdminInterfaceTest, DefaultRecordsHoldEmptyStringsAndSequences) {
  // A string member starts as "" and not as a null pointer, which marshalling would not accept;
  // EXPECT_STREQ would fail on null.
  Nim::DSInfo dsm;
  EXPECT_STREQ(dsm.dsmName.in(), "");
  EXPECT_STREQ(dsm.dsmType.typeName.in(), "");
  EXPECT_EQ(dsm.dsmType.protocol.length(), 0u);
  EXPECT_STREQ(dsm.deviceLocation.in(), "");
  Nim::GWEvent event;
  EXPECT_STREQ(event.eventName.in(), "");
  EXPECT_STREQ(event.lastResultMsg.in(), "");
  EXPECT_EQ(event.groups.length(), 0u);
  Nim::UserProfile profile;
  EXPECT_STREQ(profile.user.in(), "");
  EXPECT_EQ(profile.rights.length(), 0u);
  Nim::MailTarget target;
  EXPECT_STREQ(target.srcClass.in(), "");
  Nim::RefDat ref;
  EXPECT_STREQ(ref.major.in(), "");
  EXPECT_STREQ(ref.minor.in(), "");
  // An empty record crosses the wire as it is.
  Nim::DeviceMgr_var devices = Admin<Nim::DeviceMgr>("DeviceMgr");
  Nim::DSInfo empty;
  // The enumeration and the flags have no start value, so they are set before the record is sent.
  empty.state = Nim::null;
  empty.attached = false;
  empty.autorun = false;
  ASSERT_TRUE(devices->StartDS(empty));
  Nim::DSInfoSeq_var listed = devices->ListActiveDS();
  ASSERT_GE(listed->length(), 1u);
  // The peer keeps records from other tests too and adds new ones at the end, so the last one is
  // the one just sent.
  ExpectSameDsm(listed[listed->length() - 1], empty);
}

TEST_F(AdminInterfaceTest, NestedRecordsRoundTrip) {
  Nim::DeviceMgr_var devices = Admin<Nim::DeviceMgr>("DeviceMgr");
  ASSERT_FALSE(CORBA::is_nil(devices));
  const Nim::DSInfo sent = SampleDsm("PBX_A");
  ASSERT_TRUE(devices->StartDS(sent));
  Nim::DSInfoSeq_var listed = devices->ListActiveDS();
  ASSERT_GE(listed->length(), 1u);
  ExpectSameDsm(listed[listed->length() - 1], sent);

  Nim::GWScheduler_var scheduler = Admin<Nim::GWScheduler>("SchedMgr");
  Nim::GWEvent event;
  event.eventID = 42;
  event.eventName = "nightly";
  event.dateTime = "Sat Dec 12 02:00:00 2026";
  event.interval = -1;
  event.enabled = true;
  event.bDirty = true;
  event.bDeleted = false;
  event.groups.length(2);
  for (CORBA::ULong g = 0; g < 2; ++g) {
    event.groups[g].idNumber = static_cast<CORBA::Long>(g + 1);
    event.groups[g].asynchronous = g == 1;
    // Group 0 gets one item and group 1 two, so a mix-up between the nested lengths would show.
    // The second item of group 1 has action 2 + 1 = 3 and is not critical, which is checked below.
    event.groups[g].items.length(g + 1);
    for (CORBA::ULong i = 0; i <= g; ++i) {
      Nim::GWEventItem& item = event.groups[g].items[i];
      item.idNumber = static_cast<CORBA::Long>(i + 1);
      item.action = static_cast<CORBA::Short>(2 + i);
      item.deviceName = "PBX_A";
      item.deviceClass = "DSM";
      item.bCritical = i == 0;
      item.args = "User\r\nPhone";
      item.enabled = true;
      item.sync = false;
    }
  }
  ASSERT_TRUE(scheduler->addEvent(event));
  Nim::GWEventSeq_var events = scheduler->listEvents();
  ASSERT_GE(events->length(), 1u);
  // Refers into the sequence held by `events`, so it is valid as long as that _var lives.
  const Nim::GWEvent& got = events[events->length() - 1];
  EXPECT_EQ(got.eventID, 42);
  EXPECT_EQ(got.interval, -1);
  EXPECT_TRUE(got.bDirty);
  ASSERT_EQ(got.groups.length(), 2u);
  ASSERT_EQ(got.groups[1].items.length(), 2u);
  EXPECT_TRUE(got.groups[1].asynchronous);
  EXPECT_EQ(got.groups[1].items[1].action, 3);
  EXPECT_STREQ(got.groups[1].items[1].args.in(), "User\r\nPhone");
  EXPECT_FALSE(got.groups[1].items[1].bCritical);

  Nim::SecurityMgr_var security = Admin<Nim::SecurityMgr>("SecurityMgr");
  Nim::UserProfile profile;
  profile.user = "admin";
  profile.pwd = "s3cret";
  profile.rights.length(3);
  profile.rights[0] = "DSM.LIFE.ATTACH=1";
  profile.rights[1] = "DSM.LIFE.STOP=0";
  profile.rights[2] = "";
  profile.bDirty = false;
  profile.bDeleted = false;
  ASSERT_TRUE(security->addUserProfile(profile));
  Nim::UserProfile asked;
  asked.user = "admin";
  asked.pwd = "s3cret";
  // Set to the opposite of the stored flags, so the false checked below can come from nowhere but
  // the peer's record.
  asked.bDirty = true;
  asked.bDeleted = true;
  ASSERT_TRUE(security->login(asked));  // inout: the stored profile comes back
  ASSERT_EQ(asked.rights.length(), 3u);
  EXPECT_STREQ(asked.rights[0].in(), "DSM.LIFE.ATTACH=1");
  EXPECT_STREQ(asked.rights[2].in(), "");
  EXPECT_FALSE(asked.bDirty);

  Nim::ConfigMgr_var config = Admin<Nim::ConfigMgr>("ConfigMgr");
  Nim::MailTarget target;
  target.IDNumber = 3;
  target.recipientName = "Ops";
  target.address = "ops@example.org";
  target.msgType = -1;
  target.severity = -1;
  target.srcClass = "All";
  target.srcID = "";
  target.bDirty = false;
  target.bDeleted = false;
  config->SaveMailTarget(target);
  Nim::MailTargetSeq_var targets = config->ListMailTargets();
  ASSERT_GE(targets->length(), 1u);
  const Nim::MailTarget& mt = targets[targets->length() - 1];
  EXPECT_EQ(mt.IDNumber, 3);
  EXPECT_EQ(mt.msgType, -1);
  EXPECT_EQ(mt.severity, -1);
  EXPECT_STREQ(mt.srcClass.in(), "All");
}

TEST_F(AdminInterfaceTest, RecordsRoundTripInAnAny) {
  // Dynamic invocation marshals the argument and the result from their type
  // codes, not from the generated stubs.
  Nim::DeviceMgr_var devices = Admin<Nim::DeviceMgr>("DeviceMgr");
  const Nim::DSInfo sent = SampleDsm("PBX_ANY");
  CORBA::Request_var start = devices->_request("StartDS");
  start->add_in_arg() <<= sent;
  // The reply carries no type information of its own; the request must know the result type before
  // invoke in order to decode it.
  start->set_return_type(CORBA::_tc_boolean);
  start->invoke();
  CORBA::Boolean started = false;
  // A CORBA boolean may share its C++ type with other IDL types, so an Any needs the to_boolean
  // wrapper to tell which one is meant.
  ASSERT_TRUE(start->return_value() >>= CORBA::Any::to_boolean(started));
  EXPECT_TRUE(started);

  CORBA::Request_var list = devices->_request("ListActiveDS");
  list->set_return_type(Nim::_tc_DSInfoSeq);
  list->invoke();
  // The extracted pointer still belongs to the Any inside `list`. It must not be deleted and is
  // valid while that request lives.
  const Nim::DSInfoSeq* listed = nullptr;
  ASSERT_TRUE(list->return_value() >>= listed);
  ASSERT_GE(listed->length(), 1u);
  ExpectSameDsm((*listed)[listed->length() - 1], sent);

  Nim::MailTarget target;
  target.IDNumber = -1;
  target.msgType = -1;
  target.severity = 0;
  target.srcClass = "All";
  target.bDirty = true;
  target.bDeleted = false;
  CORBA::Any any;
  any <<= target;
  const Nim::MailTarget* back = nullptr;
  // Extraction compares type codes and answers false on a mismatch, leaving nothing to read
  // through the pointer; hence the ASSERT.
  ASSERT_TRUE(any >>= back);
  EXPECT_EQ(back->IDNumber, -1);
  EXPECT_STREQ(any.type()->id(), "IDL:MailTarget:1.0");
}

TEST_F(AdminInterfaceTest, RepositoryIdsHaveNoModulePart) {
  const std::pair<CORBA::TypeCode_ptr, const char*> ids[] = {
      {Nim::_tc_SEInfo, "IDL:SEInfo:1.0"},
      {Nim::_tc_ProtocolElement, "IDL:ProtocolElement:1.0"},
      {Nim::_tc_ProtocolSeq, "IDL:ProtocolSeq:1.0"},
      {Nim::_tc_DSType, "IDL:DSType:1.0"},
      {Nim::_tc_DSInfo, "IDL:DSInfo:1.0"},
      {Nim::_tc_DSInfoSeq, "IDL:DSInfoSeq:1.0"},
      {Nim::_tc_DSTypeSeq, "IDL:DSTypeSeq:1.0"},
      {Nim::_tc_SESeq, "IDL:SESeq:1.0"},
      {Nim::_tc_DSMGoalState, "IDL:DSMGoalState:1.0"},
      {Nim::_tc_IStateAgent, "IDL:IStateAgent:1.0"},
      {Nim::_tc_ServiceCB, "IDL:ServiceCB:1.0"},
      {Nim::_tc_DeviceMgr, "IDL:DeviceMgr:1.0"},
      {Nim::_tc_GWAttribute, "IDL:GWAttribute:1.0"},
      {Nim::_tc_GWAttributeSeq, "IDL:GWAttributeSeq:1.0"},
      {Nim::_tc_GWTypeDef, "IDL:GWTypeDef:1.0"},
      {Nim::_tc_GWTypeDefSeq, "IDL:GWTypeDefSeq:1.0"},
      {Nim::_tc_MapMgr, "IDL:MapMgr:1.0"},
      {Nim::_tc_RefDat, "IDL:RefDat:1.0"},
      {Nim::_tc_RefDatSeq, "IDL:RefDatSeq:1.0"},
      {Nim::_tc_DeviceClass, "IDL:DeviceClass:1.0"},
      {Nim::_tc_GWEventItem, "IDL:GWEventItem:1.0"},
      {Nim::_tc_GWEventItemSeq, "IDL:GWEventItemSeq:1.0"},
      {Nim::_tc_GWGroup, "IDL:GWGroup:1.0"},
      {Nim::_tc_GWGroupSeq, "IDL:GWGroupSeq:1.0"},
      {Nim::_tc_GWEvent, "IDL:GWEvent:1.0"},
      {Nim::_tc_GWEventSeq, "IDL:GWEventSeq:1.0"},
      {Nim::_tc_GWScheduler, "IDL:GWScheduler:1.0"},
      {Nim::_tc_RightSeq, "IDL:RightSeq:1.0"},
      {Nim::_tc_UserProfile, "IDL:UserProfile:1.0"},
      {Nim::_tc_MailTarget, "IDL:MailTarget:1.0"},
      {Nim::_tc_MailTargetSeq, "IDL:MailTargetSeq:1.0"},
      {Nim::_tc_ConfigMgr, "IDL:ConfigMgr:1.0"},
      {Nim::_tc_UserProfileSeq, "IDL:UserProfileSeq:1.0"},
      {Nim::_tc_SecurityMgr, "IDL:SecurityMgr:1.0"},
  };
  for (const auto& [tc, id] : ids) EXPECT_STREQ(tc->id(), id);
  // The DSM state inside DSInfo is the DSM module's own enumeration.
  CORBA::TypeCode_var state = Nim::_tc_DSInfo->member_type(2);
  // Index 2 follows dsmName and dsmType. The type code returned is a new reference, which the _var
  // releases.
  EXPECT_STREQ(state->id(), "IDL:DSMState:1.0");
  EXPECT_STREQ(Nim::_tc_DSInfo->member_name(12), "autorun");
  EXPECT_STREQ(Nim::_tc_RefDat->member_name(1), "major");
  EXPECT_STREQ(Nim::_tc_MailTarget->member_name(0), "IDNumber");
  EXPECT_EQ(Nim::DSM_RUNNING, 3);
  EXPECT_EQ(Nim::ds, 1);
}

TEST_F(AdminInterfaceTest, IsAAndNarrowingFollowTheInterface) {
  Nim::DeviceMgr_var devices = Admin<Nim::DeviceMgr>("DeviceMgr");
  ASSERT_FALSE(CORBA::is_nil(devices));
  EXPECT_TRUE(devices->_is_a("IDL:DeviceMgr:1.0"));
  EXPECT_TRUE(devices->_is_a("IDL:omg.org/CORBA/Object:1.0"));
  EXPECT_FALSE(devices->_is_a("IDL:ConfigMgr:1.0"));
  // An id with the module part is refused, so a client that asked for it would not recognise this
  // object.
  EXPECT_FALSE(devices->_is_a("IDL:Nim/DeviceMgr:1.0"));
  CORBA::Object_var config =
      nim::test::Resolve("corbaloc::127.0.0.1:" + std::to_string(env_->port) + "/ConfigMgr");
  Nim::DeviceMgr_var wrong = Nim::DeviceMgr::_narrow(config);
  // Narrowing to an unrelated interface gives nil and does not throw. The same reference narrows
  // to ConfigMgr just below, so the nil comes from the type and not from a peer out of reach.
  EXPECT_TRUE(CORBA::is_nil(wrong));
  Nim::ConfigMgr_var right = Nim::ConfigMgr::_narrow(config);
  EXPECT_FALSE(CORBA::is_nil(right));
}

TEST_F(AdminInterfaceTest, OnewaySetStateToAHeldServantReturnsAtOnce) {
  Nim::ServiceCB_var callback = Admin<Nim::ServiceCB>("ServiceCB");
  ASSERT_FALSE(CORBA::is_nil(callback));
  const size_t before = Ended("SetState");
  callback->SetState("PBX_A", Nim::ready);  // warm the connection
  // The gate may shut once this call is through; otherwise it could count among the held ones.
  env_->peer->WaitUntil([&] { return Ended("SetState") == before + 1; }, seconds(30), "the first call");
  SetGate(false);
  callback->SetState("PBX_A", Nim::running);
  // A second call while the first is still held shows that the caller does not queue behind it.
  callback->SetState("PBX_A", Nim::null);
  EXPECT_EQ(Ended("SetState"), before + 1) << "a call waited for the peer";
  SetGate(true);
  // One call from the warm-up and two held ones make before + 3.
  env_->peer->WaitUntil([&] { return Ended("SetState") == before + 3; }, seconds(30), "the held calls");
}

// The body callback runs between the header and Finish, since the size can be filled in only when
// all the bytes are there.
std::string GiopRequest(uint32_t request_id, const std::string& key, const std::string& operation,
                        const std::function<void(giop::Cdr&)>& body) {
  giop::Cdr c = giop::Request(request_id, key, operation);
  body(c);
  return giop::Finish(c);
}

TEST_F(AdminInterfaceTest, OperationNamesAreMatchedExactly) {
  // The arguments of msg in wire order: the type as a long, then the text.
  const auto body = [](giop::Cdr& c) {
    c.ULong(2);
    c.String("from the wire");
  };
  const std::string wrong_case = giop::Exchange(env_->port, GiopRequest(5, "DeviceMgr", "Msg", body));
  // IDL operation names differ by case on the wire, so "Msg" must be refused although its
  // arguments are right for msg.
  EXPECT_TRUE(giop::RaisesSystemException(wrong_case, 5, "IDL:omg.org/CORBA/BAD_OPERATION:1.0"));
  const std::string exact = giop::Exchange(env_->port, GiopRequest(6, "DeviceMgr", "msg", body));
  EXPECT_EQ(giop::ReplyStatus(exact), 0u);
  Nim::DeviceMgr_var devices = Admin<Nim::DeviceMgr>("DeviceMgr");
  CORBA::String_var seen = devices->getSEName();
  // The servant kept the text of the second request, so status 0 came from a call that really
  // reached it with both arguments whole.
  EXPECT_STREQ(seen.in(), "2:from the wire");
}

TEST_F(AdminInterfaceTest, OversizedSequenceCountIsAnsweredWithMarshal) {
  for (uint32_t claimed : {1000000u, 0xFFFFFFFFu}) {
    const std::string reply = giop::Exchange(env_->port, GiopRequest(88, "SecurityMgr", "addUserProfile", [&](giop::Cdr& c) {
      // The members of UserProfile in wire order: user, pwd, then the count of rights. Only 8
      // bytes follow the count: a length of 4, "A=1" and a zero byte.
      c.String("user");
      c.String("pwd");
      c.ULong(claimed);  // rights
      c.String("A=1");
    }));
    EXPECT_TRUE(giop::RaisesSystemException(reply, 88, "IDL:omg.org/CORBA/MARSHAL:1.0")) << "count " << claimed;
  }
  // The server goes on serving.
  Nim::SecurityMgr_var security = Admin<Nim::SecurityMgr>("SecurityMgr");
  Nim::UserProfileSeq_var profiles = security->listProfiles();
  // Decoding failed before the servant was called, so no half-read profile named "user" may appear
  // in its list.
  for (CORBA::ULong i = 0; i < profiles->length(); ++i) EXPECT_STRNE(profiles[i].user.in(), "user");
}

}  // namespace
