// The special families through the driver and the switch stand-in: routing
// tables changed row by row and read back as lists, types read back whole,
// numbered objects displayed one by one, and the notifications that read
// every entry of a family back.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver/korv_driver.h"
#include "driver/korv_history_record.h"
#include "driver/korv_listener.h"
#include "driver/korv_object_handler.h"
#include "framework/ds_driver_iterator.h"
#include "pbx_stand_in.h"
#include "pbx_test_support.h"
#include "session/korv_connector.h"

using nim::protocol::CNode;
using nim::protocol::CNodeList;

namespace nim::pbx {
namespace {

using nim::sim::PbxScript;
using nim::sim::PbxStandIn;
using std::chrono::milliseconds;

std::string Fixture(const std::string& name) {
  return nim::sim::FixtureReply(std::string(NIMBREL_PBX_FIXTURES) + "/" + name);
}

// The analysis table as the root configuration describes it.
std::vector<std::string> AnalysisSection(const std::string& type, const std::string& zepl) {
  // Each line is section, name and value parted by tabs, and the type doubles as the section name.
  // The fourth part of an entry value is the field id; its last two digits are the instance, which
  // a change of a later row replaces, so 8fe0ff01 goes out as 8fe0ff02 for row 2.
  return {type + "\tKeys\tkorvAARAnalysisDialedString",
          type + "\tZEPLName\t" + zepl,
          type + "\tEntry1\t,korvAARAnalysisDialedString,,ca38ff01,K R,,",
          type + "\tEntry2\t,korvAARAnalysisTotalMin,,0004ff01,,,",
          type + "\tEntry3\t,korvAARAnalysisTotalMax,,807fff00,,,",
          type + "\tEntry4\t,korvAARAnalysisRoutePattrn,,8fe0ff01,,,",
          type + "\tEntry5\t,korvAARAnalysisCallType,,0002ff00,,,"};
}

// A type listed on every change of the switch, keyed by its group number.
std::vector<std::string> CallGroupSection() {
  // ListAllOnSwChange makes the handler count displays without a key, which the call group tests
  // rely on. The key is korvGroup alone, so a change of group 7 is remembered as "7".
  return {"korvathCallGroup\tKeys\tkorvGroup", "korvathCallGroup\tZEPLName\tcall-group",
          "korvathCallGroup\tListAllOnSwChange\ttrue", "korvathCallGroup\tModSwitchIgnoreKey\ttrue",
          "korvathCallGroup\tEntry1\t,korvGroup,,8003ff00,K R,,", "korvathCallGroup\tEntry2\t,korvName,,8005ff00,,,"};
}

// Keeps the changes a driver reports, with their contexts.
class NodeRecorder : public nim::protocol::DSProtocolListener {
 public:
  // Messages that carry no node are of no interest to these tests and are acknowledged with 0.
  long NotifyProtocolMessage(nim::protocol::DSMessageType, nim::protocol::DSProtocolStatus, const void*,
                             nim::protocol::CContext*) override {
    return 0;
  }
  // The recorder owns the node and context it is handed. Whatever is not a change is deleted at
  // once, and changes go into the two vectors.
  long NotifyProtocolMessage(nim::protocol::DSMessageType type, nim::protocol::DSProtocolStatus, CNode* node,
                             nim::protocol::CContext* context) override {
    // The listener may deliver from its own thread while the test polls Count, so the vectors are
    // touched under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (type != nim::protocol::MT_CHANGE) {
      delete node;
      delete context;
      return 0;
    }
    // Node and context are stored under one lock, so the same index in both vectors belongs to one
    // change. Code that adds to one must add to the other.
    nodes.emplace_back(node);
    contexts.emplace_back(context);
    return 0;
  }
  // Use this while a listener may still be delivering; the tests read the vectors directly after
  // the expected number has arrived.
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return nodes.size();
  }
  std::vector<std::unique_ptr<CNode>> nodes;
  std::vector<std::unique_ptr<nim::protocol::CContext>> contexts;

 private:
  std::mutex mutex_;
};

// A driver of the given types on a stand-in with the script given.
struct FamilySwitch {
  FamilySwitch(const std::vector<std::string>& types, const std::vector<std::string>& sections, const PbxScript& script,
               int responseTimeout = 2000, bool listener = false)
      : stand_in(script) {
    std::vector<std::string> lines = {"_ROOT_\tConnectorSection\t_connection_",
                                      "_connection_\tServer\t127.0.0.1",
                                      "_connection_\tPort\t" + std::to_string(stand_in.Port()),
                                      "_connection_\tLogin\tadmin",
                                      "_connection_\tPassword\tsecret",
                                      "_connection_\tPromptTimeout\t2000",
                                      "_connection_\tZEPL\tt3",
                                      "_Connection_Root_\tResponseTimeoutSpecial\t" + std::to_string(responseTimeout)};
    // The type list of the root section counts from 1: the first type becomes Type1, the second
    // Type2.
    for (size_t i = 0; i < types.size(); ++i) lines.push_back("_ROOT_\tType" + std::to_string(i + 1) + "\t" + types[i]);
    // Without these lines there is no ListenerSection, and the listener factory below then gets an
    // empty section name and makes no listener.
    if (listener) {
      // The change listener's own session, under a login of its own.
      lines.insert(lines.end(), {"_ROOT_\tListenerSection\t_listener_", "_listener_\tServer\t127.0.0.1",
                                 "_listener_\tPort\t" + std::to_string(stand_in.Port()), "_listener_\tLogin\twatcher",
                                 "_listener_\tPassword\tsecret", "_listener_\tPromptTimeout\t2000",
                                 "_listener_\tZEPL\tt3"});
    }
    lines.insert(lines.end(), sections.begin(), sections.end());
    KorvFactories factories = KorvFactories::Default();
    KorvTimings t;
    // The pauses are cut to a few milliseconds and the waits bounded at two seconds, so that the
    // tests run fast but a stuck session still ends.
    t.transport.byte_pause = milliseconds(0);
    t.transport.idle_wait = milliseconds(50);
    t.transport.connect_timeout = milliseconds(2000);
    t.ready_wait = milliseconds(2000);
    t.logoff_pause = milliseconds(10);
    // The timings are captured by value, since the driver keeps the factories and may call them
    // after this constructor has returned and t is gone.
    factories.connector = [t](nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config,
                              const std::string& section) -> std::unique_ptr<nim::dsdriver::DSConnector> {
      return std::make_unique<KorvConnector>(owner, config, section, t);
    };
    factories.listener = [t](nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config,
                             const std::string& section) -> std::unique_ptr<nim::dsdriver::DSListener> {
      // A null listener is the normal case for the tests that hand notifications to the handler
      // themselves.
      if (section.empty()) return nullptr;
      KorvListenerTimings timings;
      timings.session = t;
      // A short pause before another attempt keeps the test of the refused listing quick.
      timings.retry_pause = milliseconds(10);
      return std::make_unique<KorvListener>(owner, config, section, timings);
    };
    // ConfigFrom returns an owning pointer; release gives the configuration up to the driver, so
    // nothing here deletes it.
    driver = std::make_unique<KorvDriver>("PBX1", nim::test::ConfigFrom(lines).release(), kDriverName, factories);
    // The host is attached before the connect, so that nothing the driver reports from then on is
    // missed.
    driver->AttachListener(&host);
    driver->Connect();
  }
  // The agent is detached before the host, so the host is still registered while the listener side
  // is taken down. Both calls come before the members are destroyed.
  ~FamilySwitch() {
    driver->DetachAgent();
    driver->DetachListener(&host);
  }
  // The cast gives null for a type that is not configured as well as for a handler of another
  // class, so the tests assert the result before using it.
  KorvObjectHandler* Handler(const std::string& type) {
    return dynamic_cast<KorvObjectHandler*>(driver->FindObjectHandler(type.c_str(), false));
  }
  // The result is optional; leave it out when only the return code or the commands sent matter.
  nim::protocol::DSProtocolResult Exec(const char* operation, CNode* node, std::unique_ptr<CNode>* result = nullptr) {
    return nim::test::ExecOn(driver.get(), operation, node, result);
  }
  std::vector<std::string> Commands() { return stand_in.Commands(); }
  // A history record of the switch, as the listener hands it over.
  KorvHistoryRecord Record(const std::string& line) {
    // Parse needs the driver to find the handler of the named object. A failed parse is noted with
    // EXPECT, as ASSERT cannot be used in a function that returns a value.
    KorvHistoryRecord record(driver.get());
    EXPECT_EQ(record.Parse(line), 0) << line;
    return record;
  }

  NodeRecorder host;
  PbxStandIn stand_in;
  std::unique_ptr<KorvDriver> driver;
};

// The display and the listing give the same table, so a test can tell them apart by the command
// sent but not by the data. A change is answered with the bare "t" line that ends a reply.
PbxScript TableScript() {
  PbxScript script;
  script.prefix_replies["cdisplay aar analysis 9"] = Fixture("aar_analysis.txt");
  script.prefix_replies["clist aar analysis"] = Fixture("aar_analysis.txt");
  script.prefix_replies["cch aar analysis"] = "t\r\n";
  return script;
}

TEST(SpecialFamiliesTest, AnalysisRowChangeIsRenumberedAndReadBackAsTheTable) {
  FamilySwitch sw({"korvathAARAnalysis"}, AnalysisSection("korvathAARAnalysis", "aar analysis"), TableScript());
  auto change = std::make_unique<CNodeList>(nullptr, "korvathAARAnalysis", nullptr, 0);
  change->SetOpType(nim::protocol::NODE_OP_MODIFY);
  change->SetValue("korvAARAnalysisDialedString", "9");
  // The counter picks the row within the key: 2 means the second row of dialed string 9, and the
  // ids in the change must then end in 02.
  change->SetValue("korvRepeatCounter", "2");
  change->SetValue("korvAARAnalysisRoutePattrn", "5");
  change->SetValue("korvAARAnalysisTotalMax", "12");
  std::unique_ptr<CNode> result;
  nim::test::MessageRecord messages;
  const auto rc = sw.Exec("MODIFY", change.get(), &result);
  // Either code counts as success here; what was really done is checked through the commands
  // below.
  EXPECT_TRUE(rc == nim::protocol::DS_SUCCESS || rc == nim::protocol::DS_SUCCESS_MODIFIED) << messages.All();
  const std::vector<std::string> sent = sw.Commands();
  ASSERT_EQ(sent.size(), 3u);
  // The object is displayed before it is changed, so three commands go out for one change:
  // display, change, list.
  EXPECT_EQ(sent[0], "cdisplay aar analysis 9");
  // The row's ids name instance 02; the ids the counter does not cover stay.
  EXPECT_EQ(sent[1].rfind("cch aar analysis 9\r", 0), 0u) << sent[1];
  EXPECT_NE(sent[1].find("8fe0ff02"), std::string::npos) << sent[1];
  EXPECT_NE(sent[1].find("807fff02"), std::string::npos) << sent[1];
  // The route pattern is configured with the ending 01, so finding ff01 would mean that a field
  // was sent for the first row instead of the second.
  EXPECT_EQ(sent[1].find("ff01"), std::string::npos) << sent[1];
  // The read-back lists the table.
  EXPECT_EQ(sent[2], "clist aar analysis");

  // The key's rows, read out of the listing, as numbered entries.
  KorvObjectHandler* handler = sw.Handler("korvathAARAnalysis");
  ASSERT_NE(handler, nullptr);
  // The listing read after the change stays with the handler, in the state it holds for analysis
  // tables.
  EXPECT_TRUE(handler->RoutingTable(RoutingTableKind::kAnalysis).has_listing);
  auto it = std::make_unique<nim::dsdriver::DSDriverIterator>(sw.driver.get());
  auto query = std::make_unique<CNodeList>(nullptr, "korvathAARAnalysis", nullptr, 0);
  query->SetValue("korvAARAnalysisDialedString", "9");
  ASSERT_EQ(sw.Exec("QUERY", query.get(), &result), nim::protocol::DS_SUCCESS);
  EXPECT_EQ(sw.Commands().back(), "cdisplay aar analysis 9") << "no change pending: an ordinary display";
  ASSERT_TRUE(result);
  // A value inside an entry is addressed by the entry's class, its number in angle brackets and
  // the field name, joined by a dot.
  const std::string first = "korvathAARentry<korvEntryID:\"1\">.";
  const std::string second = "korvathAARentry<korvEntryID:\"2\">.";
  EXPECT_EQ(result->GetValue(first + "korvAARAnalysisTotalMin"), "7");
  EXPECT_EQ(result->GetValue(first + "korvRepeatCounter"), "1");
  EXPECT_EQ(result->GetValue(second + "korvAARAnalysisTotalMin"), "10");
  EXPECT_EQ(result->GetValue(second + "korvAARAnalysisCallType"), "udp");
  EXPECT_EQ(result->GetValue(second + "korvRepeatCounter"), "2");
  EXPECT_EQ(result->GetValue(second + "korvEntryID"), "2");
  // Dialed string 94 begins with 9 as well. Its row must not be numbered as a third entry of 9, so
  // the path names nothing and the value is empty.
  EXPECT_EQ(result->GetValue("korvathAARentry<korvEntryID:\"3\">.korvRepeatCounter"), "") << "94 is another key";

  // A counter that names no row is refused before anything is sent.
  const size_t before = sw.Commands().size();
  // 256 is 100 in hex, three digits, while a field id has two digits for the instance.
  change->SetValue("korvRepeatCounter", "256");
  EXPECT_NE(sw.Exec("MODIFY", change.get()), nim::protocol::DS_SUCCESS);
  // Only change commands are ruled out, from the index noted before the call; a display sent ahead
  // of the refusal would still pass.
  for (size_t i = before; i < sw.Commands().size(); ++i) EXPECT_EQ(sw.Commands()[i].rfind("cch", 0), std::string::npos);
}

// The driver's own change of call group 7, then a display without a key.
void ChangeGroupSevenAndDisplay(FamilySwitch& sw, KorvObjectHandler* handler) {
  // Both commands run on the same handler, which remembers the changed key between them. The
  // second one passes an empty key, and the handler is expected to fill in 7.
  nim::dsdriver::DSDriverIterator it(sw.driver.get());
  auto change = std::make_unique<CNodeList>(nullptr, "korvathCallGroup", nullptr, 0);
  change->SetValue("korvGroup", "7");
  change->SetValue("korvName", "sales");
  std::string key = "7";
  handler->RunCommand(sw.driver->GetConnector(), change.get(), nim::protocol::NODE_OP_MODIFY, key, &it, false);
  std::string none;
  auto query = std::make_unique<CNodeList>(nullptr, "korvathCallGroup", nullptr, 0);
  handler->RunCommand(sw.driver->GetConnector(), query.get(), nim::protocol::NODE_OP_QUERY, none, &it, false);
}

TEST(SpecialFamiliesTest, KeylessDisplaysOfAListAllTypeBecomeAListAtTheThird) {
  PbxScript script;
  // The prefix ends in a blank, so one reply serves a display without a key and the display of
  // group 7 alike.
  script.prefix_replies["cdisplay call-group "] = "f8003ff00\r\nd1\r\nt\r\n";
  // In a listing an "n" line parts two objects and the "t" line ends the reply; this one holds the
  // groups 1 and 2.
  script.prefix_replies["clist call-group"] = "f8003ff00\r\nd1\r\nn\r\nd2\r\nt\r\n";
  script.prefix_replies["cch call-group"] = "t\r\n";
  FamilySwitch sw({"korvathCallGroup"},
                  CallGroupSection(),
                  script);
  KorvObjectHandler* handler = sw.Handler("korvathCallGroup");
  ASSERT_NE(handler, nullptr);
  auto* connector = sw.driver->GetConnector();
  for (int i = 0; i < 3; ++i) {
    // The iterator and node are new on each round, so the count that turns the third display into
    // a list must live in the handler.
    nim::dsdriver::DSDriverIterator it(sw.driver.get());
    auto node = std::make_unique<CNodeList>(nullptr, "korvathCallGroup", nullptr, 0);
    std::string key;
    handler->RunCommand(connector, node.get(), nim::protocol::NODE_OP_QUERY, key, &it, false);
  }
  const std::vector<std::string> sent = sw.Commands();
  ASSERT_EQ(sent.size(), 3u);
  // With an empty key the command still has the blank after the object's name.
  EXPECT_EQ(sent[0], "cdisplay call-group ");
  EXPECT_EQ(sent[1], "cdisplay call-group ");
  EXPECT_EQ(sent[2], "clist call-group");

  // After a change the display shows the changed object.
  ChangeGroupSevenAndDisplay(sw, handler);
  EXPECT_EQ(sw.Commands().back(), "cdisplay call-group 7");
}

TEST(SpecialFamiliesTest, StaticIdsAreDisplayedOneByOne) {
  PbxScript script;
  script.prefix_replies["cdisp hunt-group 1"] = "d1\r\nt\r\n";
  // An "e" line carries an error. For a number that is not assigned, the displays go on with the
  // next one, and the gap is not counted as a failure.
  script.prefix_replies["cdisp hunt-group 2"] = "e0 8003ff00 edd8 Identifier not assigned\r\nt\r\n";
  script.prefix_replies["cdisp hunt-group 3"] = "d3\r\nt\r\n";
  FamilySwitch sw({"korvathHuntGroup"},
                  {"korvathHuntGroup\tKeys\tkorvGroup", "korvathHuntGroup\tZEPLName\thunt-group",
                   "korvathHuntGroup\tMinStaticID\t1", "korvathHuntGroup\tMaxStaticID\t3",
                   "korvathHuntGroup\tEntry1\t,korvGroup,,8003ff00,K R,,",
                   "korvathHuntGroup\tEntry2\t,korvName,,8005ff00,,,"},
                  script);
  KorvObjectHandler* handler = sw.Handler("korvathHuntGroup");
  ASSERT_NE(handler, nullptr);
  nim::dsdriver::DSDriverIterator it(sw.driver.get());
  // A last argument of 0 walks the configured range from MinStaticID to MaxStaticID, here 1 to 3;
  // another value displays that number alone.
  EXPECT_TRUE(handler->DisplayStaticIDs(&it, sw.driver->GetConnector(), 0));
  // Each display asks for the key field only.
  EXPECT_EQ(sw.Commands(), (std::vector<std::string>{"cdisp hunt-group 1\rf8003ff00", "cdisp hunt-group 2\rf8003ff00",
                                                     "cdisp hunt-group 3\rf8003ff00"}));
  // The unassigned number 2 leaves the status at 0 and adds no node, so three displays give the
  // two nodes 1 and 3.
  EXPECT_EQ(it.GetStatus(), 0);
  ASSERT_EQ(it.NodeCount(), 2u);
  EXPECT_EQ(it.TakeNode(0, false)->GetValue("korvGroup"), "1");
  EXPECT_EQ(it.TakeNode(1, false)->GetValue("korvGroup"), "3");

  // One wanted number only.
  nim::dsdriver::DSDriverIterator one(sw.driver.get());
  EXPECT_TRUE(handler->DisplayStaticIDs(&one, sw.driver->GetConnector(), 3));
  EXPECT_EQ(sw.Commands().back(), "cdisp hunt-group 3\rf8003ff00");
  EXPECT_EQ(one.NodeCount(), 1u);

  // A read-back of a type no display rule covers sends nothing.
  nim::dsdriver::DSDriverIterator none(sw.driver.get());
  const size_t sent = sw.Commands().size();
  // The refusal shows in three places: the return value -1, status 1 and a message that names the
  // type. The count taken before proves that the switch was not asked.
  EXPECT_EQ(handler->ReadBackObject(sw.driver->GetConnector(), nullptr, nim::protocol::NODE_OP_QUERY, "1", &none, false,
                                    std::string()),
            -1);
  EXPECT_EQ(none.GetStatus(), 1);
  EXPECT_NE(none.GetMessage().find("korvathHuntGroup"), std::string::npos) << none.GetMessage();
  EXPECT_EQ(sw.Commands().size(), sent);
}

TEST(SpecialFamiliesTest, ASilentSwitchEndsTheNumberedDisplaysAtTheBound) {
  PbxScript script;
  script.prefix_replies["cdisp hunt-group 1"] = "d1\r\nt\r\n";
  // No reply at all differs from the error line of the test above: silence means the session
  // cannot be relied on, so the walk stops instead of going on.
  script.unanswered = {"cdisp hunt-group 2"};
  FamilySwitch sw({"korvathHuntGroup"},
                  {"korvathHuntGroup\tKeys\tkorvGroup", "korvathHuntGroup\tZEPLName\thunt-group",
                   "korvathHuntGroup\tMinStaticID\t1", "korvathHuntGroup\tMaxStaticID\t3",
                   "korvathHuntGroup\tEntry1\t,korvGroup,,8003ff00,K R,,"},
                  script, 300);
  KorvObjectHandler* handler = sw.Handler("korvathHuntGroup");
  ASSERT_NE(handler, nullptr);
  nim::test::MessageRecord messages;
  nim::dsdriver::DSDriverIterator it(sw.driver.get());
  EXPECT_FALSE(handler->DisplayStaticIDs(&it, sw.driver->GetConnector(), 0));
  // Status 2 marks the timeout, where the unassigned number left 0. The bound is the 300
  // milliseconds given to the constructor.
  EXPECT_EQ(it.GetStatus(), 2);
  EXPECT_EQ(messages.Count("Timeout waiting for ZEPL data", nim::protocol::msg::MSG_ERROR), 1);
  EXPECT_EQ(sw.Commands().back(), "cdisp hunt-group 2\rf8003ff00") << "the third number is not displayed";
}

TEST(SpecialFamiliesTest, TheEntriesOfARepeatedTypeAreNamedByTheirNumber) {
  PbxScript script;
  // The "f" line names the columns by field id and the "d" line gives the values in the same
  // order: 8003ff00 is 5 and 8005ff00 is gold.
  script.prefix_replies["cdisplay cor 5"] = "f8003ff00\t8005ff00\r\nd5\tgold\r\nt\r\n";
  FamilySwitch sw({"korvathCor"},
                  {"korvathCor\tKeys\tkorvCor", "korvathCor\tZEPLName\tcor", "korvathCor\tEntryClassName\tkorvathCorEntry",
                   "korvathCor\tRepeatEntry\ttrue", "korvathCor\tEntry1\t,korvCor,,8003ff00,K R,,",
                   "korvathCor\tEntry2\t,korvCorName,,8005ff00,,,"},
                  script);
  auto query = std::make_unique<CNodeList>(nullptr, "korvathCor", nullptr, 0);
  query->SetValue("korvCor", "5");
  std::unique_ptr<CNode> result;
  ASSERT_EQ(sw.Exec("QUERY", query.get(), &result), nim::protocol::DS_SUCCESS);
  ASSERT_TRUE(result);
  // The key stays on the object itself, while the other field moves into an entry of class
  // korvathCorEntry. A single row is still numbered, as entry 1.
  EXPECT_EQ(result->GetValue("korvCor"), "5");
  EXPECT_EQ(result->GetValue("korvathCorEntry<korvEntryID:\"1\">.korvCorName"), "gold");
  EXPECT_EQ(result->GetValue("korvathCorEntry<korvEntryID:\"1\">.korvRepeatCounter"), "1");
  EXPECT_EQ(result->GetValue("korvEntryID"), "1");
}

TEST(SpecialFamiliesTest, LocationTypesNameTheLocationOfTheirObject) {
  PbxScript script;
  // The scripted prefix stops before the location number, so it answers for location 3 and for
  // location 1, and the test must look at the commands to see which was asked.
  script.prefix_replies["cdisplay data-module 1234 location"] = "f8003ff00\t8005ff00\r\nd1234\tsales\r\nt\r\n";
  script.prefix_replies["cdisp data-module location"] = "f8003ff00\t8005ff00\r\nd1234\tsales\r\nt\r\n";
  script.prefix_replies["cch data-module"] = "t\r\n";
  FamilySwitch sw({"korvathDataModule"},
                  {"korvathDataModule\tKeys\tkorvModule", "korvathDataModule\tZEPLName\tdata-module location",
                   "korvathDataModule\tLocationFormat\ttrue", "korvathDataModule\tExtraZEPLCommand\tlocation",
                   "korvathDataModule\tExtraZEPLCommandAttrName\tkorvLocation",
                   "korvathDataModule\tMinStaticID\t1", "korvathDataModule\tMaxStaticID\t1",
                   "korvathDataModule\tEntry1\t,korvModule,,8003ff00,K R,,",
                   "korvathDataModule\tEntry2\t,korvName,,8005ff00,,,", "korvathDataModule\tExtraEntry1\t,korvLocation,,0000,,,"},
                  script);
  auto change = std::make_unique<CNodeList>(nullptr, "korvathDataModule", nullptr, 0);
  change->SetOpType(nim::protocol::NODE_OP_MODIFY);
  change->SetValue("korvModule", "1234");
  change->SetValue("korvLocation", "3");
  change->SetValue("korvName", "support");
  // The return code is left unchecked, as the test is about the wording of the commands. More
  // commands may follow the change, hence at least two are asked for.
  sw.Exec("MODIFY", change.get());
  const std::vector<std::string> sent = sw.Commands();
  ASSERT_GE(sent.size(), 2u);
  // The configured name is "data-module location". The key goes between its two words and the
  // value of korvLocation after them, giving data-module 1234 location 3.
  EXPECT_EQ(sent[0], "cdisplay data-module 1234 location 3");
  EXPECT_EQ(sent[1].rfind("cch data-module 1234 location 3\r", 0), 0u) << sent[1];

  // A synchronisation's displays name the locations the numbered displays
  // found objects at.
  KorvObjectHandler* handler = sw.Handler("korvathDataModule");
  ASSERT_NE(handler, nullptr);
  nim::dsdriver::DSDriverIterator numbered(sw.driver.get());
  // MinStaticID and MaxStaticID are both 1, so one display is sent. It finds module 1234 at
  // location 1, and the handler keeps that pairing.
  ASSERT_TRUE(handler->DisplayStaticIDs(&numbered, sw.driver->GetConnector(), 0));
  auto query = std::make_unique<CNodeList>(nullptr, "korvathDataModule", nullptr, 0);
  query->SetValue("korvModule", "1234");
  std::unique_ptr<CNode> result;
  sw.Exec("read", query.get(), &result);
  // The query names no location, so the 1 comes from the numbered display and not from the earlier
  // change, which named 3.
  EXPECT_EQ(sw.Commands().back(), "cdisplay data-module 1234 location 1");
}

// Three keys of the AAR analysis table, the first with two rows.
const char kThreeKeys[] =
    "fca38ff1e\tca38ff01\t0004ff01\t807fff00\t8fe0ff01\t0002ff00\t0003ff01\t8081ff01\r\nd2\r\n"
    "d9\t7\t7\t1\taar\t\tn\r\nd9\t10\t10\t2\tudp\t\tn\r\nd94\t4\t4\t3\taar\t\ty\r\nd95\t5\t5\t3\taar\t\ty\r\nt\r\n";

TEST(SpecialFamiliesTest, ATableChangeOfAnotherLoginReadsEveryEntryBack) {
  PbxScript script;
  // The blank at the end makes this the reply for each of the keys 9, 94 and 95. The handler gets
  // the whole table every time and has to pick the rows of the key it asked for.
  script.prefix_replies["cdisplay aar analysis "] = kThreeKeys;
  script.prefix_replies["clist aar analysis"] = kThreeKeys;
  std::vector<std::string> section = AnalysisSection("korvathAARAnalysis", "aar analysis");
  section.push_back("korvathAARAnalysis\tModSwitchGetAllEntries\ttrue");
  FamilySwitch sw({"korvathAARAnalysis"}, section, script);
  KorvObjectHandler* handler = sw.Handler("korvathAARAnalysis");
  ASSERT_NE(handler, nullptr);
  // The fields are parted by tabs. The second is the login, the third the operation, the fourth
  // the object and the fifth the qualifier, and they come back as _loginId, _annOp and _annQual in
  // the contexts below.
  KorvHistoryRecord record = sw.Record("d9:05\tcraft\tcha\taar analysis\t9\t12/12");
  ASSERT_EQ(record.handler, handler);
  // AcceptNotification comes before ProcessNotification, as it may still replace the qualifier of
  // the record.
  ASSERT_TRUE(handler->AcceptNotification(record));
  nim::test::MessageRecord messages;
  ASSERT_EQ(handler->ProcessNotification(record), 0) << messages.All();
  EXPECT_EQ(messages.Count("Processing cha notif on aar analysis<9>"), 1);

  // The object is read, the table listed, and each key read back once.
  EXPECT_EQ(sw.Commands(), (std::vector<std::string>{"cdisplay aar analysis 9", "clist aar analysis",
                                                     "cdisplay aar analysis 9", "cdisplay aar analysis 94",
                                                     "cdisplay aar analysis 95"}));
  ASSERT_EQ(sw.host.nodes.size(), 3u);
  const char* states[] = {"MOD_BEGIN", "IN_PROGRESS", "MOD_END"};
  const char* keys[] = {"9", "94", "95"};
  // The first change opens the series, the last closes it, and those between are in progress. The
  // qualifier in each context is the entry's own key, so 94 and 95 do not carry the reported 9,
  // while login and operation stay those of the report.
  for (size_t i = 0; i < 3; ++i) {
    CNode& node = *sw.host.nodes[i];
    EXPECT_EQ(node.GetValue("MOD_STATE"), states[i]);
    EXPECT_EQ(node.GetValue("korvAARAnalysisDialedString"), keys[i]);
    EXPECT_EQ(node.GetOpType(), nim::protocol::NODE_OP_MODIFY);
    EXPECT_EQ(sw.host.contexts[i]->Get("_loginId"), "craft");
    EXPECT_EQ(sw.host.contexts[i]->Get("_annQual"), keys[i]);
    EXPECT_EQ(sw.host.contexts[i]->Get("_annOp"), "cha");
  }
  EXPECT_EQ(sw.host.nodes[0]->GetValue("korvathAARentry<korvEntryID:\"2\">.korvAARAnalysisCallType"), "udp");
  EXPECT_EQ(handler->NotifiedFamilyFlag(), kFamilyNone) << "the family's state is cleared afterwards";
}

// Polls every 5 milliseconds until the condition holds or the time is up, and returns whether it
// held. The steady clock keeps the bound right if the system time is changed.
template <typename Fn>
bool WaitFor(Fn&& condition, milliseconds timeout = milliseconds(10000)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  // One last look, so a condition that came true during the final sleep still counts.
  return condition();
}

// A switch whose AAR analysis table lists three entries, with a host that
// takes all of a changed table's entries.
struct ChangedTable {
  // The two members are initialised before this body runs although they are declared below it, so
  // section already holds the analysis lines when one more is added.
  ChangedTable() {
    script.echo = false;
    // This is the login of the listener's section in FamilySwitch; the two must stay the same.
    script.other_logins = {"watcher"};
    script.prefix_replies["cdisplay aar analysis "] = kThreeKeys;
    script.prefix_replies["clist aar analysis"] = kThreeKeys;
    section.push_back("korvathAARAnalysis\tModSwitchGetAllEntries\ttrue");
  }
  PbxScript script;
  std::vector<std::string> section = AnalysisSection("korvathAARAnalysis", "aar analysis");
};

TEST(SpecialFamiliesTest, TheListenerHandsEveryEntryOfAChangedTableToTheHost) {
  const ChangedTable table;
  FamilySwitch sw({"korvathAARAnalysis"}, table.section, table.script, 2000, true);
  sw.driver->AttachAgent(nullptr, 1);
  // The report is announced only once the listener's stream is open, since one sent earlier could
  // pass unseen.
  ASSERT_TRUE(WaitFor([&] { return sw.stand_in.Streams() == 1; }));
  sw.stand_in.Announce("craft", "cha", "aar analysis", "9");
  ASSERT_TRUE(WaitFor([&] { return sw.host.Count() == 3; }));
  // The wait above ends at the third change; this pause gives a surplus fourth one time to show up
  // before the count is checked again.
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(sw.host.Count(), 3u);
  EXPECT_EQ(sw.host.nodes.front()->GetValue("MOD_STATE"), "MOD_BEGIN");
  EXPECT_EQ(sw.host.nodes.back()->GetValue("MOD_STATE"), "MOD_END");
  EXPECT_EQ(sw.host.contexts.front()->Get("_loginId"), "craft");
}

// The switch refuses the listing of a changed table once: the failure is
// reported with the switch's own text, and the notification is tried again,
// so the table's entries still reach the host.
TEST(SpecialFamiliesTest, ARefusedListingOfAChangedTableIsReportedAndTriedAgain) {
  const ChangedTable table;
  FamilySwitch sw({"korvathAARAnalysis"}, table.section, table.script, 2000, true);
  // The reply is used for the first listing only; the next one gets the full table from the
  // script.
  sw.stand_in.ReplyOnce("clist aar analysis", "e0 0 c8e9 Switch busy please try later\r\nt\r\n");
  nim::test::MessageRecord messages;
  sw.driver->AttachAgent(nullptr, 1);
  ASSERT_TRUE(WaitFor([&] { return sw.stand_in.Streams() == 1; }));
  sw.stand_in.Announce("craft", "cha", "aar analysis", "9");
  ASSERT_TRUE(WaitFor([&] { return sw.host.Count() == 3; })) << messages.All();
  // The message carries the words of the error line without the codes in front of them.
  EXPECT_EQ(messages.Count("Failed processing notification on aar analysis<9> : Switch busy please try later",
                           nim::protocol::msg::MSG_ERROR),
            1)
      << messages.All();
  const auto sent = sw.Commands();
  // One listing was refused and one answered. The series at the host starts with MOD_BEGIN, so the
  // failed attempt left nothing in front of it.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "clist aar analysis"), 2);
  EXPECT_EQ(sw.host.nodes.front()->GetValue("MOD_STATE"), "MOD_BEGIN");
  EXPECT_EQ(sw.host.nodes.back()->GetValue("MOD_STATE"), "MOD_END");
}

TEST(SpecialFamiliesTest, AnEntryThatCannotBeReadEndsTheNotificationAtTheBound) {
  PbxScript script;
  script.prefix_replies["cdisplay aar analysis "] = kThreeKeys;
  script.prefix_replies["clist aar analysis"] = kThreeKeys;
  // The switch never answers the read of one entry.
  script.unanswered = {"cdisplay aar analysis 94"};
  std::vector<std::string> section = AnalysisSection("korvathAARAnalysis", "aar analysis");
  section.push_back("korvathAARAnalysis\tModSwitchGetAllEntries\ttrue");
  FamilySwitch sw({"korvathAARAnalysis"}, section, script, 500);
  KorvObjectHandler* handler = sw.Handler("korvathAARAnalysis");
  ASSERT_NE(handler, nullptr);
  KorvHistoryRecord record = sw.Record("d9:05\tcraft\tcha\taar analysis\t9\t12/12");
  nim::test::MessageRecord messages;
  EXPECT_EQ(handler->ProcessNotification(record), -1);
  // Two messages are expected: this general one, and the one below that names the entry and the
  // actual cause.
  EXPECT_EQ(messages.Count("Possibly entry was deleted on switch before it could be processed", nim::protocol::msg::MSG_ERROR), 1)
      << messages.All();
  EXPECT_EQ(messages.Count("aar analysis<94> : Timeout waiting for ZEPL data"), 1) << messages.All();
  // 94 is the second of the three keys. Entry 95 is not tried after it.
  EXPECT_EQ(sw.Commands().back(), "cdisplay aar analysis 94");
  // The entry read before the failure went out; nothing after it.
  EXPECT_EQ(sw.host.nodes.size(), 1u);
}

TEST(SpecialFamiliesTest, ATypeThatNeedsEveryEntryButMayNotReadThemRefusesTheNotification) {
  std::vector<std::string> section = AnalysisSection("korvathAARAnalysis", "aar analysis");
  // ModSwitchGetAllEntries is left out on purpose: the type says it needs all entries, but nothing
  // allows reading them.
  section.push_back("korvathAARAnalysis\tModSwitchNeedGetAllEntries\ttrue");
  FamilySwitch sw({"korvathAARAnalysis"}, section, TableScript());
  KorvObjectHandler* handler = sw.Handler("korvathAARAnalysis");
  ASSERT_NE(handler, nullptr);
  KorvHistoryRecord record = sw.Record("d9:05\tcraft\tcha\taar analysis\t9\t12/12");
  nim::test::MessageRecord messages;
  EXPECT_EQ(handler->ProcessNotification(record), -1);
  EXPECT_EQ(messages.Count("A notification from switch was received for object korvathAARAnalysis however",
                           nim::protocol::msg::MSG_ERROR),
            1);
  // The message names the section, so that the reader knows where the setting belongs. The refusal
  // comes before any command and before any change is handed to the host.
  EXPECT_EQ(messages.Count("in the [korvathAARAnalysis] section"), 1);
  EXPECT_TRUE(sw.Commands().empty());
  EXPECT_TRUE(sw.host.nodes.empty());
}

// The switch's report of the driver's own change of an authorization code
// names the code the change named; another login's change keeps its own.
TEST(SpecialFamiliesTest, TheReportOfTheDriversOwnAuthorizationCodeChangeNamesItsCode) {
  PbxScript script;
  script.prefix_replies["cch authorization-code"] = "t\r\n";
  FamilySwitch sw({"korvathAuthCode"},
                  {"korvathAuthCode\tKeys\tkorvAuthCode", "korvathAuthCode\tZEPLName\tauthorization-code",
                   "korvathAuthCode\tEntry1\t,korvAuthCode,,6a00ff00,K R,,",
                   "korvathAuthCode\tEntry2\t,korvAuthCor,,6a01ff00,,,"},
                  script);
  KorvObjectHandler* handler = sw.Handler("korvathAuthCode");
  ASSERT_NE(handler, nullptr);
  nim::dsdriver::DSDriverIterator it(sw.driver.get());
  auto change = std::make_unique<CNodeList>(nullptr, "korvathAuthCode", nullptr, 0);
  change->SetValue("korvAuthCode", "4711");
  change->SetValue("korvAuthCor", "3");
  std::string key = "4711";
  ASSERT_EQ(handler->RunCommand(sw.driver->GetConnector(), change.get(), nim::protocol::NODE_OP_MODIFY, key, &it, false),
            0);
  // RunCommand is called directly, so the change goes out alone, without the display that precedes
  // it in a MODIFY through the driver.
  ASSERT_EQ(sw.Commands().size(), 1u);

  // The order of the rows matters. The first "*" takes the remembered 4711, and 5555 is a code of
  // its own and stays. By the last report nothing is remembered any more, so "*" stays as it is.
  const struct {
    const char* qualifier;
    const char* expected;
  } reports[] = {{"*", "4711"}, {"5555", "5555"}, {"*", "*"}};
  for (const auto& report : reports) {
    KorvHistoryRecord record =
        sw.Record(std::string("d9:05\tcraft\tcha\tauthorization-code\t") + report.qualifier + "\t12/12");
    ASSERT_TRUE(handler->AcceptNotification(record));
    EXPECT_EQ(record.qualifier, report.expected) << report.qualifier;
  }
}

// A type listed on every change of the switch: a report without a key after
// the driver's own change names the changed object, and processing a
// report starts the counting of keyless displays anew.
TEST(SpecialFamiliesTest, AListAllTypesReportNamesTheDriversChangeAndResetsTheDisplayCount) {
  PbxScript script;
  script.prefix_replies["cdisplay call-group "] = "f8003ff00\r\nd7\r\nt\r\n";
  script.prefix_replies["cch call-group"] = "t\r\n";
  FamilySwitch sw({"korvathCallGroup"},
                  CallGroupSection(),
                  script);
  KorvObjectHandler* handler = sw.Handler("korvathCallGroup");
  ASSERT_NE(handler, nullptr);
  ChangeGroupSevenAndDisplay(sw, handler);
  // Makes sure there is a count to reset; otherwise the check at the end would prove nothing.
  ASSERT_NE(handler->DisplayCounter(), 0);

  // Two tabs in a row leave the qualifier empty, and AcceptNotification fills in the 7 of the
  // change made above.
  KorvHistoryRecord record = sw.Record("d9:05\tcraft\tcha\tcall-group\t\t12/12");
  ASSERT_TRUE(handler->AcceptNotification(record));
  EXPECT_EQ(record.qualifier, "7");
  nim::test::MessageRecord messages;
  ASSERT_EQ(handler->ProcessNotification(record), 0) << messages.All();
  EXPECT_EQ(messages.Count("Processing cha notif on call-group<7>"), 1) << messages.All();
  // Processing sets the count back to 0, and the one display it then sends makes it 1.
  EXPECT_EQ(handler->DisplayCounter(), 1) << "counted anew from the report's own display";
}

// While the driver's own change of a routing table is on its way, a report
// of the table is read as one object: the change's own run lists the table.
TEST(SpecialFamiliesTest, ATableReportDuringTheDriversOwnChangeReadsOneObject) {
  PbxScript script = TableScript();
  script.prefix_replies["cdisplay aar analysis "] = kThreeKeys;
  script.prefix_replies["clist aar analysis"] = kThreeKeys;
  std::vector<std::string> section = AnalysisSection("korvathAARAnalysis", "aar analysis");
  section.push_back("korvathAARAnalysis\tModSwitchGetAllEntries\ttrue");
  FamilySwitch sw({"korvathAARAnalysis"}, section, script);
  KorvObjectHandler* handler = sw.Handler("korvathAARAnalysis");
  ASSERT_NE(handler, nullptr);
  nim::dsdriver::DSDriverIterator it(sw.driver.get());
  auto change = std::make_unique<CNodeList>(nullptr, "korvathAARAnalysis", nullptr, 0);
  change->SetValue("korvAARAnalysisDialedString", "9");
  change->SetValue("korvAARAnalysisCallType", "udp");
  std::string key = "9";
  // The change is run without the listing that a MODIFY through the driver would add, so the table
  // still counts as being changed when the report arrives.
  handler->RunCommand(sw.driver->GetConnector(), change.get(), nim::protocol::NODE_OP_MODIFY, key, &it, false);
  // Marks where the commands of the report begin, so that those of the change are not counted
  // below.
  const size_t sent = sw.Commands().size();

  KorvHistoryRecord record = sw.Record("d9:05\tcraft\tcha\taar analysis\t9\t12/12");
  ASSERT_TRUE(handler->AcceptNotification(record));
  nim::test::MessageRecord messages;
  ASSERT_EQ(handler->ProcessNotification(record), 0) << messages.All();
  ASSERT_EQ(sw.host.nodes.size(), 1u);
  // An empty state marks a change that stands alone and not one of a series, although the section
  // asks for all entries.
  EXPECT_EQ(sw.host.nodes[0]->GetValue("MOD_STATE"), "");
  const std::vector<std::string> commands = sw.Commands();
  // The prefix ends in 9 without a line end, so it covers displays of 94 and 95 as well.
  EXPECT_EQ(std::count_if(commands.begin() + static_cast<long>(sent), commands.end(),
                          [](const std::string& c) { return c.rfind("cdisplay aar analysis 9", 0) == 0; }),
            0)
      << "no entry is read back one by one";
}

// A family's listing of megabytes (the authorization codes of a large
// switch), read whole on a report of one of its codes: the session's cap
// on text nobody takes does not cut it, and the code the report names,
// the last of the listing, is read back.
TEST(SpecialFamiliesTest, AThreeMegabyteAuthorizationCodeListingIsReadWhole) {
  std::string listing = "f8003ff00\t8004ff00\r\n";
  std::string last;
  // The loop stops at 3 MiB, 3145728 characters, and all codes have seven digits. The heading is
  // 20 characters and a record 15 or 16 with its "n" line, so it ends with code 197843, which
  // makes last 1197843.
  for (int code = 0; listing.size() < (3u << 20); ++code) {
    if (code > 0) listing += "n\r\n";
    last = std::to_string(1000000 + code);
    listing += "d" + last + "\t" + std::to_string(code % 100) + "\r\n";
  }
  listing += "t\r\n";
  PbxScript script;
  script.prefix_replies["clist authorization-code"] = listing;
  // The read-back may use either of two forms of the command, and each has its reply; the second
  // form has one more column in front.
  script.prefix_replies["cdisplay authorization-code " + last] = "f8003ff00\t8004ff00\r\nd" + last + "\t7\r\nt\r\n";
  script.prefix_replies["cdisplay auth " + last] = "f0001ff00\t8003ff00\t8004ff00\r\nd1\t" + last + "\t7\r\nt\r\n";
  FamilySwitch sw({"korvathAuthCodes"},
                  {"korvathAuthCodes\tKeys\tkorvAuthCode", "korvathAuthCodes\tZEPLName\tauthorization-code",
                   "korvathAuthCodes\tModSwitchGetAllEntries\ttrue", "korvathAuthCodes\tListAllSelective\ttrue",
                   "korvathAuthCodes\tEntry1\t,korvAuthCode,,8003ff00,K R,,",
                   "korvathAuthCodes\tEntry2\t,korvAuthCor,,8004ff00,,,"},
                  script, 20000);
  KorvObjectHandler* handler = sw.Handler("korvathAuthCodes");
  ASSERT_NE(handler, nullptr);
  KorvHistoryRecord record = sw.Record("d9:05\tcraft\tcha\tauthorization-code\t" + last + "\t12/12");
  ASSERT_TRUE(handler->AcceptNotification(record));
  nim::test::MessageRecord messages;
  ASSERT_EQ(handler->ProcessNotification(record), 0) << messages.All().substr(0, 2000);
  // ListAllSelective narrows the read-back to the reported code, so one change arrives although
  // the listing holds almost 200000 codes.
  ASSERT_EQ(sw.host.Count(), 1u) << messages.All().substr(0, 2000);
  EXPECT_EQ(sw.host.nodes[0]->GetValue("korvAuthCode"), last);
  // The listing gives the last code the value 43, from 197843 % 100, so the 7 can only come from
  // the display that reads it back.
  EXPECT_EQ(sw.host.nodes[0]->GetValue("korvAuthCor"), "7");
  // A session cut off by the size of the reply would have had to connect again, and the count
  // would be above 1.
  EXPECT_EQ(sw.stand_in.Connections(), 1) << "the session was kept";
}

}  // namespace
}  // namespace nim::pbx
