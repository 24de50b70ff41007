/*
 * Starts one peer process and tests the xrz contract against it over loopback, from both ends.
 * Test threads call the peer's adapter and callback objects through stubs, while the peer calls
 * back into a recorder served by this process. The recorder queues each update and the tests take
 * them in order of arrival. One environment is shared by the tests, so the peer's counters carry
 * over from test to test, and expectations compare against a value read beforehand rather than a
 * fixed number.
 */
#include <gtest/gtest.h>
#include <xrz_adapter.hh>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "giop_request.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/test_orb.h"

namespace {

namespace giop = nim::test::giop;

using namespace std::chrono;
using nim::test::ChildProcess;
using Strings = std::vector<std::string>;

// Records what the peer sends back to the test process.
class RecordingCallback : public POA_xrz::AdapterCB {
 public:
  // Called by the ORB, not by the test thread. The strings are copied out because data belongs to
  // the caller and may be gone once the call returns.
  void Update(const XRZData& data) override {
    Strings lines;
    for (CORBA::ULong i = 0; i < data.length(); ++i) lines.emplace_back(data[i].in());
    std::lock_guard<std::mutex> lock(mutex_);
    updates_.push_back(std::move(lines));
    changed_.notify_all();
  }
  void disconnect() override {}

  // The next update not yet taken; empty with failed set after the timeout.
  Strings Next(milliseconds timeout, bool* failed) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate compares counts, so an update that arrived before this call is returned at
    // once and spurious wakeups are ignored.
    if (!changed_.wait_for(lock, timeout, [&] { return taken_ < updates_.size(); })) {
      *failed = true;
      // failed is only ever set, never cleared; the caller must initialise it.
      return {};
    }
    return updates_[taken_++];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Strings> updates_;
  size_t taken_ = 0;
};

class PeerEnv {
 public:
  // The function-local static starts the peer on first use and keeps it for the rest of the run.
  static PeerEnv& Get() {
    static PeerEnv env;
    return env;
  }
  int port;
  std::unique_ptr<ChildProcess> peer;
  xrz::XRZAdapter_var adapter;
  xrz::AdapterCB_var remote_callback;
  RecordingCallback recorder;
  xrz::AdapterCB_var recorder_ref;

 private:
  PeerEnv() : port(nim::test::FreeLoopbackPort()) {
    nim::test::TestOrb({"-ORBendPoint", "giop:tcp:127.0.0.1:"});
    peer = std::make_unique<ChildProcess>(std::vector<std::string>{XRZ_PEER, std::to_string(port)});
    // The peer prints READY after activating its POA manager, so the references below are resolved
    // only once it serves requests.
    peer->WaitForOutput("READY", seconds(20));
    const std::string base = "corbaloc::127.0.0.1:" + std::to_string(port) + "/";
    CORBA::Object_var a = nim::test::Resolve(base + "Adapter");
    adapter = xrz::XRZAdapter::_narrow(a);
    CORBA::Object_var c = nim::test::Resolve(base + "Callback");
    remote_callback = xrz::AdapterCB::_narrow(c);
    // The recorder becomes a servant here; recorder_ref is the reference handed to the peer so
    // that it can call back.
    PortableServer::ObjectId_var id = nim::test::RootPoa()->activate_object(&recorder);
    CORBA::Object_var self = nim::test::RootPoa()->id_to_reference(id);
    recorder_ref = xrz::AdapterCB::_narrow(self);
  }
};

class XrzInterfaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_ = &PeerEnv::Get();
    ASSERT_FALSE(CORBA::is_nil(env_->adapter));
    ASSERT_FALSE(CORBA::is_nil(env_->remote_callback));
  }
  PeerEnv* env_ = nullptr;
};

XRZData ToData(const Strings& lines) {
  XRZData data;
  data.length(static_cast<CORBA::ULong>(lines.size()));
  // c_str() yields a const char*, which the sequence element copies; the result does not depend on
  // lines staying alive.
  for (size_t i = 0; i < lines.size(); ++i) data[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  return data;
}

// Yields len bytes cycling through 0x80 to 0xFE, so none is NUL, which a CORBA string cannot
// carry. Seed 5 with length 20 gives 0x85 to 0x98.
std::string HighBytes(size_t seed, size_t len) {
  std::string s;
  for (size_t i = 0; i < len; ++i) s += static_cast<char>(0x80 + (seed + i) % 0x7F);
  return s;
}

TEST_F(XrzInterfaceTest, TypeCodesAndIdsAreThoseOfTheContract) {
  EXPECT_STREQ(_tc_XRZData->id(), "IDL:XRZData:1.0");
  EXPECT_STREQ(_tc_XRZData->name(), "XRZData");
  EXPECT_EQ(_tc_XRZData->kind(), CORBA::tk_alias);
  CORBA::TypeCode_var content = _tc_XRZData->content_type();
  EXPECT_EQ(content->kind(), CORBA::tk_sequence);
  // A bound of 0 means unbounded, here for the sequence and below for its strings.
  EXPECT_EQ(content->length(), 0u);
  CORBA::TypeCode_var element = content->content_type();
  EXPECT_EQ(element->kind(), CORBA::tk_string);
  EXPECT_EQ(element->length(), 0u);

  EXPECT_STREQ(xrz::_tc_AdapterCB->id(), "IDL:xrz/AdapterCB:1.0");
  EXPECT_STREQ(xrz::_tc_AdapterCB->name(), "AdapterCB");
  EXPECT_EQ(xrz::_tc_AdapterCB->kind(), CORBA::tk_objref);
  EXPECT_STREQ(xrz::_tc_XRZAdapter->id(), "IDL:xrz/XRZAdapter:1.0");
  EXPECT_STREQ(xrz::_tc_XRZAdapter->name(), "XRZAdapter");
  EXPECT_EQ(xrz::_tc_XRZAdapter->kind(), CORBA::tk_objref);
}

TEST_F(XrzInterfaceTest, IsAAndNarrowAnswerByRepositoryId) {
  EXPECT_TRUE(env_->adapter->_is_a("IDL:xrz/XRZAdapter:1.0"));
  EXPECT_TRUE(env_->adapter->_is_a("IDL:omg.org/CORBA/Object:1.0"));
  EXPECT_FALSE(env_->adapter->_is_a("IDL:xrz/AdapterCB:1.0"));
  EXPECT_FALSE(env_->adapter->_is_a("IDL:XRZAdapter:1.0"));
  EXPECT_TRUE(env_->remote_callback->_is_a("IDL:xrz/AdapterCB:1.0"));
  EXPECT_FALSE(env_->remote_callback->_is_a("IDL:xrz/XRZAdapter:1.0"));
  // The callback object is no adapter: narrowing asks it and yields nil.
  const std::string ref = "corbaloc::127.0.0.1:" + std::to_string(env_->port) + "/Callback";
  CORBA::Object_var plain = nim::test::Resolve(ref);
  xrz::XRZAdapter_var wrong = xrz::XRZAdapter::_narrow(plain);
  EXPECT_TRUE(CORBA::is_nil(wrong));
}

TEST_F(XrzInterfaceTest, DataCrossesBothWaysUnchanged) {
  Strings thousand;
  // The middle part runs from 1 to 300 bytes: i = 299 gives 300 and i = 300 gives 1 again. The
  // suffix adds 0xFF, which HighBytes never produces.
  for (size_t i = 0; i < 1000; ++i) thousand.push_back("User.cn=" + HighBytes(i, 1 + i % 300) + "\xB1\xFF");
  // No strings and one empty string are separate cases: the first comes back as the name alone,
  // the second as "" and the name.
  const std::vector<Strings> cases = {{}, {"User.cn=Ann"}, {""}, thousand};
  const std::string name = "client " + HighBytes(5, 20);
  CORBA::Long previous = 0;
  for (const Strings& types : cases) {
    SCOPED_TRACE(types.size());
    // Out in RegisterCallback; back through the oneway Update.
    const CORBA::Long count = env_->adapter->RegisterCallback(env_->recorder_ref, ToData(types), name.c_str());
    EXPECT_GT(count, previous);
    previous = count;
    bool failed = false;
    Strings back = env_->recorder.Next(seconds(20), &failed);
    ASSERT_FALSE(failed);
    Strings expected = types;
    expected.push_back(name);
    EXPECT_EQ(back, expected);
  }
  // The peer stores the callback before RegisterCallback returns, so the recorder is already its
  // latest one. The id is not looked up, only echoed as text, so a negative value works too.
  env_->adapter->ReleaseCallback(-3, true);
  bool failed = false;
  // A timeout needs no check of its own: Next then returns an empty list, which differs from the
  // expected three strings.
  EXPECT_EQ(env_->recorder.Next(seconds(20), &failed), (Strings{"release", "-3", "true"}));
  env_->adapter->ReleaseCallback(2147483647, false);
  EXPECT_EQ(env_->recorder.Next(seconds(20), &failed), (Strings{"release", "2147483647", "false"}));
}

TEST_F(XrzInterfaceTest, OnewaysReturnBeforeTheServantFinishes) {
  // A two-way call opens the connection first.
  EXPECT_FALSE(env_->remote_callback->_non_existent());
  // "#received" is answered before the peer counts the call, so polling with it leaves the
  // registration count alone.
  const CORBA::Long before = env_->adapter->RegisterCallback(xrz::AdapterCB::_nil(), XRZData(), "#received");
  env_->remote_callback->Update(ToData({"User.cn=Ann"}));
  env_->remote_callback->disconnect();
  // Both have returned while neither has finished: a call that waited for
  // the servant would have come back only after it.
  EXPECT_EQ(env_->adapter->RegisterCallback(xrz::AdapterCB::_nil(), XRZData(), "#received"), before);
  // Both reach the servant, each after its 2 s.
  CORBA::Long received = before;
  // The deadline ends the polling if a oneway call is lost; the final comparison then fails
  // instead of the test hanging.
  const auto deadline = steady_clock::now() + seconds(30);
  while (received < before + 2 && steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(100));
    received = env_->adapter->RegisterCallback(xrz::AdapterCB::_nil(), XRZData(), "#received");
  }
  EXPECT_EQ(received, before + 2);
}

// RegisterCallback with a nil callback and a type list announcing far more
// strings than the message holds.
std::string GiopRegisterRequest(uint32_t request_id, uint32_t claimed_types) {
  // The body is written by hand in parameter order, callback, types, name, because a stub would
  // always send the true sequence length.
  giop::Cdr c = giop::Request(request_id, "Adapter", "RegisterCallback");
  c.String("");  // nil reference: empty type id
  c.ULong(0);    // and no profiles
  c.ULong(claimed_types);
  c.String("User");
  c.String("name");
  return giop::Finish(c);
}

TEST_F(XrzInterfaceTest, OversizedTypeCountIsAnsweredWithMarshal) {
  // A nil callback still raises the peer's count, so this call sets the baseline. Had any of the
  // three requests below reached the servant, the last probe would answer more than before + 1.
  const CORBA::Long before = env_->adapter->RegisterCallback(xrz::AdapterCB::_nil(), XRZData(), "probe");
  // The counts include the largest signed and unsigned 32-bit values, while just two strings
  // follow in the message.
  for (uint32_t claimed : {1000000u, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    const std::string reply = giop::Exchange(env_->port, GiopRegisterRequest(91, claimed));
    EXPECT_TRUE(giop::RaisesSystemException(reply, 91, "IDL:omg.org/CORBA/MARSHAL:1.0")) << "count " << claimed;
  }
  // The servant was not called, and the server goes on serving.
  EXPECT_EQ(env_->adapter->RegisterCallback(xrz::AdapterCB::_nil(), XRZData(), "probe"), before + 1);
}

}  // namespace
