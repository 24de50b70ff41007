// The voice-mail plug-in in the DSM host: the host's servant and processor
// load libprunel.so by the configuration's Driver key over the voice-mail
// stand-in and a fake router, which receives full synchronisations and the
// listener's notifications and sends changes into the store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dsmhost/dsm_processor.h"
#include "net/datagram.h"
#include "net/ipv4_socket.h"
#include "net/tcp.h"
#include "protocol/context.h"
#include "support/client_ports.h"
#include "support/dsm_fixture.h"
#include "support/socket_buffer.h"
#include "support/temp_dir.h"
#include "support/voicemail_server.h"
#include "voicemail_test_support.h"

using nim::protocol::CContext;
using nim::protocol::kContextSeparator;

namespace nim::dsmhost::test {
namespace {

using namespace std::chrono_literals;
using Op = nim::test::FakeRouter::Operation;
using nim::voicemail::test::WaitFor;

// One notification the router received.
struct Change {
  std::vector<std::string> lines;
  CContext context;
  bool Has(const std::string& line) const { return std::find(lines.begin(), lines.end(), line) != lines.end(); }
  std::string Text() const {
    std::string all;
    for (const auto& line : lines) all += line + "\n";
    return all;
  }
};

class VoicemailHostTest : public DsmFixture {
 protected:
  void SetUp() override {
    DsmFixture::SetUp();
    timings_ = FastProcessorTimings(folder_.path());
    UseRealProcessor(timings_);
    vm_ = std::make_unique<nim::test::VoicemailServerFixture>(vmsim::Profile::kG44);
  }

  int32_t Seed(const std::string& extension, const std::string& name) {
    vmsim::Subscriber s;
    s.extension = extension;
    s.name = name;
    return (*vm_)->AddSubscriber(s);
  }

  CORBA::Boolean InitializeDriver(const std::vector<std::string>& listener = {}) {
    std::vector<std::string> lines = {
        "[_Root_]", "DSMID=VM1", "Name=VM1", "ConnectorSection=_connection_", "ListenerSection=_listener_",
        "Type1=solvaneSubscriber", "[_Protocol_]", "Driver=prunel", "[_Subscriptions_]", "user=*",
        "[_connection_]", "Server=127.0.0.1", "login=sysadm", "password=secret", "[_listener_]", "Server=127.0.0.1",
        "login=listener", "password=secret", "PollTimeout=100", "LatencyTimeout=100"};
    lines.insert(lines.end(), listener.begin(), listener.end());
    lines.insert(lines.end(), {"[solvaneSubscriber]", "NativeName=subscriber", "Key=solvyExtension"});
    return Initialize(lines);
  }

  // Initialises, attaches the router and runs, the listener listening.
  void Start(const std::vector<std::string>& listener = {}) {
    ASSERT_TRUE(InitializeDriver(listener));
    ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
    ASSERT_TRUE(dsm_->Run());
    ASSERT_TRUE(WaitFor([&] { return (*vm_)->Command("registrations") == "1"; })) << Log();
  }

  Nim::UpdateResult Update(const std::vector<std::string>& values, std::string* text = nullptr,
                           Nim::MsgType* type = nullptr) {
    Nim::ChangeDescriptor cd;
    cd.transID = 11;
    cd.trans_context = CORBA::string_dup("");
    cd.source_name = CORBA::string_dup("LDAP1");
    cd.valStrings = SeqStrOf(values);
    Nim::UpdateMsg_var msg;
    const Nim::UpdateResult result = callback_->Update(cd, msg.out());
    if (text != nullptr) *text = static_cast<const char*>(msg->msgText);
    if (type != nullptr) *type = msg->m_msgType;
    return result;
  }
  // The reason of the DSMFailure the update raised; empty when it raised
  // none.
  std::string FailureOf(const std::vector<std::string>& values) {
    try {
      Update(values);
    } catch (const Nim::DSMFailure& failure) {
      return static_cast<const char*>(failure.reason);
    }
    return std::string();
  }

  // The notifications from the index on.
  std::vector<Change> Changes(size_t from = 0) {
    std::vector<Change> changes;
    const auto calls = router_servant_->Notifies();
    for (size_t n = from; n < calls.size(); ++n) {
      const auto& call = calls[n];
      Change change;
      for (CORBA::ULong i = 0; i < call.cd.valStrings.length(); ++i) change.lines.emplace_back(call.cd.valStrings[i]);
      change.context = CContext(static_cast<const char*>(call.cd.trans_context), kContextSeparator);
      changes.push_back(change);
    }
    return changes;
  }

  int Requests(uint32_t procedure) {
    const auto all = (*vm_)->Requests();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const vmsim::Request& r) { return r.procedure == procedure; }));
  }

  // Whether a journal line holding both texts appears.
  bool Journaled(const std::string& text, const std::string& also) {
    return WaitFor([&] {
      const auto journal = (*vm_)->Journal();
      return std::any_of(journal.begin(), journal.end(), [&](const std::string& l) {
        return l.find(text) != std::string::npos && l.find(also) != std::string::npos;
      });
    });
  }

  std::string Log() {
    std::string all;
    for (const auto& [level, line] : log_.Lines()) all += std::to_string(level) + ": " + line + "\n";
    return all;
  }

  // The listener's event socket binds a port no other test's stand-in
  // sends to.
  nim::test::PrivateClientPorts client_ports_;
  nim::test::TempDir folder_;
  ProcessorTimings timings_;
  std::unique_ptr<nim::test::VoicemailServerFixture> vm_;
};

// Every listed subscriber is read and sent as an object to replicate; the
// listing asks for pages of 250 until the server has no more (a short page
// is followed by one more request).
TEST_F(VoicemailHostTest, AFullSynchronisationSendsEverySubscriberThenItsEnd) {
  struct Case {
    int subscribers;
    int list_requests;
  };
  int round = 0;
  for (const Case c : {Case{250, 2}, Case{0, 1}, Case{600, 4}}) {
    SCOPED_TRACE(c.subscribers);
    if (c.subscribers != 250) {
      UseRealProcessor(timings_);
      vm_.reset();
      vm_ = std::make_unique<nim::test::VoicemailServerFixture>(vmsim::Profile::kG44);
    }
    std::set<std::string> ids;
    for (int i = 0; i < c.subscribers; ++i) ids.insert(std::to_string(Seed(std::to_string(30000 + i), "S" + std::to_string(i))));
    ASSERT_TRUE(InitializeDriver());
    ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
    ASSERT_TRUE(dsm_->Sync(SeqStrOf({"solvaneSubscriber"}), true));
    const size_t base = router_servant_->Notifies().size();
    const size_t expected = static_cast<size_t>(c.subscribers) + 1;
    ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, base + expected, 60s))
        << router_servant_->Notifies().size() << " calls\n" << Log();
    const int done = ++round;
    EXPECT_TRUE(WaitFor([&] { return log_.Count("DSM Synchronization is complete.") >= done; })) << Log();
    const std::vector<Change> changes = Changes(base);
    ASSERT_EQ(changes.size(), expected);
    std::set<std::string> sent;
    for (size_t i = 0; i + 1 < changes.size(); ++i) {
      EXPECT_EQ(changes[i].context.Get("_OpType"), "Sync");
      EXPECT_TRUE(changes[i].Has("solvaneSubscriber.Replicate=true")) << changes[i].Text();
      for (const auto& line : changes[i].lines) {
        if (line.rfind("solvaneSubscriber.solvySubscriberid=", 0) == 0) sent.insert(line.substr(36));
      }
    }
    EXPECT_EQ(sent, ids);
    EXPECT_EQ(changes.back().context.Get("_OpType"), "EndOfSync");
    EXPECT_EQ(Requests(94), c.list_requests);
    EXPECT_EQ(Requests(89), c.subscribers) << "one read per subscriber";
  }
}

// A server that answers its first page whatever the start: the listing
// stops at the first page asked for again, and the synchronisation fails
// (no end item, nothing listed) instead of listing for ever.
TEST_F(VoicemailHostTest, AListingThatRepeatsItsPageFailsTheSynchronisation) {
  for (int i = 0; i < 300; ++i) Seed(std::to_string(30000 + i), "S" + std::to_string(i));
  (*vm_)->Command("listing repeat");
  ASSERT_TRUE(InitializeDriver());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  const size_t base = router_servant_->Notifies().size();
  dsm_->Sync(SeqStrOf({"solvaneSubscriber"}), true);
  EXPECT_TRUE(WaitFor([&] { return log_.Count("Protocol Exception on Sync request: The listing of solvaneSubscriber failed: The subscriber listing does not advance") >= 1; }))
      << Log();
  EXPECT_EQ(Requests(94), 2);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Requests(94), 2) << "the listing has ended";
  EXPECT_TRUE(Changes(base).empty());
}

// The host asks for a new subscriber before adding it: an extension the
// server does not know is not found, and the add creates it.
TEST_F(VoicemailHostTest, AnAddOfAnUnknownExtensionPassesThePreQueryAndCreatesIt) {
  Seed("4711", "Bob");
  ASSERT_TRUE(InitializeDriver());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  std::string text;
  EXPECT_EQ(Update({"solvaneSubscriber.opType=ADD", "solvaneSubscriber.solvyExtension=4720",
                    "solvaneSubscriber.solvyName=Grace Hopper"},
                   &text),
            Nim::success)
      << text << "\n" << Log();
  bool found = false;
  for (const auto& s : (*vm_)->Subscribers()) found |= s.extension == "4720" && s.name == "Grace Hopper";
  EXPECT_TRUE(found);
  EXPECT_GE(Requests(33), 1) << "looked up by number first";
}

// One person, one mailbox: two people whose mailboxes another client of the
// server renumbered are still named by their former numbers in the changes
// that follow: an add (the directory's synchronisation after a restart), a
// synchronisation's write and a plain change, each of which the host's
// look-up finds nothing for at that number and makes an add. None makes a
// second mailbox: each keeps his one where it was moved.
TEST_F(VoicemailHostTest, ChangesNamingAMovedMailboxsFormerNumberMakeNoSecondMailbox) {
  Seed("7301", "Sy One");
  Seed("7302", "Sy Two");
  ASSERT_EQ((*vm_)->Command("subscriber renumber 7301 7305"), "ok");
  ASSERT_EQ((*vm_)->Command("subscriber renumber 7302 7306"), "ok");
  ASSERT_TRUE(InitializeDriver());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  for (const char* op : {"ADD", "SYNCH", "MODIFY"}) {
    for (const auto& [name, number] : {std::pair<std::string, std::string>{"Sy One", "7301"}, {"Sy Two", "7302"}}) {
      std::string text;
      EXPECT_EQ(Update({std::string("solvaneSubscriber.opType=") + op, "solvaneSubscriber.solvyExtension=" + number,
                        "solvaneSubscriber.solvyName=" + name},
                       &text),
                Nim::failure)
          << op << " " << name << ": " << text << "\n" << Log();
    }
  }
  std::map<std::string, std::string> held;
  for (const auto& s : (*vm_)->Subscribers()) held[s.name] += (held[s.name].empty() ? "" : ",") + s.extension;
  EXPECT_EQ(held, (std::map<std::string, std::string>{{"Sy One", "7305"}, {"Sy Two", "7306"}}));
}

TEST_F(VoicemailHostTest, ChangesOfOtherClientsReachTheRouterAsReadBack) {
  const int32_t bob = Seed("4711", "Bob");
  Start();
  (*vm_)->Command("subscriber change 4711 Robert");
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 10s)) << Log();
  std::this_thread::sleep_for(500ms);
  std::vector<Change> changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].Has("solvaneSubscriber.opType=MODIFY")) << changes[0].Text();
  EXPECT_TRUE(changes[0].Has("solvaneSubscriber.solvyName=Robert")) << changes[0].Text();
  EXPECT_TRUE(changes[0].Has("solvaneSubscriber.solvyExtension=4711"));
  EXPECT_TRUE(changes[0].Has("solvaneSubscriber.solvySubscriberid=" + std::to_string(bob)));

  // The driver's own change comes back tagged and is dropped.
  std::string text;
  ASSERT_EQ(Update({"solvaneSubscriber.opType=MODIFY", "solvaneSubscriber.solvyExtension=4711",
                    "solvaneSubscriber.solvyMiscellaneous=desk 9"},
                   &text),
            Nim::modified)
      << text;
  EXPECT_TRUE(Journaled("event mailbox-admin ext=4711", "tag=\"NimbrelPrunel01\""));
  // Several polls later nothing came.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(router_servant_->Notifies().size(), 1u);

  // A class of service changed is only logged.
  (*vm_)->Command("cos 3");
  EXPECT_TRUE(Journaled("event cos-admin cos=3", ""));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(router_servant_->Notifies().size(), 1u);
}

// The server closes the driver's connection on the read-back of a change:
// the read fails on the transport, the driver connects anew (not a login
// on the lost connection) and the change reaches the router read back.
TEST_F(VoicemailHostTest, AReadBackThatLosesTheConnectionIsReadAgainOnANewOne) {
  Seed("4711", "Bob");
  Start();
  const size_t connections = (*vm_)->ConnectionPeerPorts().size();
  (*vm_)->Command("drop 89 1");
  (*vm_)->Command("subscriber change 4711 Robert");
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 10s)) << Log();
  const std::vector<Change> changes = Changes();
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].Has("solvaneSubscriber.solvyName=Robert")) << changes[0].Text();
  EXPECT_EQ((*vm_)->ConnectionPeerPorts().size(), connections + 1) << "one new connection";
}

// The events of one mailbox that arrive together make one notification,
// except that a removal is never swallowed and a new mailbox removed again
// is processed as both (the new one is then no longer there to read: its
// removal follows, so nothing is lost and no synchronisation follows).
TEST_F(VoicemailHostTest, EventsOfOneBurstAreMerged) {
  Seed("4711", "Bob");
  const int32_t eve = Seed("4712", "Eve");
  // A long poll pause: the two commands land between two polls.
  Start({"PollTimeout=1500"});
  struct Burst {
    std::vector<Change> changes;
    int reads;
  };
  // The notifications from `base` on, a synchronisation's items left out.
  auto notifications = [&](size_t base) {
    std::vector<Change> changes;
    for (const Change& change : Changes(base)) {
      const std::string op = change.context.Get("_OpType");
      if (op != "Sync" && op != "EndOfSync" && op != "AbortSync") changes.push_back(change);
    }
    return changes;
  };
  auto burst = [&](const std::vector<std::string>& commands) {
    const size_t base = router_servant_->Notifies().size();
    const int reads = Requests(89);
    for (const auto& command : commands) EXPECT_EQ((*vm_)->Command(command), "ok") << command;
    EXPECT_TRUE(WaitFor([&] { return !notifications(base).empty(); }, 15s)) << Log();
    std::this_thread::sleep_for(2s);
    return Burst{notifications(base), Requests(89) - reads};
  };
  Burst b = burst({"subscriber change 4711 Rob", "subscriber change 4711 Robert"});
  ASSERT_EQ(b.changes.size(), 1u);
  EXPECT_TRUE(b.changes[0].Has("solvaneSubscriber.opType=MODIFY"));
  EXPECT_TRUE(b.changes[0].Has("solvaneSubscriber.solvyName=Robert"));
  EXPECT_EQ(b.reads, 1);

  // The new mailbox is read once (it is gone), then the removal goes out
  // once a read has confirmed it; nothing is taken as lost, and the host
  // does not synchronise the subscribers.
  const size_t synchronised = router_servant_->Notifies().size();
  b = burst({"subscriber add 4800 Newcomer", "subscriber delete 4800"});
  ASSERT_EQ(b.changes.size(), 1u);
  EXPECT_TRUE(b.changes[0].Has("solvaneSubscriber.opType=DELETED")) << b.changes[0].Text();
  EXPECT_TRUE(b.changes[0].Has("solvaneSubscriber.solvyExtension=4800"));
  EXPECT_EQ(b.reads, 2);
  const std::vector<Change> since = Changes(synchronised);
  EXPECT_TRUE(std::none_of(since.begin(), since.end(),
                           [](const Change& c) { return !c.context.Get("_OpType").empty(); }))
      << Log();
  EXPECT_EQ(Log().find("taken as lost"), std::string::npos) << Log();
  EXPECT_EQ(State(), Nim::running);

  b = burst({"subscriber change 4712 Evelyn", "subscriber delete 4712"});
  ASSERT_EQ(b.changes.size(), 1u);
  EXPECT_TRUE(b.changes[0].Has("solvaneSubscriber.opType=DELETED")) << b.changes[0].Text();
  EXPECT_TRUE(b.changes[0].Has("solvaneSubscriber.solvySubscriberid=" + std::to_string(eve)));
  EXPECT_EQ(b.reads, 1) << "the change is not read, the removal is confirmed";
}

// A burst of the driver's own changes is not followed by the latency
// pause: a removal by another client right after it arrives at once.
TEST_F(VoicemailHostTest, OwnChangesCauseNoLatencyPause) {
  Seed("4711", "Bob");
  Seed("4712", "Eve");
  Start({"LatencyTimeout=60000"});
  std::string text;
  ASSERT_EQ(Update({"solvaneSubscriber.opType=MODIFY", "solvaneSubscriber.solvyExtension=4711",
                    "solvaneSubscriber.solvyMiscellaneous=own"},
                   &text),
            Nim::modified)
      << text;
  EXPECT_TRUE(Journaled("event mailbox-admin ext=4711", "tag=\"NimbrelPrunel01\""));
  // The listener polls every 100 ms: it has taken the event by now.
  std::this_thread::sleep_for(500ms);
  (*vm_)->Command("subscriber delete 4712");
  ASSERT_TRUE(router_servant_->WaitForCalls(Op::kNotify, 1, 20s)) << Log();
  EXPECT_TRUE(Changes()[0].Has("solvaneSubscriber.opType=DELETED"));
}

// Changes the listener's event socket dropped (more came while it paused
// than its receive buffer holds) are told with their count, the host marks
// the subscribers out of step and starts a full synchronisation of them
// itself, with no operator's request, which brings the mailbox whose event
// was lost in the flood; the DSM runs on afterwards. Its first listing is
// cut short by a page answered empty: it is tried again after a pause, and
// said so.
TEST_F(VoicemailHostTest, EventsTheListenerLostAreBroughtByTheHostsOwnFullSynchronisation) {
  Seed("4711", "Bob");
  Start();
  ASSERT_EQ((*vm_)->Command("listing-short 0"), "ok");
  const std::string listener = (*vm_)->Command("listeners");
  const size_t colon = listener.rfind(':');
  ASSERT_NE(colon, std::string::npos) << listener;
  const int port = std::stoi(listener.substr(colon + 1));
  // The listener's socket lives in this process: it is given the least
  // receive buffer the system grants, a few datagrams.
  const int listening_socket = nim::test::OwnUdpSocketOnPort(port);
  ASSERT_GE(listening_socket, 0) << listener;
  const int granted = nim::test::ReceiveBufferOf(listening_socket);
  ASSERT_GT(granted, 0);
  ASSERT_TRUE(nim::test::AskReceiveBuffer(listening_socket, 1));

  // Class-of-service events, only logged, from the server's host: far
  // more than the buffer holds arrive within one poll pause.
  int error = 0;
  const int sender = net::NewUdpSocket(&error);
  ASSERT_GE(sender, 0);
  uint8_t datagram[44] = {2};
  datagram[4] = 2;
  const uint32_t to = net::ParseDottedAddress(listener.substr(0, colon).c_str());
  for (int i = 0; i < 200; ++i) {
    datagram[27] = static_cast<uint8_t>(i);
    ASSERT_EQ(net::SendDatagram(sender, to, port, datagram, sizeof datagram, &error), 44) << i;
  }
  net::CloseDescriptor(sender);
  const size_t base = router_servant_->Notifies().size();
  ASSERT_EQ((*vm_)->Command("subscriber add 4800 Newcomer"), "ok");

  // The listener may read the flood in more than one go, each with its own
  // count of drops; each tells the loss with the same beginning.
  const std::string out_of_sync = "OUT OF SYNC: the device no longer reports its changes of solvaneSubscriber since";
  ASSERT_TRUE(WaitFor([&] { return log_.Count(out_of_sync) >= 1; })) << Log();
  // The buffer as the library had it (the system reports twice what it
  // was asked for), so that single events are held again.
  ASSERT_TRUE(nim::test::AskReceiveBuffer(listening_socket, granted / 2));

  ASSERT_TRUE(log_.WaitFor("Changes of solvaneSubscriber the device reported were lost: the host starts a full "
                           "synchronisation of them.", 30s))
      << Log();
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<Change> changes = Changes(base);
    return std::any_of(changes.begin(), changes.end(),
                       [](const Change& c) { return c.context.Get("_OpType") == "EndOfSync"; });
  }, 30s))
      << Log();
  std::set<std::string> synchronised;
  for (const Change& change : Changes(base)) {
    if (change.context.Get("_OpType") != "Sync") continue;
    for (const auto& line : change.lines) {
      if (line.rfind("solvaneSubscriber.solvyExtension=", 0) == 0) synchronised.insert(line.substr(33));
    }
  }
  EXPECT_EQ(synchronised, (std::set<std::string>{"4711", "4800"}));
  EXPECT_TRUE(log_.Contains("The host's full synchronisation of the types whose changes were lost did not start; "
                            "it is tried again in 5 s (try 1 of 3)."))
      << Log();
  EXPECT_TRUE(WaitFor([&] { return State() == Nim::running; })) << Log();

  // The listener goes on hearing changes, and the loss is not told again.
  const int told = log_.Count("OUT OF SYNC:");
  EXPECT_EQ(log_.Count(out_of_sync), told) << Log();
  const size_t later = router_servant_->Notifies().size();
  ASSERT_EQ((*vm_)->Command("subscriber change 4711 Robert"), "ok");
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<Change> changes = Changes(later);
    return std::any_of(changes.begin(), changes.end(),
                       [](const Change& c) { return c.Has("solvaneSubscriber.solvyName=Robert"); });
  }))
      << Log();
  EXPECT_EQ(log_.Count("OUT OF SYNC:"), told) << Log();
}

// A change whose subscriber cannot be read is tried four times in all,
// then reported with its key, and the agent reported opened. Given up, it
// is a lost change: the host marks the subscribers out of step and its own
// full synchronisation brings the change.
TEST_F(VoicemailHostTest, ANotificationThatCannotBeReadIsRetriedThenReported) {
  Seed("4711", "Bob");
  Start();
  const int opened = log_.Count("Agent Connection opened");
  (*vm_)->Command("answer 89 3 -1 4");  // the subscriber cannot be read ("access denied")
  (*vm_)->Command("subscriber change 4711 Robert");
  EXPECT_TRUE(WaitFor([&] { return log_.Count("Agent Connection opened") > opened; }, 20s)) << Log();
  EXPECT_EQ(log_.Count("OUT OF SYNC: the device no longer reports its changes of solvaneSubscriber since"), 1)
      << Log();
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<Change> changes = Changes();
    return std::any_of(changes.begin(), changes.end(), [](const Change& c) {
      return c.context.Get("_OpType") == "Sync" && c.Has("solvaneSubscriber.solvyName=Robert");
    });
  }, 30s))
      << Log();
  // No notification of the change itself: only the synchronisation's.
  for (const Change& change : Changes()) {
    const std::string op = change.context.Get("_OpType");
    EXPECT_TRUE(op == "Sync" || op == "EndOfSync") << op << "\n" << change.Text();
  }
  EXPECT_TRUE(WaitFor([&] { return State() == Nim::running; })) << Log();
}

// A mailbox the server refuses with "no login active" on every request: each
// offer renews the session and is refused again on it, a lost session that
// only this change meets, and is answered with DSMFailure (kept and offered
// again) until the server took another change after it failed; then the
// host's one rule answers it as a change to set aside, named at error level
// with its transaction id and mailbox. A server that drops its
// connections and refuses logins for a while makes every offer a lost
// device: nothing more is set aside, and the change goes through once
// logins are taken.
TEST_F(VoicemailHostTest, AMailboxTheServerAlwaysRefusesIsSetAsideAndRefusedLoginsSetNothingAside) {
  timings_.set_aside_after = std::chrono::milliseconds(0);
  UseRealProcessor(timings_);
  Seed("4711", "Bob");
  ASSERT_TRUE(InitializeDriver());
  ASSERT_TRUE(dsm_->AttachRouter(router_.in()));
  ASSERT_EQ((*vm_)->Command("answer-mailbox 4720 30"), "ok");
  const std::vector<std::string> refused = {"solvaneSubscriber.opType=ADD", "solvaneSubscriber.solvyExtension=4720",
                                            "solvaneSubscriber.solvyName=Grace Hopper"};
  for (int offer = 0; offer < 2; ++offer) {
    EXPECT_THAT(FailureOf(refused), ::testing::HasSubstr("Protocol Exception (0): No login active")) << offer << Log();
  }
  std::string text;
  Nim::MsgType type = Nim::infoOnly;
  EXPECT_EQ(Update({"solvaneSubscriber.opType=ADD", "solvaneSubscriber.solvyExtension=4721",
                    "solvaneSubscriber.solvyName=Alan Turing"},
                   &text),
            Nim::success)
      << text << "\n" << Log();
  ASSERT_EQ(Update(refused, &text, &type), Nim::failure) << Log();
  EXPECT_EQ(type, Nim::unfixedError);
  EXPECT_THAT(text, ::testing::HasSubstr("Set aside: change 11 of solvaneSubscriber solvyExtension=4720 cannot be applied"));
  EXPECT_EQ(log_.LevelOf("Set aside: change 11 of solvaneSubscriber solvyExtension=4720 cannot be applied"), 3) << Log();

  ASSERT_EQ((*vm_)->Command("clear"), "ok");
  ASSERT_EQ((*vm_)->Command("answer 4 3 -1"), "ok");
  ASSERT_EQ((*vm_)->Command("drop"), "ok");
  const std::vector<std::string> modify = {"solvaneSubscriber.opType=MODIFY", "solvaneSubscriber.solvyExtension=4711",
                                           "solvaneSubscriber.solvyMiscellaneous=desk 9"};
  for (int offer = 0; offer < 4; ++offer) {
    // The login is refused (or, right after the drop, cannot connect).
    EXPECT_THAT(FailureOf(modify), ::testing::HasSubstr("T_vomax_admin_login: ")) << offer << Log();
  }
  ASSERT_EQ((*vm_)->Command("clear"), "ok");
  EXPECT_EQ(Update(modify, &text), Nim::modified) << text << "\n" << Log();
  EXPECT_EQ(log_.Count("Set aside:"), 1) << Log();
}

}  // namespace
}  // namespace nim::dsmhost::test
