// Delivery from the publishing DSM to its subscribers across real
// processes: Pastrel, a router stand-in in the test process that hands it
// changes through its DSMCallback, and subscribers in processes of their
// own (delivery_subscriber), written from the adapter interface or on the
// publishing client library. Each subscriber's changes must arrive in the
// order published, once (a change may come twice only after a failure),
// or be named as dropped in Pastrel's log; a subscriber that stops must
// cost only its own delivery.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <omniORB4/Naming.hh>
#include <dsm.hh>
#include <xrz_adapter.hh>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/mount.h>

#include "files/file_descriptor.h"
#include "files/record_log.h"
#include "orb/naming.h"
#include "support/child_process.h"
#include "support/fake_router.h"
#include "support/free_port.h"
#include "support/naming_service.h"
#include "support/pastrel_process.h"
#include "support/recording_adapter_cb.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace {

using nim::test::ChildProcess;
using nim::test::NamingService;
using nim::test::UserChange;
using nim::test::WaitForName;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono;

long long MonotonicMs() {
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// What one subscriber received: the numbers in order and when each came.
struct Received {
  std::vector<int> numbers;
  std::vector<long long> at_ms;
};

std::map<std::string, Received> ReceivedBy(const std::string& output) {
  std::map<std::string, Received> received;
  std::istringstream lines(output);
  std::string line;
  static const std::regex change("^(\\S+) ([0-9]+) ([0-9]+)$");
  std::smatch match;
  while (std::getline(lines, line)) {
    if (!std::regex_match(line, match, change)) continue;
    Received& r = received[match[1]];
    r.numbers.push_back(std::stoi(match[2]));
    r.at_ms.push_back(std::stoll(match[3]));
  }
  return received;
}

// The changes Pastrel's log names as dropped for the subscriber.
long DroppedFor(const std::string& log, const std::string& name) {
  static const std::regex dropped("Dropped ([0-9]+) changes? for subscriber (\\S+):");
  long total = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), dropped); it != std::sregex_iterator(); ++it) {
    if ((*it)[2] == name) total += std::stol((*it)[1]);
  }
  return total;
}

// Inversions (a change after a later one) and repeats in a sequence.
struct OrderCheck {
  int inversions = 0;
  int repeats = 0;
};
OrderCheck CheckOrder(const std::vector<int>& numbers) {
  OrderCheck check;
  for (size_t i = 1; i < numbers.size(); ++i) {
    if (numbers[i] < numbers[i - 1]) ++check.inversions;
    if (numbers[i] == numbers[i - 1]) ++check.repeats;
  }
  return check;
}

// How many times `text` holds `part`.
size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// Pastrel attached to a router stand-in of the test process, its waits
// shortened through the environment where a test says so.
class RunningPastrel {
 public:
  // Pastrel keeps what outlives it in `data` (a folder of its own when
  // empty).
  explicit RunningPastrel(std::vector<std::string> env, const std::string& queue_limit = "",
                          const std::string& data = "")
      : pastrel_({PASTREL_PROGRAM, "-ORBInitRef", names_.InitRef(), "-ORBendPoint", "giop:tcp:127.0.0.1:"},
                 WithData(std::move(env), data.empty() ? own_data_.path() : data)),
        dsm_(WaitForName<Nim::DSM>(names_, "Pastrel", pastrel_)),
        adapter_(WaitForName<xrz::XRZAdapter>(names_, "XRZAdapter", pastrel_)),
        router_(new nim::test::FakeRouter) {
    PortableServer::ObjectId_var id = nim::test::RootPoa()->activate_object(router_.in());
    CORBA::Object_var obj = nim::test::RootPoa()->id_to_reference(id.in());
    Nim::Router_var router = Nim::Router::_narrow(obj.in());
    Nim::DataStoreInfo info;
    info.DSID = "PUB";
    info.ConfigData.length(queue_limit.empty() ? 1 : 2);
    info.ConfigData[0] = "[_Root_]";
    if (!queue_limit.empty()) info.ConfigData[1] = ("queueLimit=" + queue_limit).c_str();
    EXPECT_TRUE(dsm_->Initialize(info));
    EXPECT_TRUE(dsm_->AttachRouter(router.in()));
    callback_ = Nim::DSMCallback::_duplicate(router_->Attaches().back().callback.in());
    CORBA::String_var ior = nim::test::TestOrb()->object_to_string(adapter_.in());
    adapter_ior_ = ior.in();
  }
  ~RunningPastrel() {
    PortableServer::ObjectId_var id = nim::test::RootPoa()->servant_to_id(router_.in());
    nim::test::RootPoa()->deactivate_object(id.in());
  }

  void Update(int n, size_t padding = 0) {
    Nim::UpdateMsg_var msg;
    EXPECT_EQ(callback_->Update(UserChange(n, padding), msg.out()), Nim::success) << "change " << n;
  }

  // A process of subscribers written from the adapter interface.
  std::unique_ptr<ChildProcess> Servants(const std::string& name, std::vector<std::string> options,
                                         std::vector<std::string> orb_options = {}) {
    std::vector<std::string> argv{DELIVERY_SUBSCRIBER};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--ior", adapter_ior_, name});
    argv.insert(argv.end(), orb_options.begin(), orb_options.end());
    auto process = std::make_unique<ChildProcess>(argv);
    process->WaitForOutput("ready", seconds(30));
    return process;
  }

  // The same, started without waiting for it to be ready.
  std::unique_ptr<ChildProcess> StartServants(const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> argv{DELIVERY_SUBSCRIBER};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--ior", adapter_ior_, name});
    return std::make_unique<ChildProcess>(argv);
  }

  // An application on the publishing client library.
  std::unique_ptr<ChildProcess> Application(const std::string& name, std::vector<std::string> options) {
    std::vector<std::string> argv{DELIVERY_SUBSCRIBER};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"--halvik", "127.0.0.1", name});
    auto process =
        std::make_unique<ChildProcess>(argv, std::vector<std::string>{"NIMBREL_NAMING_PORT=" + std::to_string(names_.port())});
    process->WaitForOutput("ready", seconds(30));
    return process;
  }

  // Ends Pastrel through Exit; the time Exit took to answer (and in
  // *ended, if given, the time until the process had ended).
  steady_clock::duration Exit(steady_clock::duration* ended = nullptr) {
    const auto start = steady_clock::now();
    EXPECT_TRUE(dsm_->Exit());
    const auto took = steady_clock::now() - start;
    EXPECT_EQ(pastrel_.Wait(seconds(60)), 0) << pastrel_.Output();
    if (ended != nullptr) *ended = steady_clock::now() - start;
    std::cout << "Exit answered after " << duration_cast<milliseconds>(took).count() << " ms, Pastrel ended after "
              << duration_cast<milliseconds>(steady_clock::now() - start).count() << " ms" << std::endl;
    return took;
  }

  static std::vector<std::string> WithData(std::vector<std::string> env, const std::string& folder) {
    env.push_back("NIMBREL_PASTREL_DATA=" + folder);
    return env;
  }

  nim::test::TempDir own_data_{"pastrel"};
  NamingService names_;
  ChildProcess pastrel_;
  Nim::DSM_var dsm_;
  xrz::XRZAdapter_var adapter_;
  PortableServer::Servant_var<nim::test::FakeRouter> router_;
  Nim::DSMCallback_var callback_;
  std::string adapter_ior_;
};

void WaitForReceived(ChildProcess& process, const std::string& name, size_t count, milliseconds timeout) {
  process.WaitUntil([&] { return ReceivedBy(process.Output())[name].numbers.size() >= count; }, timeout,
                    std::to_string(count) + " changes at " + name);
}

// Publishes `changes` changes at 10 a second and waits for them at the
// subscriber "live" of `live`: what it received, and its worst delay from
// publishing to its callback.
Received LiveFlow(RunningPastrel& running, ChildProcess& live, int changes, long long* worst) {
  std::vector<long long> published;
  for (int i = 1; i <= changes; ++i) {
    published.push_back(MonotonicMs());
    running.Update(i);
    std::this_thread::sleep_for(milliseconds(100));
  }
  WaitForReceived(live, "live", static_cast<size_t>(changes), seconds(60));
  const Received received = ReceivedBy(live.Output())["live"];
  *worst = 0;
  for (size_t i = 0; i < received.numbers.size(); ++i) {
    *worst = std::max(*worst, received.at_ms[i] - published[static_cast<size_t>(received.numbers[i] - 1)]);
  }
  return received;
}

// Redelivery waits shortened; the send and answer bounds as shipped.
const std::vector<std::string> kQuickRedelivery{"NIMBREL_PASTREL_TIMINGS=before_pass=300,after_change=5,retry_first=300"};

class PublishDeliveryTest : public ::testing::Test {
 protected:
  void SetUp() override { nim::test::TestOrb({"-ORBendPoint", "giop:tcp:127.0.0.1:"}); }
};

// A subscriber killed part way through 100 changes and started again:
// every change arrives, in order (the one under way when it died perhaps
// twice), or Pastrel's log names it as dropped (with the shipped bound of
// the pending list); with a bound that holds them all, none is dropped.
TEST_F(PublishDeliveryTest, ASubscriberKilledAndStartedAgainGetsEveryChangeOrItsDropsAreCounted) {
  struct Case {
    std::string queue_limit;
    bool drops_possible;
  };
  for (const Case& c : {Case{"", true}, Case{"1000", false}}) {
    SCOPED_TRACE("queueLimit " + (c.queue_limit.empty() ? std::string("as shipped") : c.queue_limit));
    RunningPastrel running(kQuickRedelivery, c.queue_limit);
    auto first = running.Servants("k", {"--delay", "30"});
    for (int i = 1; i <= 100; ++i) running.Update(i);
    WaitForReceived(*first, "k", 21, seconds(30));
    first->Signal(SIGKILL);
    first->Wait(seconds(10));
    const std::vector<int> before = ReceivedBy(first->Output())["k"].numbers;
    auto second = running.Servants("k", {});

    std::vector<int> after;
    long dropped = 0;
    second->WaitUntil(
        [&] {
          after = ReceivedBy(second->Output())["k"].numbers;
          dropped = DroppedFor(running.pastrel_.Output(), "k");
          std::vector<int> all = before;
          all.insert(all.end(), after.begin(), after.end());
          std::sort(all.begin(), all.end());
          all.erase(std::unique(all.begin(), all.end()), all.end());
          return static_cast<long>(all.size()) + dropped >= 100;
        },
        seconds(60), "every change received or named as dropped");
    std::vector<int> all = before;
    all.insert(all.end(), after.begin(), after.end());
    const OrderCheck order = CheckOrder(all);
    EXPECT_EQ(order.inversions, 0) << ::testing::PrintToString(all);
    EXPECT_LE(order.repeats, 1) << ::testing::PrintToString(all);
    std::vector<int> unique = all;
    unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
    EXPECT_EQ(static_cast<long>(unique.size()) + dropped, 100) << running.pastrel_.Output();
    if (!c.drops_possible) {
      EXPECT_EQ(dropped, 0);
    }
    // What was received is a run from the first change: only the newest
    // are dropped, and no gap opens.
    for (size_t i = 0; i < unique.size(); ++i) ASSERT_EQ(unique[i], static_cast<int>(i) + 1);
    running.Exit();
  }
}

// A change sent into the connection of a subscriber that has just died,
// and one more after a pause: both reach the subscriber's next process.
TEST_F(PublishDeliveryTest, ChangesSentToADeadSubscriberReachItsNextProcess) {
  RunningPastrel running(kQuickRedelivery);
  auto first = running.Servants("d", {});
  running.Update(1);
  WaitForReceived(*first, "d", 1, seconds(10));
  first->Signal(SIGKILL);
  first->Wait(seconds(10));
  std::this_thread::sleep_for(milliseconds(400));
  running.Update(2);
  std::this_thread::sleep_for(milliseconds(1500));
  running.Update(3);
  auto second = running.Servants("d", {});
  WaitForReceived(*second, "d", 2, seconds(30));
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(ReceivedBy(second->Output())["d"].numbers, (std::vector<int>{2, 3}));
  EXPECT_EQ(DroppedFor(running.pastrel_.Output(), "d"), 0);
  running.Exit();
}

// 24 subscribers served by one process, with the ORB's two ways of
// serving connections, each a burst of 1,000 changes: every one of them
// gets 1 .. 1000, once each, in order.
TEST_F(PublishDeliveryTest, ManySubscribersOfOneProcessGetEveryChangeOnceInOrder) {
  struct Case {
    const char* what;
    std::vector<std::string> orb_options;
  };
  const Case cases[] = {
      {"one thread per connection", {}},
      {"several threads per connection",
       {"-ORBthreadPerConnectionPolicy", "0", "-ORBthreadPoolWatchConnection", "0"}},
  };
  constexpr int kSubscribers = 24;
  constexpr int kChanges = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunningPastrel running({});
    auto process = running.Servants("m", {"--count", std::to_string(kSubscribers), "--delay", "1"}, c.orb_options);
    for (int i = 1; i <= kChanges; ++i) running.Update(i);
    std::vector<int> expected(kChanges);
    for (int i = 0; i < kChanges; ++i) expected[i] = i + 1;
    // One line a change, and the lines of registration before them.
    process->WaitUntil(
        [&] {
          const std::string output = process->Output();
          return std::count(output.begin(), output.end(), '\n') >= kSubscribers * (kChanges + 1) + 1;
        },
        seconds(120), "the burst at every subscriber");
    std::this_thread::sleep_for(milliseconds(200));
    const auto received = ReceivedBy(process->Output());
    for (int s = 0; s < kSubscribers; ++s) {
      const std::vector<int>& numbers = received.at("m" + std::to_string(s)).numbers;
      const OrderCheck order = CheckOrder(numbers);
      EXPECT_EQ(order.inversions, 0) << "m" << s;
      EXPECT_EQ(order.repeats, 0) << "m" << s;
      EXPECT_EQ(numbers, expected) << "m" << s;
    }
    running.Exit();
  }
}

// An application on the client library whose callback is slow and pauses
// longer than Pastrel's send bound (here 1 s, as shipped 3 s) every 150th
// change: every change arrives once, in order, and nothing is dropped.
TEST_F(PublishDeliveryTest, AnApplicationThatPausesLongerThanTheSendBoundGetsEveryChangeOnceInOrder) {
  RunningPastrel running({"NIMBREL_PASTREL_TIMINGS=send_bound=1000"});
  auto application = running.Application("h", {"--delay", "5", "--pause-every", "150", "--pause", "1500"});
  constexpr int kChanges = 450;
  for (int i = 1; i <= kChanges; ++i) running.Update(i, 20 * 1024);
  WaitForReceived(*application, "h", kChanges, seconds(60));
  std::this_thread::sleep_for(milliseconds(300));
  std::vector<int> expected(kChanges);
  for (int i = 0; i < kChanges; ++i) expected[i] = i + 1;
  EXPECT_EQ(ReceivedBy(application->Output())["h"].numbers, expected);
  EXPECT_THAT(running.pastrel_.Output(), Not(HasSubstr("Dropped")));
  EXPECT_THAT(running.pastrel_.Output(), Not(HasSubstr("failed")));
  running.Exit();
  EXPECT_EQ(application->Wait(seconds(20)), 0) << application->Output();
}

// 40 registrations of a process that accepts connections and never reads,
// beside a live subscriber that gets 30 changes at 10 a second: the live
// one gets each within a second or two.
TEST_F(PublishDeliveryTest, SilentRegistrationsDoNotDelayALiveSubscriber) {
  RunningPastrel running({"NIMBREL_PASTREL_TIMINGS=answer_bound=3000"});
  nim::test::DeafEndpoint deaf;
  xrz::AdapterCB_var deaf_ref = deaf.Reference();
  XRZData types;
  types.length(1);
  types[0] = "User";
  for (int i = 0; i < 40; ++i) running.adapter_->RegisterCallback(deaf_ref.in(), types, ("s" + std::to_string(i)).c_str());
  auto live = running.Servants("live", {});
  constexpr int kChanges = 30;
  long long worst = 0;
  const Received received = LiveFlow(running, *live, kChanges, &worst);
  EXPECT_LT(worst, 2000) << "worst delay " << worst << " ms";
  std::vector<int> expected(kChanges);
  for (int i = 0; i < kChanges; ++i) expected[i] = i + 1;
  EXPECT_EQ(received.numbers, expected);
  running.Exit();
}

// After ReleaseCallback returns, at most the change already under way
// arrives.
TEST_F(PublishDeliveryTest, NothingButTheChangeUnderWayArrivesAfterTheReleaseReturns) {
  RunningPastrel running({});
  auto process = running.Servants("r", {"--delay", "20"});
  std::smatch match;
  const std::string output = process->Output();
  ASSERT_TRUE(std::regex_search(output, match, std::regex("registered r ([0-9]+)")));
  const CORBA::Long id = std::stoi(match[1]);
  for (int i = 1; i <= 400; ++i) running.Update(i);
  WaitForReceived(*process, "r", 50, seconds(30));
  running.adapter_->ReleaseCallback(id, false);
  const size_t at_release = ReceivedBy(process->Output())["r"].numbers.size();
  std::this_thread::sleep_for(milliseconds(1000));
  const size_t later = ReceivedBy(process->Output())["r"].numbers.size();
  EXPECT_LE(later, at_release + 1);
  running.Exit();
}

// Exit with ten subscribers whose processes stopped (SIGSTOP) while
// changes were on their way to them: Exit answers within the 15 s the
// device manager allows, and a live subscriber gets no change after its
// disconnect.
TEST_F(PublishDeliveryTest, ExitWithStoppedSubscribersAnswersInTime) {
  RunningPastrel running({});
  std::vector<std::unique_ptr<ChildProcess>> stopped;
  for (int i = 0; i < 10; ++i) stopped.push_back(running.Servants("x" + std::to_string(i), {}));
  auto live = running.Servants("live", {"--delay", "5"});
  for (int i = 1; i <= 3; ++i) running.Update(i);
  WaitForReceived(*live, "live", 3, seconds(10));
  for (size_t i = 0; i < stopped.size(); ++i) WaitForReceived(*stopped[i], "x" + std::to_string(i), 3, seconds(10));
  for (auto& process : stopped) process->Signal(SIGSTOP);
  for (int i = 4; i <= 200; ++i) running.Update(i);
  // A call under way to each stopped process, which has no bound of its
  // own: the exit still ends the process within its own bounds.
  steady_clock::duration ended{};
  const auto took = running.Exit(&ended);
  EXPECT_LT(took, seconds(15)) << duration_cast<milliseconds>(took).count() << " ms";
  EXPECT_LT(ended, seconds(15)) << duration_cast<milliseconds>(ended).count() << " ms";
  live->WaitForOutput("disconnected live", seconds(10));
  const std::string out = live->Output();
  const size_t disconnected = out.find("disconnected live");
  EXPECT_EQ(out.find("live ", disconnected + 1), std::string::npos) << "a change after the disconnect";
  for (auto& process : stopped) process->Signal(SIGCONT);
}

std::vector<int> OneTo(int n) {
  std::vector<int> numbers(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) numbers[static_cast<size_t>(i)] = i + 1;
  return numbers;
}

// A client started again under its name while a change is still under way
// to its old process: that change is older than every change the new
// process is due, and one call is in flight per subscriber, across its
// registrations. Whether the old process is stopped in its callback (and
// then continues, or is killed) or answers while its callback runs long,
// the old registration stops waiting (its delivery thread is not held),
// the new process gets nothing while that call may still run,
// however many answer bounds pass, and the change either ran once at the
// old process or comes first at the new one.
TEST_F(PublishDeliveryTest, AChangeUnderWayAtAReplacedRegistrationRunsOnceBeforeNewerChangesAtTheNewOne) {
  enum class Old { kStoppedThenContinued, kStoppedThenKilled, kLongCallback };
  struct Case {
    const char* what;
    Old old;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"old process stopped in its callback, then continued", Old::kStoppedThenContinued, {"--stop-at", "6"}},
      {"old process stopped in its callback, then killed", Old::kStoppedThenKilled, {"--stop-at", "6"}},
      {"old process answering, its callback 4 s long", Old::kLongCallback, {"--pause-at", "6", "--pause", "4000"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Short answer and send bounds: a stopped old process is found silent
    // many times over while the new one waits.
    RunningPastrel running(
        {"NIMBREL_PASTREL_TIMINGS=before_pass=300,after_change=5,retry_first=300,answer_bound=300,send_bound=300"});
    // Change 5 has been confirmed (6 goes only then) and 6 is under way.
    auto old_process = running.Servants("r", c.options);
    for (int i = 1; i <= 6; ++i) running.Update(i);
    WaitForReceived(*old_process, "r", 6, seconds(10));
    auto new_process = running.Servants("r", {});
    for (int i = 7; i <= 20; ++i) running.Update(i);
    if (c.old == Old::kLongCallback) {
      // The old registration's wait ends as it is replaced, not when its
      // callback returns: no delivery thread is held for it.
      running.pastrel_.WaitForOutput("was replaced or released while its callback ran a change", seconds(10));
    } else {
      // Many answer bounds and redelivery delays: a new registration that
      // did not wait would have had change 6 and more by now.
      std::this_thread::sleep_for(milliseconds(2000));
      EXPECT_TRUE(ReceivedBy(new_process->Output())["r"].numbers.empty()) << running.pastrel_.Output();
      old_process->Signal(c.old == Old::kStoppedThenContinued ? SIGCONT : SIGKILL);
    }
    const bool old_took_it = c.old != Old::kStoppedThenKilled;
    try {
      WaitForReceived(*new_process, "r", old_took_it ? 14 : 15, seconds(40));
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what() << "\nOld process:\n" << old_process->Output() << "\nPastrel:\n"
                    << running.pastrel_.Output();
    }
    // One more change after those under test: once it has arrived nothing
    // older is still on its way.
    running.Update(21);
    WaitForReceived(*new_process, "r", old_took_it ? 15 : 16, seconds(20));
    std::vector<int> expected;
    for (int i = old_took_it ? 7 : 6; i <= 21; ++i) expected.push_back(i);
    const Received at_new = ReceivedBy(new_process->Output())["r"];
    EXPECT_EQ(at_new.numbers, expected) << running.pastrel_.Output();
    if (c.old == Old::kLongCallback) {
      // The first change at the new process started only once the old
      // process's callback of change 6 had returned.
      const Received at_old = ReceivedBy(old_process->Output())["r"];
      ASSERT_EQ(at_old.numbers, OneTo(6));
      ASSERT_FALSE(at_new.at_ms.empty());
      EXPECT_GE(at_new.at_ms[0] - at_old.at_ms[5], 4000);
    }
    EXPECT_EQ(DroppedFor(running.pastrel_.Output(), "r"), 0);
    if (c.old != Old::kStoppedThenKilled) {
      // Change 6 ran once, at the old process.
      EXPECT_EQ(ReceivedBy(old_process->Output())["r"].numbers, OneTo(6));
      old_process->Signal(SIGKILL);
    }
    running.Exit();
  }
}

// The id a subscriber process wrote for its registration under `name`.
CORBA::Long RegisteredId(ChildProcess& process, const std::string& name) {
  std::smatch match;
  const std::string output = process.Output();
  if (!std::regex_search(output, match, std::regex("registered " + name + " ([0-9]+)"))) {
    ADD_FAILURE() << "no registration of " << name << " in:\n" << output;
    return 0;
  }
  return std::stoi(match[1]);
}

// A callback that raises for change 20 (every time, or only the first
// time), of a servant or of an application on the client library (where a
// user exception arrives as UNKNOWN): every change of 100 arrives once, in
// order (20 too: its line comes before the raise), and Pastrel logs the
// failed change with the subscriber and the count.
TEST_F(PublishDeliveryTest, ACallbackThatRaisesForOneChangeCostsOnlyThatChange) {
  struct Case {
    const char* what;
    bool application;
    std::vector<std::string> options;
  };
  const Case cases[] = {
      {"servant raising every time", false, {"--raise-at", "20"}},
      {"servant raising once", false, {"--raise-at", "20", "--raise-once"}},
      {"application raising every time", true, {"--raise-at", "20"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunningPastrel running(kQuickRedelivery);
    auto process = c.application ? running.Application("t", c.options) : running.Servants("t", c.options);
    for (int i = 1; i <= 100; ++i) running.Update(i);
    WaitForReceived(*process, "t", 100, seconds(30));
    running.Exit();
    process->WaitForOutput("disconnected t", seconds(10));
    EXPECT_EQ(ReceivedBy(process->Output())["t"].numbers, OneTo(100));
    const std::string log = running.pastrel_.Output();
    EXPECT_THAT(log, HasSubstr("raised for the change \"User.cn=Ann20\""));
    EXPECT_THAT(log, HasSubstr("Subscriber t (id "));
    EXPECT_THAT(log, HasSubstr("delivered with an error (1 change so far)"));
    EXPECT_THAT(log, Not(HasSubstr("Dropped")));
    EXPECT_THAT(log, Not(HasSubstr("its changes wait")));
  }
}

// One callback that takes many answer bounds (0.5 s here, the callback
// 6 s) with the changes behind it queued, at a servant served one request
// per connection and at an application on the client library, and as the
// 20th change or the first the subscriber ever gets: it is waited for
// however long it runs while its process answers, and runs once; no later
// callback starts before it has returned; all 60 arrive, once, in order;
// the slow one is logged, and nothing is dropped or taken as stopped.
TEST_F(PublishDeliveryTest, OneCallbackLongerThanTheAnswerBoundKeepsEveryChangeBehindIt) {
  for (const auto& [application, slow] : {std::pair{false, 20}, {true, 20}, {false, 1}, {true, 1}}) {
    SCOPED_TRACE(std::string(application ? "application" : "servant") + ", slow change " + std::to_string(slow));
    RunningPastrel running({"NIMBREL_PASTREL_TIMINGS=answer_bound=500,send_bound=1000"});
    const std::vector<std::string> options{"--pause-at", std::to_string(slow), "--pause", "6000"};
    // The servants' ORB serves one request per connection at a time.
    auto process = application ? running.Application("w", options)
                               : running.Servants("w", options, {"-ORBmaxServerThreadPerConnection", "1"});
    for (int i = 1; i <= 60; ++i) running.Update(i);
    WaitForReceived(*process, "w", 60, seconds(60));
    running.Exit();
    process->WaitForOutput("disconnected w", seconds(10));
    const Received received = ReceivedBy(process->Output())["w"];
    EXPECT_EQ(received.numbers, OneTo(60)) << running.pastrel_.Output();
    // Each line is written as its callback starts: the next starts only
    // once the slow one, 6 s long, has returned.
    ASSERT_GE(received.at_ms.size(), static_cast<size_t>(slow) + 1);
    EXPECT_GE(received.at_ms[static_cast<size_t>(slow)] - received.at_ms[static_cast<size_t>(slow) - 1], 6000);
    const std::string log = running.pastrel_.Output();
    EXPECT_THAT(log, HasSubstr("took longer than 500 ms to confirm a change"));
    EXPECT_THAT(log, Not(HasSubstr("Dropped")));
    EXPECT_THAT(log, Not(HasSubstr("its changes wait")));
  }
}

// A servant whose callback raises TRANSIENT for a while, from change 20 of
// a flow of 20 changes a second, while its process answers (its own store
// restarting, say): 3 s within 120 changes with the first retry shortened,
// and 10 s within 600 changes with the shipped timings. Every change
// arrives, once, in order, and none is dropped or taken as stopped.
TEST_F(PublishDeliveryTest, ACallbackFailingForAWhileLosesNothingOfAFlow) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    int changes;
    int fail_ms;
  };
  const Case cases[] = {
      {"3 s of 120 changes, first retry 0.3 s", {"NIMBREL_PASTREL_TIMINGS=retry_first=300"}, 120, 3000},
      {"10 s of 600 changes, shipped timings", {}, 600, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunningPastrel running(c.env);
    auto process = running.Servants("f", {"--fail-at", "20", "--fail-for", std::to_string(c.fail_ms)});
    std::vector<long long> published;
    for (int i = 1; i <= c.changes; ++i) {
      published.push_back(MonotonicMs());
      running.Update(i);
      std::this_thread::sleep_for(milliseconds(50));
    }
    WaitForReceived(*process, "f", static_cast<size_t>(c.changes), seconds(120));
    // One more change after those under test: once it has arrived nothing
    // older is still on its way.
    running.Update(c.changes + 1);
    WaitForReceived(*process, "f", static_cast<size_t>(c.changes + 1), seconds(30));
    const Received received = ReceivedBy(process->Output())["f"];
    EXPECT_EQ(received.numbers, OneTo(c.changes + 1)) << running.pastrel_.Output();
    long long worst = 0;
    for (size_t i = 0; i < received.numbers.size() && received.numbers[i] <= c.changes; ++i) {
      worst = std::max(worst, received.at_ms[i] - published[static_cast<size_t>(received.numbers[i] - 1)]);
    }
    std::cout << c.what << ": " << received.numbers.size() << " callbacks for " << c.changes + 1
              << " changes; worst delay " << worst << " ms; change " << c.changes << " arrived "
              << received.at_ms[static_cast<size_t>(c.changes) - 1] - published.back() << " ms after it was published"
              << std::endl;
    const std::string log = running.pastrel_.Output();
    EXPECT_THAT(log, HasSubstr("the change stays first in its outbox and is tried again"));
    EXPECT_THAT(log, Not(HasSubstr("Dropped")));
    EXPECT_THAT(log, Not(HasSubstr("its changes wait")));
    running.Exit();
  }
}

// A subscriber whose process stops (SIGSTOP) in the callback of change 5,
// long enough for Pastrel to find it silent, then continues: change 5 is
// not sent again while its first call may still run, and counts as
// delivered once that call returns; every change arrives once, in order.
TEST_F(PublishDeliveryTest, AChangeUnderWayWhenItsProcessStoppedIsNotSentAgainWhenItContinues) {
  RunningPastrel running({"NIMBREL_PASTREL_TIMINGS=answer_bound=500,send_bound=500,retry_first=300"});
  auto process = running.Servants("w", {"--stop-at", "5"}, {"-ORBmaxServerThreadPerConnection", "1"});
  for (int i = 1; i <= 4; ++i) running.Update(i);
  WaitForReceived(*process, "w", 4, seconds(30));
  for (int i = 5; i <= 10; ++i) running.Update(i);
  WaitForReceived(*process, "w", 5, seconds(30));
  running.pastrel_.WaitForOutput("its changes wait", seconds(30));
  process->Signal(SIGCONT);
  WaitForReceived(*process, "w", 10, seconds(60));
  EXPECT_EQ(ReceivedBy(process->Output())["w"].numbers, OneTo(10)) << running.pastrel_.Output();
  running.Exit();
}

// A subscriber process stopped (SIGSTOP) long enough for Pastrel to find it
// silent, while the connection its registration came on holds as many as it
// may: a newcomer on that connection is refused with the reason, and the
// stopped subscriber keeps its registration, so that once it continues it
// gets every change published meanwhile.
TEST_F(PublishDeliveryTest, AStoppedSubscriberKeepsItsRegistrationAndTheNewcomerIsRefused) {
  RunningPastrel running({"NIMBREL_PASTREL_TIMINGS=answer_bound=500,send_bound=500,before_pass=100"});
  auto process = running.Servants("victim", {"--unregistered"});
  std::smatch match;
  const std::string output = process->Output();
  ASSERT_TRUE(std::regex_search(output, match, std::regex("ior victim (\\S+)"))) << output;
  CORBA::Object_var obj = nim::test::TestOrb()->string_to_object(match[1].str().c_str());
  xrz::AdapterCB_var victim = xrz::AdapterCB::_unchecked_narrow(obj.in());
  // Every registration comes on this process's one connection: the victim
  // first, then others that take no change, up to the connection's bound.
  XRZData users;
  users.length(1);
  users[0] = "User";
  XRZData groups;
  groups.length(1);
  groups[0] = "Group";
  running.adapter_->RegisterCallback(victim.in(), users, "victim");
  for (int i = 1; i < 64; ++i) {
    running.adapter_->RegisterCallback(victim.in(), groups, ("other" + std::to_string(i)).c_str());
  }
  running.Update(1);
  WaitForReceived(*process, "victim", 1, seconds(30));
  process->Signal(SIGSTOP);
  running.Update(2);
  running.pastrel_.WaitForOutput("its changes wait", seconds(30));
  EXPECT_THROW(running.adapter_->RegisterCallback(victim.in(), users, "newcomer"), CORBA::NO_RESOURCES);
  const std::string log = running.pastrel_.Output();
  EXPECT_THAT(log, HasSubstr("Registration of subscriber newcomer refused: its connection "));
  EXPECT_THAT(log, Not(HasSubstr("Released subscriber victim")));
  process->Signal(SIGCONT);
  for (int i = 3; i <= 22; ++i) running.Update(i);
  process->WaitUntil(
      [&] {
        const std::vector<int> got = ReceivedBy(process->Output())["victim"].numbers;
        return !got.empty() && got.back() == 22;
      },
      seconds(60), "change 22 at the victim");
  // Change 2 was under way at the stop: it may come twice, in its place.
  std::vector<int> got = ReceivedBy(process->Output())["victim"].numbers;
  EXPECT_EQ(CheckOrder(got).inversions, 0);
  got.erase(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(got, OneTo(22)) << running.pastrel_.Output();

  // Once its process has ended, the newcomer takes its place, and its
  // change waits under its name.
  process->Signal(SIGKILL);
  process->Wait(seconds(10));
  const size_t waits = CountOf(running.pastrel_.Output(), "its changes wait");
  running.Update(23);
  running.pastrel_.WaitUntil(
      [&] { return CountOf(running.pastrel_.Output(), "its changes wait") > waits; }, seconds(30),
      "the change for the ended process waiting");
  EXPECT_NO_THROW(running.adapter_->RegisterCallback(victim.in(), users, "newcomer"));
  EXPECT_THAT(running.pastrel_.Output(), HasSubstr("Released subscriber victim (id 1): its process has ended"));
  running.Exit();
}

// A subscriber killed during a flow of 20 changes a second and started
// again while it goes on: once its waiting changes have gone, one right
// after another, it keeps up with the flow: the last change reaches it
// within a second, and every change after the kill arrives in order.
TEST_F(PublishDeliveryTest, ASubscriberBackDuringAFlowCatchesUp) {
  RunningPastrel running({"NIMBREL_PASTREL_TIMINGS=before_pass=300,retry_first=300"}, "1000");
  auto first = running.Servants("b", {});
  constexpr int kChanges = 140;
  std::vector<long long> published(kChanges + 1);
  std::atomic<int> sent{0};
  std::thread flow([&] {
    for (int i = 1; i <= kChanges; ++i) {
      published[static_cast<size_t>(i)] = MonotonicMs();
      running.Update(i);
      sent = i;
      std::this_thread::sleep_for(milliseconds(50));
    }
  });
  first->WaitUntil([&] { return sent >= 20; }, seconds(20), "20 changes published");
  first->Signal(SIGKILL);
  first->Wait(seconds(10));
  const std::vector<int> before = ReceivedBy(first->Output())["b"].numbers;
  // Away for a second and a half of the flow.
  std::this_thread::sleep_for(milliseconds(1500));
  auto second = running.Servants("b", {});
  flow.join();
  WaitForReceived(*second, "b", 1, seconds(10));
  second->WaitUntil(
      [&] {
        const std::vector<int> got = ReceivedBy(second->Output())["b"].numbers;
        return !got.empty() && got.back() == kChanges;
      },
      seconds(30), "the last change at the new process");
  const Received after = ReceivedBy(second->Output())["b"];
  EXPECT_LT(after.at_ms.back() - published[kChanges], 1000);
  std::vector<int> all = before;
  all.insert(all.end(), after.numbers.begin(), after.numbers.end());
  const OrderCheck order = CheckOrder(all);
  EXPECT_EQ(order.inversions, 0);
  EXPECT_LE(order.repeats, 1);
  all.erase(std::unique(all.begin(), all.end()), all.end());
  EXPECT_EQ(all, OneTo(kChanges));
  running.Exit();
}

// A late ReleaseCallback naming the id of a registration that has gone
// releases nothing of a newer one: within one run (B released, C
// registered, B's release again), and after Pastrel was killed and started
// again over the same data folder.
TEST_F(PublishDeliveryTest, ALateReleaseOfAnOldIdReleasesNothingNewer) {
  nim::test::TempDir data("pastrel-ids");
  CORBA::Long newest = 0;
  {
    RunningPastrel running({}, "", data.path());
    auto a = running.Servants("a", {});
    auto b = running.Servants("b", {});
    const CORBA::Long b_id = RegisteredId(*b, "b");
    running.adapter_->ReleaseCallback(b_id, false);
    auto c = running.Servants("c", {});
    newest = RegisteredId(*c, "c");
    EXPECT_GT(newest, b_id);
    running.adapter_->ReleaseCallback(b_id, false);
    for (int i = 1; i <= 5; ++i) running.Update(i);
    WaitForReceived(*c, "c", 5, seconds(10));
    EXPECT_EQ(ReceivedBy(c->Output())["c"].numbers, OneTo(5));
    const std::string log = running.pastrel_.Output();
    EXPECT_THAT(log, HasSubstr("Released subscriber b (id " + std::to_string(b_id) + ")."));
    EXPECT_THAT(log, HasSubstr("Release of registration " + std::to_string(b_id) + ": no such registration"));
    running.pastrel_.Signal(SIGKILL);
    running.pastrel_.Wait(seconds(10));
  }
  RunningPastrel again({}, "", data.path());
  auto c = again.Servants("c", {});
  EXPECT_GT(RegisteredId(*c, "c"), newest);
  again.adapter_->ReleaseCallback(newest, false);
  for (int i = 1; i <= 5; ++i) again.Update(i);
  WaitForReceived(*c, "c", 5, seconds(10));
  EXPECT_EQ(ReceivedBy(c->Output())["c"].numbers, OneTo(5));
  again.Exit();
}

// A line of /proc/PID/status ("Threads", "VmRSS") as a number.
long ProcessStatus(int pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, key.size() + 1, key + ":") == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

// Beside a live subscriber that gets 30 changes at 10 a second, with
// Pastrel's shipped timings: one process registering 1,000 callbacks at
// 1,000 ports that accept and never read (its connection's bound refuses
// most of them, whatever addresses they name), or 1,008 subscribers in 16
// processes that all stop (SIGSTOP). The live one gets each change within
// a few seconds, and Pastrel's threads stay within its bound.
TEST_F(PublishDeliveryTest, HundredsOfSilentSubscribersDoNotDelayALiveOne) {
  enum class Silent { kDeafPorts, kStoppedProcesses };
  for (const Silent silent : {Silent::kDeafPorts, Silent::kStoppedProcesses}) {
    SCOPED_TRACE(silent == Silent::kDeafPorts ? "1,000 deaf ports" : "1,008 stopped subscribers");
    RunningPastrel running({});
    std::vector<std::unique_ptr<nim::test::DeafEndpoint>> deaf;
    std::vector<std::unique_ptr<ChildProcess>> stopped;
    if (silent == Silent::kDeafPorts) {
      XRZData types;
      types.length(1);
      types[0] = "User";
      int accepted = 0;
      for (int i = 0; i < 1000; ++i) {
        deaf.push_back(std::make_unique<nim::test::DeafEndpoint>());
        xrz::AdapterCB_var ref = deaf.back()->Reference();
        try {
          running.adapter_->RegisterCallback(ref.in(), types, ("s" + std::to_string(i)).c_str());
          ++accepted;
        } catch (const CORBA::NO_RESOURCES&) {
        }
      }
      EXPECT_EQ(accepted, 64);
    } else {
      for (int p = 0; p < 16; ++p) stopped.push_back(running.StartServants("p" + std::to_string(p) + "_", {"--count", "63"}));
      for (auto& process : stopped) process->WaitForOutput("ready", seconds(60));
      for (auto& process : stopped) process->Signal(SIGSTOP);
    }
    auto live = running.Servants("live", {});
    constexpr int kChanges = 30;
    long long worst = 0;
    const Received received = LiveFlow(running, *live, kChanges, &worst);
    const long threads = ProcessStatus(running.pastrel_.pid(), "Threads");
    std::cout << "worst delay " << worst << " ms, Pastrel threads " << threads << ", VmRSS "
              << ProcessStatus(running.pastrel_.pid(), "VmRSS") << " kB" << std::endl;
    EXPECT_LT(worst, 3000);
    EXPECT_EQ(received.numbers, OneTo(kChanges));
    // Its bound of 256 delivery threads, and the ORB's own.
    EXPECT_LE(threads, 256 + 64);
    // Exit beside stopped subscribers is tried on its own; here it would
    // only add its bounds to the test's time.
    running.pastrel_.Signal(SIGKILL);
    running.pastrel_.Wait(seconds(10));
    for (auto& process : stopped) process->Signal(SIGCONT);
  }
}

// Subscribers in 16 processes, each of which took a first change, then
// stopped (SIGSTOP): a change is under way to as many of them as Pastrel
// serves at once, each call waiting for a process that does not answer. A
// live subscriber beside them gets every change of a flow within a second.
TEST_F(PublishDeliveryTest, CallsUnderWayToStoppedSubscribersDoNotDelayALiveOne) {
  RunningPastrel running({});
  constexpr int kProcesses = 16;
  constexpr int kEach = 8;
  std::vector<std::unique_ptr<ChildProcess>> stopped;
  for (int p = 0; p < kProcesses; ++p) {
    stopped.push_back(running.StartServants("p" + std::to_string(p) + "_", {"--count", std::to_string(kEach)}));
  }
  for (auto& process : stopped) process->WaitForOutput("ready", seconds(60));
  running.Update(1);
  for (auto& process : stopped) {
    process->WaitUntil(
        [&] {
          const std::string output = process->Output();
          return std::count(output.begin(), output.end(), '\n') >= 2 * kEach + 1;
        },
        seconds(30), "the first change at every subscriber");
  }
  for (auto& process : stopped) process->Signal(SIGSTOP);
  auto live = running.Servants("live", {});
  constexpr int kChanges = 30;
  long long worst = 0;
  const Received received = LiveFlow(running, *live, kChanges, &worst);
  std::cout << "worst delay " << worst << " ms, Pastrel threads "
            << ProcessStatus(running.pastrel_.pid(), "Threads") << std::endl;
  EXPECT_LT(worst, 1000);
  EXPECT_EQ(received.numbers, OneTo(kChanges));
  running.pastrel_.Signal(SIGKILL);
  running.pastrel_.Wait(seconds(10));
  for (auto& process : stopped) process->Signal(SIGCONT);
}

// One subscriber process whose registrations all take their first change
// at once and run it longer than the answer bound (its own store stalled),
// then 60 more changes: the process answers Pastrel's probes meanwhile,
// however many calls of its own are under way, so none is taken as stopped
// and every registration gets all 61, in order, once.
TEST_F(PublishDeliveryTest, ManyLongCallbacksOfOneProcessAtOnceDoNotMakeItStopped) {
  constexpr int kChanges = 61;
  for (const int count : {8, 32}) {
    SCOPED_TRACE(std::to_string(count) + " registrations");
    RunningPastrel running({"NIMBREL_PASTREL_TIMINGS=answer_bound=500,send_bound=500"});
    auto process = running.Servants("w", {"--count", std::to_string(count), "--pause-at", "1", "--pause", "1500"});
    for (int i = 1; i <= kChanges; ++i) running.Update(i);
    process->WaitUntil(
        [&] {
          const auto received = ReceivedBy(process->Output());
          return std::all_of(received.begin(), received.end(),
                             [](const auto& r) { return r.second.numbers.size() >= kChanges; }) &&
                 received.size() == static_cast<size_t>(count);
        },
        seconds(120), "every change at every registration");
    const auto received = ReceivedBy(process->Output());
    for (int s = 0; s < count; ++s) EXPECT_EQ(received.at("w" + std::to_string(s)).numbers, OneTo(kChanges)) << s;
    const std::string log = running.pastrel_.Output();
    EXPECT_THAT(log, Not(HasSubstr("Dropped")));
    EXPECT_THAT(log, Not(HasSubstr("its changes wait")));
    running.Exit();
  }
}

// The operator's Exit, and a termination signal, while one process that
// stopped (SIGSTOP) holds a call for each of its 63 registrations (each
// registered through a connection of its own) and a live subscriber's
// callback runs 5 s: Pastrel disconnects the live one and ends within
// 15 s; a new Pastrel starts over the same data folder at once; the live
// one's change under way was answered within the exit's bound and counts
// as delivered; and once the names register again, each has every change
// Pastrel answered success for, in order. The exit's bound is 8 s here, so
// that what the process's end takes past its own bound (a sanitizer's leak
// check at exit on a loaded machine: seconds) stays inside the 15 s.
TEST_F(PublishDeliveryTest, AnExitEndsPastrelInTimeWhateverItsSubscribersDo) {
  constexpr int kStoppedNames = 63;
  constexpr int kChanges = 5;
  for (const bool signal : {false, true}) {
    SCOPED_TRACE(signal ? "SIGTERM" : "Exit");
    nim::test::TempDir data("pastrel-end");
    std::map<std::string, std::vector<int>> before;
    {
      RunningPastrel running({"NIMBREL_PASTREL_TIMINGS=exit_bound=8000"}, "1000", data.path());
      auto stopped = running.Servants(
          "s", {"--count", std::to_string(kStoppedNames), "--connection-each", "--stop-at", "2"});
      auto live = running.Servants("live", {"--pause-at", "3", "--pause", "5000"});
      running.Update(1);
      for (int i = 0; i < kStoppedNames; ++i) WaitForReceived(*stopped, "s" + std::to_string(i), 1, seconds(30));
      for (int i = 2; i <= kChanges; ++i) running.Update(i);
      stopped->WaitUntil([&] { return nim::test::ProcessStopped(stopped->pid()); }, seconds(30),
                         "the subscriber process stopped");
      WaitForReceived(*live, "live", 3, seconds(30));
      const auto start = steady_clock::now();
      if (signal) {
        running.pastrel_.Signal(SIGTERM);
        EXPECT_EQ(running.pastrel_.Wait(seconds(60)), 0) << running.pastrel_.Output();
      } else {
        running.Exit();
      }
      const auto ended = steady_clock::now() - start;
      EXPECT_LT(ended, seconds(15)) << duration_cast<milliseconds>(ended).count() << " ms; output:\n"
                                    << running.pastrel_.Output();
      live->WaitForOutput("disconnected live", seconds(10));
      stopped->Signal(SIGKILL);
      stopped->Wait(seconds(10));
      for (const auto& [name, received] : ReceivedBy(stopped->Output())) before[name] = received.numbers;
      before["live"] = ReceivedBy(live->Output())["live"].numbers;
    }
    RunningPastrel again({"NIMBREL_PASTREL_TIMINGS=before_pass=100"}, "1000", data.path());
    auto stopped = again.Servants("s", {"--count", std::to_string(kStoppedNames)});
    auto live = again.Servants("live", {});
    auto every = [&](ChildProcess& process, const std::string& name) {
      std::vector<int> all = before[name];
      const std::vector<int> after = ReceivedBy(process.Output())[name].numbers;
      all.insert(all.end(), after.begin(), after.end());
      return all;
    };
    for (int i = 0; i < kStoppedNames; ++i) {
      const std::string name = "s" + std::to_string(i);
      SCOPED_TRACE(name);
      stopped->WaitUntil([&] { return !every(*stopped, name).empty() && every(*stopped, name).back() >= kChanges; },
                         seconds(60), "every change at " + name);
      std::vector<int> all = every(*stopped, name);
      EXPECT_EQ(CheckOrder(all).inversions, 0) << ::testing::PrintToString(all);
      all.erase(std::unique(all.begin(), all.end()), all.end());
      EXPECT_EQ(all, OneTo(kChanges));
    }
    // One change more, which comes after anything sent again: once it is
    // there, nothing earlier is still on its way.
    again.Update(kChanges + 1);
    live->WaitUntil([&] { return every(*live, "live").back() == kChanges + 1; }, seconds(60), "the last change at live");
    EXPECT_EQ(every(*live, "live"), OneTo(kChanges + 1)) << "the change answered at the exit is not sent again";
    again.Exit();
  }
}

// Pastrel killed (SIGKILL) during a burst of 3,000 changes to a servant
// and an application on the client library, then started again over the
// same data folder, the subscribers registering again: each has had every
// change the router was told was taken, in order, once (the one under way
// at the kill perhaps twice).
TEST_F(PublishDeliveryTest, WhatPastrelAcceptedSurvivesItsKill) {
  nim::test::TempDir data("pastrel-accepted");
  constexpr int kBurst = 3000;
  const std::vector<std::string> names{"k", "h"};
  std::map<std::string, std::vector<int>> before;
  int taken = 0;
  {
    RunningPastrel running({}, "", data.path());
    std::vector<std::unique_ptr<ChildProcess>> processes;
    processes.push_back(running.Servants("k", {"--delay", "1"}));
    processes.push_back(running.Application("h", {"--delay", "1"}));
    std::atomic<int> accepted{0};
    std::thread burst([&] {
      for (int i = 1; i <= kBurst; ++i) {
        Nim::UpdateMsg_var msg;
        try {
          if (running.callback_->Update(UserChange(i), msg.out()) != Nim::success) return;
        } catch (const CORBA::Exception&) {
          return;
        }
        accepted = i;
      }
    });
    WaitForReceived(*processes[0], "k", 300, seconds(60));
    running.pastrel_.Signal(SIGKILL);
    burst.join();
    taken = accepted;
    for (size_t i = 0; i < names.size(); ++i) before[names[i]] = ReceivedBy(processes[i]->Output())[names[i]].numbers;
    std::cout << "taken " << taken << ", received before the kill: k " << before["k"].size() << ", h "
              << before["h"].size() << std::endl;
  }
  ASSERT_GT(taken, 300);
  RunningPastrel again({"NIMBREL_PASTREL_TIMINGS=before_pass=300"}, "", data.path());
  std::vector<std::unique_ptr<ChildProcess>> processes;
  processes.push_back(again.Servants("k", {}));
  processes.push_back(again.Application("h", {}));
  for (size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    std::vector<int> all;
    processes[i]->WaitUntil(
        [&] {
          all = before[names[i]];
          const std::vector<int> after = ReceivedBy(processes[i]->Output())[names[i]].numbers;
          all.insert(all.end(), after.begin(), after.end());
          return !all.empty() && all.back() >= taken;
        },
        seconds(120), "every change taken at " + names[i]);
    const OrderCheck order = CheckOrder(all);
    EXPECT_EQ(order.inversions, 0);
    EXPECT_LE(order.repeats, 1);
    all.erase(std::unique(all.begin(), all.end()), all.end());
    all.resize(std::min(all.size(), static_cast<size_t>(taken)));
    EXPECT_EQ(all, OneTo(taken));
  }
  EXPECT_THAT(again.pastrel_.Output(), HasSubstr("accepted by an earlier run wait for its registration"));
  again.Exit();
}

// A file system of its own for Pastrel's data, 2 MB of memory; skipped
// where the test may not mount one.
class SmallFileSystem {
 public:
  SmallFileSystem() {
    if (::mount("tmpfs", folder_.path().c_str(), "tmpfs", 0, "size=2m,mode=0700") != 0) {
      error_ = std::string("cannot mount a small file system: ") + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(folder_.path().c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::string& path() const { return folder_.path(); }

  // Fills what is left of it with one file; its path.
  std::string Fill() {
    const std::string filler = folder_.File("filler");
    std::FILE* out = std::fopen(filler.c_str(), "wb");
    const std::string block(4096, 'f');
    while (out != nullptr && std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
    }
    if (out != nullptr) std::fclose(out);
    return filler;
  }

 private:
  nim::test::TempDir folder_{"pastrel-small"};
  bool mounted_ = false;
  std::string error_;
};

// One router Update: true when Pastrel took the change, false when it
// refused it (DSMFailure) and the router keeps it.
bool Offer(RunningPastrel& running, int n, size_t padding) {
  Nim::UpdateMsg_var msg;
  try {
    return running.callback_->Update(UserChange(n, padding), msg.out()) == Nim::success;
  } catch (const Nim::DSMFailure&) {
    return false;
  }
}

// A subscriber of the test process that registers under `name`.
struct Registered {
  Registered(RunningPastrel& running, const std::string& name) : ref(servant.Activate()) {
    XRZData types;
    types.length(1);
    types[0] = "User";
    running.adapter_->RegisterCallback(ref.in(), types, name.c_str());
  }
  ~Registered() {
    PortableServer::ObjectId_var id = nim::test::RootPoa()->servant_to_id(&servant);
    nim::test::RootPoa()->deactivate_object(id.in());
  }
  std::vector<int> Numbers() {
    std::vector<int> numbers;
    for (const auto& change : servant.Updates()) numbers.push_back(std::stoi(change[0].substr(11)));
    return numbers;
  }
  nim::test::RecordingAdapterCB servant;
  xrz::AdapterCB_var ref;
};

// A name whose process is gone: its changes wait for it in Pastrel.
void RegisterGone(RunningPastrel& running, const std::string& name) {
  XRZData types;
  types.length(1);
  types[0] = "User";
  xrz::AdapterCB_var gone = nim::test::UnreachableAdapterCB();
  running.adapter_->RegisterCallback(gone.in(), types, name.c_str());
}

// A moment of full disk while changes flow to a subscriber whose process
// is gone: Pastrel refuses what it cannot keep (the router keeps it) and
// says so; once there is room again it takes changes again; after a kill
// and a start, the subscriber registering again gets every change Pastrel
// took, in order, and nothing it refused.
TEST_F(PublishDeliveryTest, AMomentOfFullDiskLosesNothingPastrelTook) {
  SmallFileSystem disk;
  if (!disk.mounted()) GTEST_SKIP() << disk.error();
  constexpr size_t kPadding = 20 * 1024;
  std::vector<int> taken;
  std::vector<int> refused;
  {
    RunningPastrel running({}, "", disk.path());
    RegisterGone(running, "far");
    for (int i = 1; i <= 10; ++i) {
      ASSERT_TRUE(Offer(running, i, kPadding)) << i;
      taken.push_back(i);
    }
    const std::string filler = disk.Fill();
    for (int i = 11; i <= 15; ++i) (Offer(running, i, kPadding) ? taken : refused).push_back(i);
    nim::files::RemoveFile(filler);
    for (int i = 16; i <= 35; ++i) {
      ASSERT_TRUE(Offer(running, i, kPadding)) << i;
      taken.push_back(i);
    }
    EXPECT_FALSE(refused.empty()) << "the disk never filled";
    EXPECT_THAT(running.pastrel_.Output(), HasSubstr("Pastrel: error: "));
    EXPECT_THAT(running.pastrel_.Output(), HasSubstr("what is accepted is kept again"));
    running.pastrel_.Signal(SIGKILL);
    running.pastrel_.Wait(seconds(10));
  }
  RunningPastrel again({"NIMBREL_PASTREL_TIMINGS=before_pass=100"}, "", disk.path());
  Registered far(again, "far");
  ASSERT_TRUE(far.servant.WaitForCalls(taken.size(), seconds(60))) << again.pastrel_.Output();
  EXPECT_EQ(far.Numbers(), taken);
  EXPECT_THAT(again.pastrel_.Output(), Not(HasSubstr("could not be read")));
  again.Exit();
}

// The operator's Exit during a flow of changes (one every 10 ms) to a
// subscriber whose process is gone, then a start over the same data folder
// and the subscriber registering again: every change Pastrel answered
// success for arrives, in order, once; the others were refused, so the
// router keeps them.
TEST_F(PublishDeliveryTest, AChangeTakenDuringTheExitIsKeptAndTheRestAreRefused) {
  nim::test::TempDir data("pastrel-exit");
  constexpr int kChanges = 300;
  std::vector<int> taken;
  {
    RunningPastrel running({}, "1000", data.path());
    RegisterGone(running, "far");
    std::atomic<int> offered{0};
    std::thread flow([&] {
      for (int i = 1; i <= kChanges; ++i) {
        Nim::UpdateMsg_var msg;
        bool ok = false;
        try {
          ok = running.callback_->Update(UserChange(i), msg.out()) == Nim::success;
        } catch (const Nim::DSMFailure&) {
        } catch (const CORBA::SystemException&) {
          // Pastrel has ended.
        }
        if (ok) taken.push_back(i);
        offered = i;
        std::this_thread::sleep_for(milliseconds(10));
      }
    });
    running.pastrel_.WaitUntil([&] { return offered >= 100; }, seconds(60), "100 changes offered");
    running.Exit();
    flow.join();
  }
  std::cout << taken.size() << " of " << kChanges << " changes taken" << std::endl;
  ASSERT_GE(taken.size(), 100u);
  RunningPastrel again({"NIMBREL_PASTREL_TIMINGS=before_pass=100"}, "1000", data.path());
  Registered far(again, "far");
  ASSERT_TRUE(far.servant.WaitForCalls(taken.size(), seconds(60))) << again.pastrel_.Output();
  EXPECT_EQ(far.Numbers(), taken);
  again.Exit();
}

// One changed byte in the third of thirty changes kept for a subscriber:
// after a kill and a start the other 29 arrive, a line says what could not
// be read, and the damaged file is kept beside the journal.
TEST_F(PublishDeliveryTest, ADamagedRecordCostsOnlyItsChangeAndIsToldAndKept) {
  nim::test::TempDir data("pastrel-damaged");
  {
    RunningPastrel running({}, "", data.path());
    RegisterGone(running, "far");
    for (int i = 1; i <= 30; ++i) ASSERT_TRUE(Offer(running, i, 0)) << i;
    running.pastrel_.Signal(SIGKILL);
    running.pastrel_.Wait(seconds(10));
  }
  const std::string journal = data.File("Pastrel.accepted");
  std::string bytes = nim::test::ReadFile(journal);
  const size_t third = bytes.find("User.cn=Ann3");
  ASSERT_NE(third, std::string::npos);
  bytes[third + 4] ^= 0x01;
  ASSERT_TRUE(nim::test::ReplaceFile(journal, bytes));

  RunningPastrel again({"NIMBREL_PASTREL_TIMINGS=before_pass=100"}, "", data.path());
  Registered far(again, "far");
  std::vector<int> expected;
  for (int i = 1; i <= 30; ++i) {
    if (i != 3) expected.push_back(i);
  }
  ASSERT_TRUE(far.servant.WaitForCalls(expected.size(), seconds(60))) << again.pastrel_.Output();
  EXPECT_EQ(far.Numbers(), expected);
  EXPECT_THAT(again.pastrel_.Output(), HasSubstr("could not be read: at least 1 record is lost"));
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(data.path())) {
    if (entry.path().filename().string().rfind("Pastrel.accepted.damaged-", 0) == 0) {
      kept = nim::test::ReadFile(entry.path().string()) == bytes;
    }
  }
  EXPECT_TRUE(kept) << "the damaged file is kept as it was";
  again.Exit();
}

// A second Pastrel on the data folder of a running one refuses to start,
// naming the folder and the running one, and the first goes on.
TEST_F(PublishDeliveryTest, ASecondPastrelOnTheSameDataFolderRefusesToStart) {
  nim::test::TempDir data("pastrel-twice");
  RunningPastrel running({}, "", data.path());
  RegisterGone(running, "far");
  ASSERT_TRUE(Offer(running, 1, 0));
  NamingService names;
  ChildProcess second({PASTREL_PROGRAM, "-ORBInitRef", names.InitRef(), "-ORBendPoint", "giop:tcp:127.0.0.1:"},
                      {"NIMBREL_PASTREL_DATA=" + data.path()});
  EXPECT_NE(second.Wait(seconds(30)), 0);
  EXPECT_THAT(second.Output(), HasSubstr("Pastrel cannot start: its data folder " + data.path() +
                                         " is in use by the Pastrel running as process " +
                                         std::to_string(running.pastrel_.pid())));
  ASSERT_TRUE(Offer(running, 2, 0));
  running.pastrel_.Signal(SIGKILL);
  running.pastrel_.Wait(seconds(10));
  RunningPastrel again({"NIMBREL_PASTREL_TIMINGS=before_pass=100"}, "", data.path());
  Registered far(again, "far");
  ASSERT_TRUE(far.servant.WaitForCalls(2, seconds(30)));
  EXPECT_EQ(far.Numbers(), (std::vector<int>{1, 2}));
  again.Exit();
}

// Sixteen subscribers whose processes are gone, holding changes of 100 KB,
// beside a live one: every Update is answered within 5 s and the live one
// gets each change within 10 s. Then, killed and started again over a
// journal holding 70 MB for a name that never returns, Pastrel takes 20
// new changes to a live subscriber within 10 s each.
TEST_F(PublishDeliveryTest, DeadSubscribersWithLargeChangesHoldNeitherTheRouterNorALiveOne) {
  nim::test::TempDir data("pastrel-large");
  constexpr size_t kPadding = 100 * 1024;
  {
    RunningPastrel running({}, "1000", data.path());
    for (int i = 0; i < 16; ++i) RegisterGone(running, "dead" + std::to_string(i));
    auto live = running.Servants("live", {});
    long long worst_update = 0;
    std::vector<long long> published;
    constexpr int kChanges = 120;
    for (int i = 1; i <= kChanges; ++i) {
      published.push_back(MonotonicMs());
      ASSERT_TRUE(Offer(running, i, kPadding)) << i;
      worst_update = std::max(worst_update, MonotonicMs() - published.back());
    }
    WaitForReceived(*live, "live", kChanges, seconds(120));
    const Received received = ReceivedBy(live->Output())["live"];
    long long worst = 0;
    for (size_t i = 0; i < received.numbers.size(); ++i) {
      worst = std::max(worst, received.at_ms[i] - published[static_cast<size_t>(received.numbers[i] - 1)]);
    }
    std::cout << "worst Update " << worst_update << " ms, worst delay " << worst << " ms, VmRSS "
              << ProcessStatus(running.pastrel_.pid(), "VmRSS") << " kB" << std::endl;
    EXPECT_LT(worst_update, 5000);
    EXPECT_LT(worst, 10000);
    EXPECT_EQ(received.numbers, OneTo(kChanges));
    // 70 MB more for one of the names, then a kill.
    for (int i = kChanges + 1; i <= kChanges + 700; ++i) ASSERT_TRUE(Offer(running, i, kPadding)) << i;
    running.pastrel_.Signal(SIGKILL);
    running.pastrel_.Wait(seconds(10));
  }
  std::cout << "journal " << std::filesystem::file_size(data.File("Pastrel.accepted")) / 1024 << " kB" << std::endl;
  RunningPastrel again({}, "", data.path());
  auto live = again.Servants("live", {});
  for (int i = 1; i <= 20; ++i) {
    const long long start = MonotonicMs();
    ASSERT_TRUE(Offer(again, 10000 + i, 0)) << i;
    live->WaitUntil(
        [&] {
          const auto numbers = ReceivedBy(live->Output())["live"].numbers;
          return std::find(numbers.begin(), numbers.end(), 10000 + i) != numbers.end();
        },
        seconds(30), "change " + std::to_string(i) + " at the live subscriber");
    EXPECT_LT(MonotonicMs() - start, 10000) << i;
  }
  again.Exit();
}

// 32 processes on the live subscriber's host each registering 64
// callbacks that name ports which never answer, through connections of
// their own: the live subscriber, which has answered before, gets every
// change within 5 s.
TEST_F(PublishDeliveryTest, SilentPortsOfManyProcessesOnItsHostDoNotDelayALiveSubscriber) {
  RunningPastrel running({});
  auto live = running.Servants("live", {});
  running.Update(1);
  WaitForReceived(*live, "live", 1, seconds(30));
  std::vector<std::unique_ptr<ChildProcess>> silent;
  for (int p = 0; p < 32; ++p) {
    silent.push_back(running.StartServants("q" + std::to_string(p), {"--count", "0", "--silent-ports", "64"}));
  }
  int accepted = 0;
  static const std::regex taken("silent accepted ([0-9]+)");
  for (auto& process : silent) {
    process->WaitForOutput("ready", seconds(120));
    std::smatch match;
    const std::string output = process->Output();
    if (std::regex_search(output, match, taken)) accepted += std::stoi(match[1]);
  }
  std::cout << accepted << " silent registrations accepted" << std::endl;
  EXPECT_GE(accepted, 2000);
  constexpr int kChanges = 31;
  std::vector<long long> published(kChanges + 1);
  for (int i = 2; i <= kChanges; ++i) {
    published[static_cast<size_t>(i)] = MonotonicMs();
    running.Update(i);
    std::this_thread::sleep_for(milliseconds(100));
  }
  WaitForReceived(*live, "live", kChanges, seconds(120));
  const Received received = ReceivedBy(live->Output())["live"];
  long long worst = 0;
  for (size_t i = 1; i < received.numbers.size(); ++i) {
    worst = std::max(worst, received.at_ms[i] - published[static_cast<size_t>(received.numbers[i])]);
  }
  std::cout << "worst delay " << worst << " ms" << std::endl;
  EXPECT_LT(worst, 5000);
  EXPECT_EQ(received.numbers, OneTo(kChanges));
  // Exit beside thousands of silent registrations is tried on its own.
  running.pastrel_.Signal(SIGKILL);
  running.pastrel_.Wait(seconds(10));
}

// A Pastrel started again on the same endpoint over a journal of 60 MB
// answers a registration that arrives while it reads the journal only once
// it can take it: the caller waits, and is not told that the adapter does
// not exist; it then gets every change kept for it.
TEST_F(PublishDeliveryTest, ARegistrationDuringTheStartWaitsUntilPastrelCanTakeIt) {
  nim::test::TempDir data("pastrel-start");
  NamingService names;
  // Both runs listen on one port, below the ones the kernel hands to other
  // tests' outgoing connections, so that none takes it between the two.
  const std::vector<std::string> argv{PASTREL_PROGRAM, "-ORBInitRef", names.InitRef(), "-ORBendPoint",
                                      "giop:tcp:127.0.0.1:" + std::to_string(nim::test::FreeListenerPortPair(0))};
  const std::vector<std::string> env{"NIMBREL_PASTREL_DATA=" + data.path(),
                                     "NIMBREL_PASTREL_TIMINGS=before_pass=100"};
  xrz::XRZAdapter_var adapter;
  {
    ChildProcess first(argv, env);
    adapter = WaitForName<xrz::XRZAdapter>(names, "XRZAdapter", first);
    first.Signal(SIGKILL);
    first.Wait(seconds(10));
  }
  // What a run kept for "far": 600 changes of 100 KB.
  constexpr int kKept = 600;
  {
    std::string records = nim::files::EncodeRecord('K', "1:13:far");
    const std::string photo = "User.photo=" + std::string(100 * 1024, 'p');
    for (int i = 1; i <= kKept; ++i) {
      const std::string seq = std::to_string(i);
      const std::string first = "User.cn=Ann" + seq;
      const std::string payload = std::to_string(seq.size()) + ":" + seq + "1:11:11:2" +
                                  std::to_string(first.size()) + ":" + first + std::to_string(photo.size()) + ":" +
                                  photo;
      records += nim::files::EncodeRecord('A', payload);
    }
    std::ofstream(data.File("Pastrel.accepted"), std::ios::binary) << records;
  }
  ChildProcess second(argv, env);
  nim::test::RecordingAdapterCB servant;
  xrz::AdapterCB_var ref = servant.Activate();
  XRZData types;
  types.length(1);
  types[0] = "User";
  bool registered = false;
  second.WaitUntil(
      [&] {
        // Pastrel names what waits for "far" while it reads the journal,
        // after its objects are active: from then on requests wait. Read
        // before the call, so that a refusal that came earlier is not
        // blamed on a line printed meanwhile.
        const bool reading = second.Output().find("changes accepted by an earlier run wait") != std::string::npos;
        try {
          adapter->RegisterCallback(ref.in(), types, "far");
          registered = true;
        } catch (const CORBA::TRANSIENT&) {
          // Not listening yet.
        } catch (const CORBA::COMM_FAILURE&) {
        } catch (const CORBA::OBJECT_NOT_EXIST& ex) {
          // Before its objects are active the ORB knows none of Pastrel's.
          if (reading) {
            ADD_FAILURE() << "a registration was refused while the journal was read: " << second.Output();
            return true;
          }
        }
        return registered;
      },
      seconds(60), "a registration taken");
  EXPECT_TRUE(registered);
  ASSERT_TRUE(servant.WaitForCalls(kKept, seconds(120))) << second.Output();
  EXPECT_EQ(servant.Updates().front()[0], "User.cn=Ann1");
  EXPECT_EQ(servant.Updates().back()[0], "User.cn=Ann" + std::to_string(kKept));
  EXPECT_THAT(second.Output(), HasSubstr("600 changes accepted by an earlier run wait"));
  PortableServer::ObjectId_var id = nim::test::RootPoa()->servant_to_id(&servant);
  nim::test::RootPoa()->deactivate_object(id.in());
  second.Signal(SIGKILL);
  second.Wait(seconds(10));
}

}  // namespace

// A journal of the record log's earlier form (each header on a line of its
// own, payloads as they were) whose first record is damaged, each of whose
// changes holds in a value a framed change of the present form for the same
// name: Pastrel delivers nothing the values hold, only what is sent after,
// says that it read nothing past the damage, and keeps the file aside.
TEST_F(PublishDeliveryTest, AnEarlierFormJournalDamagedAtItsStartDeliversNoChangeNobodySent) {
  nim::test::TempDir data("pastrel-earlier");
  auto field = [](const std::string& text) { return std::to_string(text.size()) + ":" + text; };
  auto change = [&](int seq, const std::string& line) {
    return field(std::to_string(seq)) + field("1") + field("1") + field("1") + field(line);
  };
  auto earlier = [](char kind, const std::string& payload) {
    char header[64];
    std::snprintf(header, sizeof header, "%c %zu %08x\n", kind, payload.size(), nim::files::Crc32(payload));
    return header + payload + "\n";
  };
  const std::string forged =
      nim::files::EncodeRecord('K', field("1") + field("far")) + nim::files::EncodeRecord('A', change(90, "User.cn=Eve Forged"));
  std::string journal = earlier('K', field("1") + field("far"));
  journal[journal.size() - 2] ^= 0x01;
  for (int i = 1; i <= 2; ++i) journal += earlier('A', change(i, "User.cn=Ann" + std::to_string(i) + "\n" + forged));
  std::ofstream(data.File("Pastrel.accepted"), std::ios::binary) << journal;

  RunningPastrel running({"NIMBREL_PASTREL_TIMINGS=before_pass=100"}, "", data.path());
  Registered far(running, "far");
  ASSERT_TRUE(Offer(running, 5, 0));
  ASSERT_TRUE(far.servant.WaitForCalls(1, seconds(30))) << running.pastrel_.Output();
  std::this_thread::sleep_for(milliseconds(300));
  std::vector<std::string> firsts;
  for (const auto& update : far.servant.Updates()) firsts.push_back(update.empty() ? "" : update[0]);
  EXPECT_EQ(firsts, std::vector<std::string>{"User.cn=Ann5"});
  EXPECT_THAT(running.pastrel_.Output(), HasSubstr("nothing after the damage was read"));
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(data.path())) {
    kept = kept || entry.path().filename().string().rfind("Pastrel.accepted.damaged-", 0) == 0;
  }
  EXPECT_TRUE(kept);
  running.Exit();
}
