// The publishing client library, each scenario in a publish_listener process
// of its own, against the fake adapter served by the test process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <omniORB4/Naming.hh>
#include <xrz_adapter.hh>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "halvik.h"
#include "orb/naming.h"
#include "publisher/registration_refusal.h"
#include "support/child_process.h"
#include "support/fake_xrz_adapter.h"
#include "support/free_port.h"
#include "support/naming_service.h"
#include "support/recording_adapter_cb.h"
#include "support/tcp_proxy.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace {

using nim::test::ChildProcess;
using nim::test::FakeXrzAdapter;
using nim::test::NamingService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono;

// 0 until the first StartTestOrb picks a port, then the same for the whole test process.
int g_orb_port = 0;

// The test ORB listens on a known loopback port, so that a relay can stand
// in front of it.
void StartTestOrb() {
  // Picked once, because each test's SetUp comes through here and a relay must find the ORB on the
  // port it was given.
  if (g_orb_port == 0) g_orb_port = nim::test::FreeLoopbackPort();
  nim::test::TestOrb({"-ORBendPoint", "giop:tcp:127.0.0.1:" + std::to_string(g_orb_port)});
}

// Counts occurrences that don't overlap: "aa" is found once in "aaa". The part must not be empty,
// or the search would never advance.
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// A publish_listener whose standard input is a pipe the test writes
// commands into.
class Listener {
 public:
  // Three steps in a fixed order: the pipe must exist before the shell redirects from it, and the
  // shell must be started before this side opens the pipe, since opening a fifo for writing blocks
  // until it has a reader.
  Listener(const std::string& program, const std::vector<std::string>& args, std::vector<std::string> env)
      : fifo_(dir_.File("commands")) {
    ChildProcess make_fifo({"mkfifo", fifo_});
    if (make_fifo.Wait(seconds(10)) != 0) throw std::runtime_error("mkfifo failed");
    // The program arrives as $0 and its arguments as "$@", so they need no quoting here. The exec
    // puts the program in the shell's place, so the exit status the tests wait for is the
    // program's own.
    std::vector<std::string> argv{"sh", "-c", "exec \"$0\" \"$@\" < " + fifo_, program};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<ChildProcess>(argv, std::move(env));
    // Opens once the shell has opened the other end.
    input_.open(fifo_);
  }
  // Closing the pipe first gives the program the end of its standard input before it is stopped.
  ~Listener() {
    input_.close();
    process_->Stop();
  }
  // The endl flushes, so the command reaches the pipe at once instead of staying in the stream's
  // buffer.
  void Send(const std::string& command) { input_ << command << std::endl; }
  ChildProcess& process() { return *process_; }
  std::string Output() const { return process_->Output(); }
  void WaitFor(const std::string& text, milliseconds timeout = seconds(20)) {
    process_->WaitForOutput(text, timeout);
  }
  // Waits until the output holds the text `count` times.
  void WaitForCount(const std::string& text, size_t count, milliseconds timeout = seconds(20)) {
    // Counts over the whole output since the start, so what was printed earlier is included: after
    // a second connect, a test waits for 2, not 1.
    process_->WaitUntil([&] { return Count(process_->Output(), text) >= count; }, timeout,
                        std::to_string(count) + " times " + text);
  }

 private:
  // Declared first because fifo_ is built from it. Members are destroyed in reverse order, so the
  // directory outlives the process and the stream that use the pipe in it.
  nim::test::TempDir dir_;
  std::string fifo_;
  std::unique_ptr<ChildProcess> process_;
  std::ofstream input_;
};

// Each test gets a naming service of its own and a fake adapter that lives in the test process.
// The adapter is not bound at the start, so a test can choose what "XRZAdapter" leads to, or leave
// the name missing.
class HalvikTest : public ::testing::Test {
 protected:
  void SetUp() override {
    StartTestOrb();
    names_ = std::make_unique<NamingService>();
    CORBA::Object_var root = nim::test::Resolve(names_->Corbaloc());
    context_ = CosNaming::NamingContext::_narrow(root.in());
  }
  void TearDown() override {
    // The id is null in tests that never called BindFake. Deactivating here, before the members
    // are destroyed, keeps the ORB from holding a servant that is gone.
    if (adapter_id_.operator->() != nullptr) nim::test::RootPoa()->deactivate_object(adapter_id_.in());
  }

  // The fake adapter, bound as "XRZAdapter".
  void BindFake() {
    // The kept id is what tells TearDown that there is an object to deactivate.
    adapter_id_ = nim::test::RootPoa()->activate_object(&fake_);
    CORBA::Object_var obj = nim::test::RootPoa()->id_to_reference(adapter_id_.in());
    nim::orb::BindName(context_.in(), "XRZAdapter", obj.in());
  }

  std::vector<std::string> Env(std::vector<std::string> more = {}) {
    // Points the library at this test's naming service instead of its default port.
    more.push_back("NIMBREL_NAMING_PORT=" + std::to_string(names_->port()));
    return more;
  }

  // Runs the build with the short waits unless a test names another program; the arguments are
  // those of the listener's command line.
  std::unique_ptr<Listener> Start(std::vector<std::string> args, std::vector<std::string> env = {},
                                  const char* program = PUBLISH_LISTENER_SHORT) {
    return std::make_unique<Listener>(program, args, Env(env));
  }

  FakeXrzAdapter fake_;
  PortableServer::ObjectId_var adapter_id_;
  std::unique_ptr<NamingService> names_;
  CosNaming::NamingContext_var context_;
};

TEST_F(HalvikTest, ConnectsWithTheRealWaitsAndRegistersTheTypesInOrder) {
  BindFake();
  const auto started = steady_clock::now();
  auto listener = Start({"127.0.0.1", "client-1", "User", "Group=cn=A*", "Phone"}, {}, PUBLISH_LISTENER);
  listener->WaitFor("connected: ");
  // Without a retry the connect sleeps 2000 ms before narrowing the naming service and 3000 ms
  // before narrowing the adapter, 5000 ms together. The clock starts before the process does, so
  // start-up time can only add to that.
  EXPECT_GE(steady_clock::now() - started, seconds(5));
  EXPECT_THAT(listener->Output(), HasSubstr("connected: true"));
  EXPECT_THAT(listener->Output(), HasSubstr("Registered callback properly."));
  EXPECT_THAT(listener->Output(), HasSubstr("Resolved NS properly."));
  // The ORB's own thread says so, possibly after the connect's answer.
  listener->WaitFor("ORB run loop starting...");
  const auto registrations = fake_.Registrations();
  ASSERT_EQ(registrations.size(), 1u);
  // The patterned type must arrive exactly as given: the library passes types on without reading
  // them.
  EXPECT_THAT(registrations[0].types, ElementsAre("User", "Group=cn=A*", "Phone"));
  EXPECT_EQ(registrations[0].name, "client-1");
  listener->Send("quit");
  EXPECT_EQ(listener->process().Wait(seconds(30)), 0) << listener->Output();
}

TEST_F(HalvikTest, EmptyTypeListRegistersEmptyData) {
  BindFake();
  auto listener = Start({"127.0.0.1", "nobody"});
  listener->WaitFor("connected: true");
  ASSERT_EQ(fake_.Registrations().size(), 1u);
  // No types is a valid request: Connect sends a sequence of length 0 rather than failing.
  EXPECT_TRUE(fake_.Registrations()[0].types.empty());
  listener->Send("quit");
  EXPECT_EQ(listener->process().Wait(seconds(30)), 0) << listener->Output();
}

TEST_F(HalvikTest, UpdatesArriveAsBlocksInOrderAndNullSettersKeepTheCallbacks) {
  BindFake();
  auto listener = Start({"127.0.0.1", "c", "User"});
  listener->WaitFor("connected: true");
  fake_.SendUpdate(0, {"User.cn=Ann", "12/10/26 15:37:50", "u1"});
  fake_.SendUpdate(0, {"User.cn=Bob"});
  fake_.SendUpdate(0, {});
  // The listener prints each string on a line and ends a change with an empty line. The third line
  // break here is therefore the whole of the empty change, which still reaches the callback.
  listener->WaitFor("User.cn=Bob\n\n\n");
  EXPECT_THAT(listener->Output(), HasSubstr("User.cn=Ann\n12/10/26 15:37:50\nu1\n\nUser.cn=Bob\n\n\n"));

  // Passing null returns null but leaves the stored callback alone; the next update and the
  // goodbye show that both callbacks are still in place.
  listener->Send("nullcb");
  listener->WaitFor("null callbacks returned null");
  fake_.SendUpdate(0, {"User.cn=Cid"});
  listener->WaitFor("User.cn=Cid\n\n");
  fake_.SendDisconnect(0);
  listener->WaitFor("disconnected");
  // No "quit" was sent: the listener ends by itself after the goodbye.
  EXPECT_EQ(listener->process().Wait(seconds(30)), 0) << listener->Output();
}

// The changes are sent faster than the callback handles them, so they queue up. Connect asks the
// ORB for one dispatch thread per connection; with several, the waiting calls would compete for
// callback_lock and could overtake one another.
TEST_F(HalvikTest, ASlowApplicationStillSeesTheChangesInTheirOrder) {
  BindFake();
  auto listener = Start({"--slow", "400", "127.0.0.1", "c", "User"});
  listener->WaitFor("connected: true");
  constexpr int kChanges = 40;
  std::string expected;
  for (int i = 1; i <= kChanges; ++i) {
    fake_.SendUpdate(0, {"User.cn=" + std::to_string(i)});
    expected += "User.cn=" + std::to_string(i) + "\n\n";
  }
  listener->WaitForCount("User.cn=", kChanges, seconds(60));
  // One unbroken text is expected, so a swapped, missing or repeated change fails the test.
  EXPECT_THAT(listener->Output(), HasSubstr(expected));
  listener->Send("quit");
  EXPECT_EQ(listener->process().Wait(seconds(30)), 0) << listener->Output();
}

TEST_F(HalvikTest, UpdateBeforeTheNotifyCallbackIsDropped) {
  BindFake();
  auto listener = Start({"--late-notify", "127.0.0.1", "c", "User"});
  listener->WaitFor("connected: true");
  // Update finds no callback and returns: the change is dropped, not kept for later.
  fake_.SendUpdate(0, {"User.cn=Early"});
  // A oneway: give it time to be dispatched before the callback is set.
  std::this_thread::sleep_for(milliseconds(300));
  listener->Send("notify");
  listener->WaitFor("notify set");
  fake_.SendUpdate(0, {"User.cn=Late"});
  // This change was sent after the early one on the same connection, so once it is printed the
  // early one has been dealt with and its absence means something.
  listener->WaitFor("User.cn=Late\n\n");
  EXPECT_THAT(listener->Output(), Not(HasSubstr("Early")));
  listener->Send("quit");
  EXPECT_EQ(listener->process().Wait(seconds(30)), 0) << listener->Output();
}

TEST_F(HalvikTest, DisconnectReleasesTheRegistration) {
  BindFake();
  auto listener = Start({"127.0.0.1", "c", "User"});
  listener->WaitFor("connected: true");
  listener->Send("disconnect true");
  listener->WaitFor("released");
  ASSERT_TRUE(fake_.WaitForReleases(1, seconds(5)));
  // The fake's ids start at 1, while SendUpdate and the recorded lists count from 0: registration
  // 0 has id 1.
  EXPECT_EQ(fake_.Releases()[0].id, 1);
  EXPECT_TRUE(fake_.Releases()[0].flag);
  // Kept: changes go on arriving.
  fake_.SendUpdate(0, {"User.cn=After"});
  listener->WaitFor("User.cn=After\n\n");

  // The reference is gone: a second release makes no call.
  listener->Send("disconnect false");
  // Connecting again stores a new adapter reference, so the release that follows has something to
  // call.
  listener->Send("connect");
  listener->WaitForCount("connected: true", 2);
  listener->Send("disconnect false");
  ASSERT_TRUE(fake_.WaitForReleases(2, seconds(5)));
  // Id 2 in second place shows that the release sent before the second connect never reached the
  // adapter.
  EXPECT_EQ(fake_.Releases()[1].id, 2);
  EXPECT_FALSE(fake_.Releases()[1].flag);
  listener->Send("quit");
  EXPECT_EQ(listener->process().Wait(seconds(30)), 0) << listener->Output();
  // Checked again after the process has ended, when no late release can still arrive.
  EXPECT_EQ(fake_.Releases().size(), 2u);
}

// Runs inside the test process, whose own copy of the library has never connected: its adapter
// reference is nil, so both calls return at once.
TEST_F(HalvikTest, DisconnectBeforeAnyConnectMakesNoCall) {
  BindFake();
  XRZ_Disconnect(false);
  XRZ_Disconnect(true);
  EXPECT_TRUE(fake_.Releases().empty());
}

TEST_F(HalvikTest, GoodbyeEndsTheOrbBeforeTheApplicationHears) {
  BindFake();
  auto listener = Start({"127.0.0.1", "c"});
  listener->WaitFor("connected: true");
  fake_.SendDisconnect(0);
  listener->WaitFor("disconnected");
  EXPECT_EQ(listener->process().Wait(seconds(30)), 0) << listener->Output();
  const std::string out = listener->Output();
  // The ORB thread writes this line when its run loop ends, then destroys the ORB, and after that
  // calls the application; the order in the output follows from it.
  const size_t loop_end = out.find("ORB run loop shutting down...");
  ASSERT_NE(loop_end, std::string::npos) << out;
  EXPECT_LT(loop_end, out.find("disconnected"));
  // The request is taken with an exchange and the ORB is destroyed once, so the callback can't run
  // twice.
  EXPECT_EQ(Count(out, "disconnected"), 1u);
}

TEST_F(HalvikTest, GoodbyeWithoutADisconnectCallbackChangesNothing) {
  BindFake();
  auto listener = Start({"--no-disconnect-callback", "127.0.0.1", "c", "User"});
  listener->WaitFor("connected: true");
  // With no disconnect callback set, the library returns from the goodbye before it touches the
  // ORB.
  fake_.SendDisconnect(0);
  // An update after the goodbye proves that the ORB still serves requests.
  fake_.SendUpdate(0, {"User.cn=Still"});
  listener->WaitFor("User.cn=Still\n\n");
  EXPECT_THAT(listener->Output(), Not(HasSubstr("ORB run loop shutting down...")));
  listener->Send("quit");
  EXPECT_EQ(listener->process().Wait(seconds(30)), 0) << listener->Output();
}

// Nothing can ever arrive without the naming service: the listener says so
// and ends with a failure, whether it is missing at the first connect or
// gone at a later one.
TEST_F(HalvikTest, NoNamingServiceEndsTheListener) {
  {
    SCOPED_TRACE("at the first connect");
    const std::string port = std::to_string(nim::test::FreeLoopbackPort());
    // Built directly rather than through Start, which would add the port of the running naming
    // service.
    auto listener = std::make_unique<Listener>(PUBLISH_LISTENER_SHORT, std::vector<std::string>{"127.0.0.1", "c"},
                                               std::vector<std::string>{"NIMBREL_NAMING_PORT=" + port});
    EXPECT_EQ(listener->process().Wait(seconds(30)), 1) << listener->Output();
    const std::string out = listener->Output();
    // A refused connection surfaces as TRANSIENT. Connect describes the first failure, waits,
    // tries once more and then gives up.
    EXPECT_THAT(out, HasSubstr("CORBA::TRANSIENT"));
    EXPECT_THAT(out, HasSubstr("\nnarrowing timeout, retrying"));
    EXPECT_THAT(out, HasSubstr("failed to connect to the NS"));
    EXPECT_THAT(out, HasSubstr("connected: false"));
    EXPECT_THAT(out, HasSubstr("publish_listener: the naming service on 127.0.0.1 port " + port +
                               " could not be reached; ending"));
  }
  {
    SCOPED_TRACE("at a later connect");
    BindFake();
    auto listener = Start({"127.0.0.1", "c"});
    listener->WaitFor("connected: true");
    // The listener has already connected once, so this loss can show only when the next connect
    // asks the naming service again.
    names_->process().Stop();
    ASSERT_FALSE(names_->process().Running());
    listener->Send("connect");
    EXPECT_EQ(listener->process().Wait(seconds(30)), 1) << listener->Output();
    EXPECT_THAT(listener->Output(), HasSubstr("could not be reached; ending"));
  }
}

// A connect that reached the naming service but found no adapter leaves
// the listener running: it connects once the adapter is there.
TEST_F(HalvikTest, AdapterNotBound) {
  auto listener = Start({"127.0.0.1", "c"});
  listener->WaitFor("connected: false");
  // A missing name raises the naming service's NotFound, which is a user exception. The retry loop
  // catches system exceptions alone, so the connect fails at once through its last handler.
  EXPECT_THAT(listener->Output(), HasSubstr("Unknown Error: ???"));
  EXPECT_THAT(listener->Output(), Not(HasSubstr("could not be reached")));
  // The same process connects now, so the failed attempt left nothing behind that blocks a later
  // one.
  BindFake();
  listener->Send("connect");
  listener->WaitFor("connected: true");
  EXPECT_EQ(fake_.Registrations().size(), 1u);
  listener->Send("quit");
  EXPECT_EQ(listener->process().Wait(seconds(30)), 0) << listener->Output();
}

TEST_F(HalvikTest, BoundToAnObjectThatIsNoAdapter) {
  nim::test::RecordingAdapterCB other;
  xrz::AdapterCB_var reference = other.Activate();
  nim::orb::BindName(context_.in(), "XRZAdapter", reference.in());
  auto listener = Start({"127.0.0.1", "c"});
  listener->WaitFor("connected: false");
  // Narrowing to the wrong interface gives nil and raises nothing, so there is no retry: the
  // lookup counts as resolved, and the nil check before the registration fails the connect.
  EXPECT_THAT(listener->Output(), HasSubstr("Resolved XRZAdapter properly.\nFailed to connect."));
  listener->Send("quit");
  EXPECT_EQ(listener->process().Wait(seconds(30)), 0);
  // The servant is a local variable, so it must be deactivated before the test returns.
  PortableServer::ObjectId_var id = nim::test::RootPoa()->servant_to_id(&other);
  nim::test::RootPoa()->deactivate_object(id.in());
}

TEST_F(HalvikTest, BoundToAClosedPortGivesUpAfterTwelveAttempts) {
  // Nothing listens on this port. A corbaloc reference carries no interface type, so narrowing has
  // to ask the object itself, and that call fails.
  const std::string dead = "corbaloc::127.0.0.1:" + std::to_string(nim::test::FreeLoopbackPort()) + "/XRZ";
  CORBA::Object_var obj = nim::test::Resolve(dead);
  nim::orb::BindName(context_.in(), "XRZAdapter", obj.in());
  auto listener = Start({"127.0.0.1", "c"});
  listener->WaitFor("connected: false", seconds(60));
  const std::string out = listener->Output();
  EXPECT_THAT(out, HasSubstr("IDL:omg.org/CORBA/TRANSIENT:1.0\nexperiencing a CORBA narrowing timing issue...retrying"));
  // The first attempt prints the "experiencing" line. Of the 11 retries, the first 10 failures
  // print this one and the last returns without it, which makes 12 attempts in all.
  EXPECT_EQ(Count(out, "narrowing timing issue persists...retrying"), 10u) << out;
  EXPECT_THAT(out, Not(HasSubstr("Resolved XRZAdapter properly.")));
  listener->Send("quit");
  EXPECT_EQ(listener->process().Wait(seconds(30)), 0);
}

TEST_F(HalvikTest, AdapterThatStartsAnsweringAfterTheThirdAttempt) {
  // The fake answers under a plain key, through a relay that refuses
  // connections at first.
  CORBA::Object_var ins_obj = nim::test::TestOrb()->resolve_initial_references("omniINSPOA");
  // Objects in this POA have their plain id as object key, so a corbaloc address can name
  // "LateXRZ".
  PortableServer::POA_var ins = PortableServer::POA::_narrow(ins_obj.in());
  PortableServer::ObjectId_var key = PortableServer::string_to_ObjectId("LateXRZ");
  ins->activate_object_with_id(key.in(), &fake_);
  PortableServer::POAManager_var ins_manager = ins->the_POAManager();
  // This POA has a manager of its own; until it is active, requests to the object are not served.
  ins_manager->activate();
  nim::test::TcpProxy relay(g_orb_port);
  relay.SetRefuse(true);
  CORBA::Object_var obj =
      nim::test::Resolve("corbaloc::127.0.0.1:" + std::to_string(relay.port()) + "/LateXRZ");
  nim::orb::BindName(context_.in(), "XRZAdapter", obj.in());

  auto listener = Start({"127.0.0.1", "late", "User"});
  // Two of these lines mean that the first attempt and two retries have failed, three attempts
  // together.
  listener->WaitFor("narrowing timing issue persists...retrying\nnarrowing timing issue persists...retrying");
  relay.SetRefuse(false);
  listener->WaitFor("connected: ", seconds(30));
  EXPECT_THAT(listener->Output(), HasSubstr("connected: true"));
  // A lower bound, since another retry may fail before the relay starts to accept.
  EXPECT_GE(Count(listener->Output(), "persists"), 2u);
  ASSERT_EQ(fake_.Registrations().size(), 1u);
  listener->Send("quit");
  EXPECT_EQ(listener->process().Wait(seconds(30)), 0) << listener->Output();
  // BindFake was not used, so adapter_id_ is null and TearDown would leave this activation in
  // place.
  ins->deactivate_object(key.in());
}

// A refused registration fails the connect and releases -1; a refusal
// that says why (Pastrel's bounds) is printed with its reason.
TEST_F(HalvikTest, RefusedRegistrationReleasesMinusOne) {
  struct Case {
    // Minor code the fake puts in its refusal; 0 stands for a refusal without a known reason,
    // which Connect reports as a plain CORBA error.
    uint32_t minor;
    const char* printed;
  };
  BindFake();
  for (const Case& c : {Case{0, "CORBA Error: CORBA::NO_PERMISSION"},
                        Case{nim::pastrel::kRefusedHostFull,
                             "Registration refused by Pastrel: its host holds as many registrations as it may"}}) {
    SCOPED_TRACE(c.printed);
    fake_.RefuseRegistrations(true, c.minor);
    // A new process for each case, so its registration id starts at -1 again.
    auto listener = Start({"127.0.0.1", "c"});
    listener->WaitFor("connected: false");
    EXPECT_THAT(listener->Output(), HasSubstr(c.printed));
    // The fake serves both cases and keeps its list, so the new release is looked for behind those
    // already there.
    const size_t releases = fake_.Releases().size();
    listener->Send("disconnect true");
    ASSERT_TRUE(fake_.WaitForReleases(releases + 1, seconds(5)));
    // Connect stores the adapter before it registers, but the id only after success. A disconnect
    // therefore still makes its call, with the initial -1.
    EXPECT_EQ(fake_.Releases()[releases].id, -1);
    EXPECT_TRUE(fake_.Releases()[releases].flag);
    listener->Send("quit");
    EXPECT_EQ(listener->process().Wait(seconds(30)), 0) << listener->Output();
  }
}

// One setting of ZQMDECIMALADDR and the value the ORB should be given for it. The separate flag
// tells an unset variable from one set to an empty text.
struct DecimalCase {
  const char* name;
  bool set;
  std::string value;
  std::string printed;
};

// Lets GoogleTest show a failing case by its name instead of its raw bytes.
void PrintTo(const DecimalCase& c, std::ostream* os) { *os << c.name; }

class DecimalAddress : public HalvikTest, public ::testing::WithParamInterface<DecimalCase> {};

TEST_P(DecimalAddress, IsPrintedAndTheConnectWorks) {
  BindFake();
  std::vector<std::string> env;
  if (GetParam().set) env.push_back("ZQMDECIMALADDR=" + GetParam().value);
  auto listener = Start({"127.0.0.1", "c"}, env);
  listener->WaitFor("connected: ");
  const std::string out = listener->Output();
  // Connect prints its ORB arguments one to a line before it starts the ORB, so the value can be
  // checked between its option and the line break.
  EXPECT_THAT(out, HasSubstr("initializing ORB with: \ndummy\n-ORBInitRef\nNameService=iioploc://127.0.0.1:" +
                             std::to_string(names_->port()) + "/NameService\n-ORBStdProfileComponents\n0\n"
                             "-ORBDottedDecimalAddresses\n" + GetParam().printed + "\n"));
  EXPECT_THAT(out, HasSubstr("connected: true"));
  listener->Send("quit");
  EXPECT_EQ(listener->process().Wait(seconds(30)), 0) << out;
}

// Unset and empty both fall back to "1". Other values pass through unchanged, even one of 200
// characters, which shows that the setting is not cut to a fixed length.
INSTANTIATE_TEST_SUITE_P(Values, DecimalAddress,
                         ::testing::Values(DecimalCase{"Unset", false, "", "1"}, DecimalCase{"Empty", true, "", "1"},
                                           DecimalCase{"Zero", true, "0", "0"},
                                           DecimalCase{"Long", true, std::string(200, '7'), std::string(200, '7')}),
                         [](const ::testing::TestParamInfo<DecimalCase>& info) { return info.param.name; });

TEST_F(HalvikTest, SecondConnectRetiresTheEarlierCallback) {
  BindFake();
  auto listener = Start({"127.0.0.1", "c", "User"});
  listener->WaitFor("connected: true");
  listener->Send("connect");
  ASSERT_TRUE(fake_.WaitForRegistrations(2, seconds(20)));
  listener->WaitForCount("connected: true", 2);
  // Index 1 is the second registration, the one whose callback object is active now.
  fake_.SendUpdate(1, {"User.cn=New"});
  listener->WaitFor("User.cn=New\n\n");
  // The earlier object is gone: the ORB answers OBJECT_NOT_EXIST for it.
  EXPECT_THROW(fake_.SendUpdate(0, {"User.cn=Old"}), CORBA::OBJECT_NOT_EXIST);
  // The failed call to the retired object must not disturb the new one.
  fake_.SendUpdate(1, {"User.cn=Newer"});
  listener->WaitFor("User.cn=Newer\n\n");
  EXPECT_THAT(listener->Output(), Not(HasSubstr("User.cn=Old")));
  listener->Send("quit");
  EXPECT_EQ(listener->process().Wait(seconds(30)), 0) << listener->Output();
}

TEST(HalvikLibraryTest, ExportsOnlyTheFourFunctions) {
  // Lists the dynamic symbols the library itself defines; those it imports are left out.
  ChildProcess nm({"nm", "-D", "--defined-only", HALVIK_LIBRARY});
  ASSERT_EQ(nm.Wait(seconds(20)), 0) << nm.Output();
  std::vector<std::string> names;
  std::istringstream lines(nm.Output());
  for (std::string line; std::getline(lines, line);) {
    const size_t space = line.rfind(' ');
    // The name follows the last space, as in "0000 T XRZ_Connect". On a line without a space, npos
    // + 1 wraps to 0 and the whole line is taken.
    names.push_back(line.substr(space + 1));
  }
  // Sorted so that the comparison doesn't depend on the order in which nm lists the symbols.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("XRZ_Connect", "XRZ_Disconnect", "XRZ_DisconnectCB", "XRZ_SetNotifyCB"));
}

}  // namespace
