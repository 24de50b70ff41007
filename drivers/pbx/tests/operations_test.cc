// The switch driver's operations and listings against the stand-in's
// object store, through the driver's ExecCommand and GetIterator.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver/korv_driver.h"
#include "driver/korv_object_handler.h"
#include "layout/layout.h"
#include "pbx_stand_in.h"
#include "pbx_test_support.h"
#include "protocol/earlier_try.h"
#include "session/korv_connector.h"
#include "support/temp_dir.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolResult;

namespace nim::pbx {
namespace {

using nim::sim::PbxFault;
using nim::sim::PbxObjectType;
using nim::sim::PbxScript;
using nim::sim::PbxStandIn;
using std::chrono::milliseconds;

constexpr uint32_t kExtension = 0x8003ff00, kName = 0x8005ff00, kType = 0x8004ff00;

std::vector<std::string> StationSection() {
  return {"Keys\tkorvExtension",
          "ZEPLName\tstation",
          "ListCommand\tlist station",
          "Entry1\t,korvExtension,,8003ff00,K R,,",
          "Entry2\t,korvName,,8005ff00,,,",
          "Entry3\t,korvType,,8004ff00,,8410,",
          "ExtraEntry1\t,korvSite,,0000,,%DSID%,"};
}

struct Switch {
  // `extra` holds lines for the station section without the section name, while `connection` holds
  // complete lines that name their section.
  explicit Switch(const std::vector<std::string>& extra = {}, const std::vector<std::string>& connection = {},
                  milliseconds historyWait = kHistoryListWait, const PbxScript& script = PbxScript())
      : stand_in(script) {
    std::map<std::string, std::string> keys;
    std::vector<std::string> lines = {"_ROOT_\tType1\tkorvathStation",
                                      "_ROOT_\tType2\tkorvathCovremoteGroup",
                                      "_ROOT_\tConnectorSection\t_connection_",
                                      "_connection_\tServer\t127.0.0.1",
                                      "_connection_\tPort\t" + std::to_string(stand_in.Port()),
                                      "_connection_\tLogin\tadmin",
                                      "_connection_\tPassword\tsecret",
                                      "_connection_\tPromptTimeout\t2000",
                                      "_connection_\tZEPL\tt3",
                                      "_variables_\tDSID\tPBX1",
                                      "korvathCovremoteGroup\tKeys\tkorvGroup",
                                      "korvathCovremoteGroup\tZEPLName\tcoverage remote",
                                      "korvathCovremoteGroup\tEntry1\t,korvGroup,,3001ff00,K R,,",
                                      "korvathCovremoteGroup\tEntry2\t,korvRemote,,3002ff00,,,"};
    for (const auto& line : StationSection()) {
      lines.push_back("korvathStation\t" + line);
      // Splits at the first tab, so "Keys\tkorvExtension" is stored as "korvExtension" under
      // "Keys".
      keys[line.substr(0, line.find('\t'))] = line.substr(line.find('\t') + 1);
    }
    for (const auto& line : extra) lines.push_back("korvathStation\t" + line);
    for (const auto& line : connection) lines.push_back(line);
    stand_in.Store().AddType(PbxObjectType::FromSection(keys));
    stand_in.Store().AddType(PbxObjectType::FromSection(
        {{"ZEPLName", "coverage remote"}, {"Keys", "korvGroup"}, {"Entry1", ",korvGroup,,3001ff00,K R,,"},
         {"Entry2", ",korvRemote,,3002ff00,,,"}}));
    KorvFactories factories = KorvFactories::Default();
    // Captured by value, since the parameter is gone once this constructor returns. The factory
    // replaces the normal timings with short ones, which keeps logging in and waiting for a quiet
    // line from slowing the tests.
    factories.connector = [historyWait](nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config,
                                        const std::string& section) -> std::unique_ptr<nim::dsdriver::DSConnector> {
      KorvTimings t;
      t.history_wait = historyWait;
      t.transport.byte_pause = milliseconds(0);
      t.transport.idle_wait = milliseconds(50);
      t.transport.connect_timeout = milliseconds(2000);
      t.ready_wait = milliseconds(2000);
      t.logoff_pause = milliseconds(10);
      return std::make_unique<KorvConnector>(owner, config, section, t);
    };
    driver = std::make_unique<KorvDriver>("PBX1", nim::test::ConfigFrom(lines).release(), kDriverName, factories);
    driver->Connect();
  }

  // The tests pair `op` with the operation's name: 1 for ADD, 2 for MODIFY, 3 for DELETED and 4
  // for QUERY. An empty key leaves the key attribute out altogether instead of setting it to an
  // empty value.
  std::unique_ptr<CNode> Station(const std::string& key, int op,
                                 const std::vector<std::pair<std::string, std::string>>& values = {}) {
    auto node = std::make_unique<CNodeList>(nullptr, "korvathStation", nullptr, 0);
    node->SetOpType(op);
    if (!key.empty()) node->SetValue("korvExtension", key);
    for (const auto& [path, value] : values) node->SetValue(path, value);
    return node;
  }
  DSProtocolResult Exec(const char* operation, CNode* node, std::unique_ptr<CNode>* result = nullptr,
                        CContext* context = nullptr) {
    return nim::test::ExecOn(driver.get(), operation, node, result, context);
  }
  std::vector<std::string> Commands() { return stand_in.Commands(); }

  // Declared before the driver and therefore destroyed after it, so the switch is still there
  // while the driver shuts down.
  PbxStandIn stand_in;
  std::unique_ptr<KorvDriver> driver;
};

TEST(KorvOperationsTest, AddModifyAndDeleteRunTheirCommandSequences) {
  Switch sw;
  nim::test::MessageRecord messages;
  auto add = sw.Station("1234", 1, {{"korvName", "Lobby"}});
  std::unique_ptr<CNode> result;
  // The result is "modified" because the read-back holds more than was asked for: the request gave
  // only a name, and the switch added the type.
  EXPECT_EQ(sw.Exec("ADD", add.get(), &result), nim::protocol::DS_SUCCESS_MODIFIED) << messages.All();
  // An addition takes three steps: a display to see that the number is free, the add itself, and a
  // display to read back what the switch made of it.
  EXPECT_EQ(sw.Commands(), (std::vector<std::string>{"cdisplay station 1234",
                                                     "cadd station 1234\rf8005ff00\rdLobby",
                                                     "cdisplay station 1234"}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetValue("korvType"), "8410") << "the value the switch filled in";
  // No field of the switch supplies this; it is %DSID% replaced by the value from `_variables_`.
  EXPECT_EQ(result->GetValue("korvSite"), "PBX1");
  EXPECT_EQ(sw.stand_in.Store().Get("station", "1234")[kName], "Lobby");

  auto modify = sw.Station("1234", 2, {{"korvName", "Hall"}});
  EXPECT_EQ(sw.Exec("MODIFY", modify.get()), nim::protocol::DS_SUCCESS);
  const std::vector<std::string> sent = sw.Commands();
  ASSERT_EQ(sent.size(), 6u);
  // The command record runs on through the whole session, so the addition's three commands are
  // skipped here.
  EXPECT_EQ(std::vector<std::string>(sent.begin() + 3, sent.end()),
            (std::vector<std::string>{"cdisplay station 1234", "cch station 1234\rf8005ff00\rdHall",
                                      "cdisplay station 1234"}));
  EXPECT_EQ(sw.stand_in.Store().Get("station", "1234")[kName], "Hall");

  auto gone = sw.Station("1234", 3);
  EXPECT_EQ(sw.Exec("DELETED", gone.get()), nim::protocol::DS_SUCCESS);
  EXPECT_EQ(sw.Commands().back(), "cremove station 1234");
  // Three commands for the addition, three for the change and one for the removal: by default a
  // deletion sends no display before or after.
  EXPECT_EQ(sw.Commands().size(), 7u);
  EXPECT_FALSE(sw.stand_in.Store().Has("station", "1234"));
}

TEST(KorvOperationsTest, RefusalsAndShortcuts) {
  {
    Switch sw;
    sw.stand_in.Store().Put("station", "1234", {{kName, "Lobby"}, {kType, "8410"}});
    auto add = sw.Station("1234", 1, {{"korvName", "x"}});
    EXPECT_EQ(sw.Exec("ADD", add.get()), nim::protocol::DS_ALREADY_EXISTS);
    // The first display finds the station, and the addition ends there without sending an add.
    EXPECT_EQ(sw.Commands().size(), 1u);
    auto missing = sw.Station("999", 2, {{"korvName", "x"}});
    EXPECT_EQ(sw.Exec("MODIFY", missing.get()), nim::protocol::DS_NOT_FOUND);
    EXPECT_EQ(sw.Commands().back(), "cdisplay station 999");

    // The switch already holds what a commit asks for: no change is sent.
    auto same = sw.Station("1234", 2, {{"korvName", "Lobby"}});
    // This context entry marks the change as a commit, which lets the driver stop when the display
    // already shows the wanted values.
    CContext commit;
    commit.Set("_commit", "modified");
    EXPECT_EQ(sw.Exec("MODIFY", same.get(), nullptr, &commit), nim::protocol::DS_SUCCESS);
    EXPECT_EQ(sw.Commands().back(), "cdisplay station 1234");
    // One display each for the refused addition, the missing station and the commit, and no
    // command that changes anything.
    EXPECT_EQ(sw.Commands().size(), 3u);

    // An addition an earlier try of which may have made it: the switch's
    // station counts as made only when it holds the addition's values;
    // another name at the number is refused as without the earlier try.
    const struct {
      const char* name;
      DSProtocolResult result;
    } earlier_tries[] = {{"Lobby", nim::protocol::DS_SUCCESS}, {"Other", nim::protocol::DS_ALREADY_EXISTS}};
    for (const auto& tried : earlier_tries) {
      auto again = sw.Station("1234", 1, {{"korvName", tried.name}});
      CContext unknown;
      // Tells the driver that an earlier attempt may have reached the switch, so an existing
      // station is compared with the request before it is refused.
      unknown.Set(nim::protocol::kMayHaveBeenMadeKey, "1");
      EXPECT_EQ(sw.Exec("ADD", again.get(), nullptr, &unknown), tried.result) << tried.name;
      EXPECT_EQ(sw.Commands().back(), "cdisplay station 1234") << tried.name;
    }
    // Two more displays on top of the three, and still no add: both verdicts come from the display
    // alone.
    EXPECT_EQ(sw.Commands().size(), 5u);
    EXPECT_EQ(sw.stand_in.Store().Get("station", "1234")[kName], "Lobby");

    // A node without its key.
    auto keyless = sw.Station("", 2, {{"korvName", "x"}});
    CContext context;
    EXPECT_EQ(sw.Exec("MODIFY", keyless.get(), nullptr, &context), nim::protocol::DS_FAILURE);
    EXPECT_EQ(context.Get("_message"), "Object of type korvathStation doesn't have key korvExtension specified.\n");
    // The missing key is noticed before anything is sent, so the count stays at five.
    EXPECT_EQ(sw.Commands().size(), 5u);

    // A read-back equal to the request gives no result node.
    auto full = sw.Station("1234", 2, {{"korvName", "Foyer"}, {"korvType", "8410"}});
    std::unique_ptr<CNode> result;
    EXPECT_EQ(sw.Exec("MODIFY", full.get(), &result), nim::protocol::DS_SUCCESS);
    EXPECT_FALSE(result);
  }
  {
    // With this setting an existing station does not stop an addition: after the display the
    // values go out as a change, "cch" instead of "cadd".
    Switch sw({"ZEPLaddAsChange\ttrue"});
    sw.stand_in.Store().Put("station", "1234", {{kName, "Lobby"}});
    auto add = sw.Station("1234", 1, {{"korvName", "x"}});
    EXPECT_NE(sw.Exec("ADD", add.get()), nim::protocol::DS_ALREADY_EXISTS);
    EXPECT_EQ(sw.Commands()[1], "cch station 1234\rf8005ff00\rdx");
  }
  {
    // The store is empty here. With this setting a deletion displays the object first, and when
    // there is none it succeeds without sending a remove.
    Switch sw({"DeleteAsEmpty\ttrue"});
    auto gone = sw.Station("1234", 3);
    EXPECT_EQ(sw.Exec("DELETED", gone.get()), nim::protocol::DS_SUCCESS);
    EXPECT_EQ(sw.Commands(), std::vector<std::string>{"cdisplay station 1234"});
  }
  {
    Switch sw;
    sw.stand_in.Store().Put("coverage remote", "5", {{0x3002ff00, "x"}});
    auto group = std::make_unique<CNodeList>(nullptr, "korvathCovremoteGroup", nullptr, 0);
    group->SetOpType(4);
    // The word "group" and the blanks around the number are stripped from the key, and the cleaned
    // value is written back into the caller's node before the command is built.
    group->SetValue("korvGroup", " group 5 ");
    std::unique_ptr<CNode> result;
    EXPECT_EQ(sw.Exec("QUERY", group.get(), &result), nim::protocol::DS_SUCCESS);
    EXPECT_EQ(group->GetValue("korvGroup"), "5");
    EXPECT_EQ(sw.Commands(), std::vector<std::string>{"cdisplay coverage remote 5"});
  }
}

TEST(KorvOperationsTest, RepliesThatFailOrFindNothing) {
  // A list bound of 300 ms gives a wait of 600 ms, because the wait is twice the bound. That keeps
  // the silent case further down short.
  Switch sw({}, {"_Connection_Root_\tResponseTimeoutList\t300"});
  sw.stand_in.Store().Put("station", "1234", {{kName, "Lobby"}});
  // An error line answers a query "not found" but leaves the pre-display's
  // verdict to the operation.
  auto query = sw.Station("1234", 4);
  // The fault applies to the next reply only, so it has to be set again before each command that
  // should fail.
  sw.stand_in.Store().FailNext(PbxFault::kErrorLine, "e0 0 edd8 Extension not assigned");
  EXPECT_EQ(sw.Exec("QUERY", query.get()), nim::protocol::DS_NOT_FOUND);
  auto modify = sw.Station("1234", 2, {{"korvName", "x"}});
  sw.stand_in.Store().FailNext(PbxFault::kErrorLine, "e0 0 edd8 Extension not assigned");
  nim::test::MessageRecord messages;
  EXPECT_EQ(sw.Exec("MODIFY", modify.get()), nim::protocol::DS_NOT_FOUND);
  EXPECT_EQ(messages.Count("Object korvathStation<1234> doesn't exist. Update rejected."), 1);

  // A garbled display is a failure, never "not found".
  sw.stand_in.Store().FailNext(PbxFault::kMalformed);
  EXPECT_EQ(sw.Exec("QUERY", query.get()), nim::protocol::DS_FAILURE);
  sw.stand_in.Store().FailNext(PbxFault::kMalformed);
  EXPECT_EQ(sw.Exec("MODIFY", modify.get()), nim::protocol::DS_FAILURE);
  // The garbled reply hit the display before the change, so the change was not made and the old
  // name is still there.
  EXPECT_EQ(sw.stand_in.Store().Get("station", "1234")[kName], "Lobby");

  // A silent switch: the wait ends at twice the list bound, the session is
  // given up as lost and the late reply is never read.
  sw.stand_in.Store().FailNext(PbxFault::kSilent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(sw.Exec("QUERY", query.get()), DSProtocolException);
  const auto took = std::chrono::steady_clock::now() - start;
  // The expected wait is 600 ms; the lower limit leaves 50 ms of slack for timer differences, and
  // the upper one only guards against a wait that falls back to a much longer bound.
  EXPECT_GE(took, milliseconds(550));
  EXPECT_LT(took, milliseconds(5000));
  EXPECT_EQ(sw.driver->GetStatus().ConnectionStatus(), nim::protocol::DSProtocolStatus::CONN_CLOSED);
  EXPECT_EQ(messages.Count("Timeout waiting for ZEPL data."), 1);
  // Logging in again gives a working session.
  sw.driver->Connect();
  std::unique_ptr<CNode> result;
  EXPECT_EQ(sw.Exec("QUERY", query.get(), &result), nim::protocol::DS_SUCCESS);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetValue("korvName"), "Lobby");
  // The login in the constructor and the one after the time-out; the lost session was not reused.
  EXPECT_EQ(sw.stand_in.Connections(), 2);
}

TEST(KorvOperationsTest, SomeDisplaysGoOutAsLists) {
  Switch all({"ConfigAllFormat\ttrue"});
  all.stand_in.Store().Put("station", "1234", {{kName, "Lobby"}});
  auto query = all.Station("1234", 4);
  std::unique_ptr<CNode> result;
  EXPECT_EQ(all.Exec("QUERY", query.get(), &result), nim::protocol::DS_SUCCESS);
  // A station found is followed by the reading of its set's status.
  EXPECT_EQ(all.Commands(), (std::vector<std::string>{"clist station 1234", "cstatus sta 1234 "}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetValue("korvName"), "Lobby");

  Switch versions({"ZEPLName\tconfiguration software-versions", "Keys\tkorvVersion"});
  auto node = std::make_unique<CNodeList>(nullptr, "korvathStation", nullptr, 0);
  node->SetOpType(4);
  node->SetValue("korvVersion", "1");
  versions.Exec("QUERY", node.get());
  EXPECT_EQ(versions.Commands(), std::vector<std::string>{"clist configuration software-versions 1"});
}

TEST(KorvOperationsTest, StationsCarryTheirSetsAddresses) {
  PbxScript script;
  // Replies are chosen by the beginning of the command, which gives each of the three stations its
  // own outcome: a full status, a partial one and none at all.
  script.prefix_replies["cstatus sta 1234 "] =
      nim::sim::FixtureReply(std::string(NIMBREL_PBX_FIXTURES) + "/station_status.txt");
  // No IP field, and a MAC column whose first value is no address.
  script.prefix_replies["cstatus sta 1235 "] = "f8003ff00\t6e00ff00\t6e01ff00\r\nd1235\t1:2\t00:1a:2b:3c:4d:5f\r\nt\r\n";
  script.unanswered = {"cstatus sta 1236 "};
  // The addresses are configured like any attribute, so a change would
  // carry them if the station handler let it.
  Switch sw({"Entry4\t,korvMacAddress,,6e00ff00,,,", "Entry5\t,korvSetEndIPAddress,,6603ff00,,,"},
            {"_Connection_Root_\tResponseTimeoutSpecial\t1500"}, kHistoryListWait, script);
  for (const char* key : {"1234", "1235", "1236"}) sw.stand_in.Store().Put("station", key, {{kName, "Lobby"}});

  std::unique_ptr<CNode> result;
  auto query = sw.Station("1234", 4);
  {
    // Scoped to the one query, so the record holds nothing from the later stations, where a
    // warning is expected.
    nim::test::MessageRecord quiet;
    ASSERT_EQ(sw.Exec("QUERY", query.get(), &result), nim::protocol::DS_SUCCESS);
    // A status read that went well is no warning or error for the operator.
    EXPECT_EQ(quiet.Count("", nim::protocol::msg::MSG_WARNING) + quiet.Count("", nim::protocol::msg::MSG_ERROR), 0)
        << quiet.All();
  }
  EXPECT_EQ(sw.Commands(), (std::vector<std::string>{"cdisplay station 1234", "cstatus sta 1234 "}));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetValue("korvName"), "Lobby");
  EXPECT_EQ(result->GetValue("korvSetEndIPAddress"), "192.168.10.21");
  EXPECT_EQ(result->GetValue("korvMacAddress"), "00:1a:2b:3c:4d:5e");

  query = sw.Station("1235", 4);
  ASSERT_EQ(sw.Exec("QUERY", query.get(), &result), nim::protocol::DS_SUCCESS);
  ASSERT_TRUE(result);
  // An answered status without the IP field gives a single blank, while an unanswered one, further
  // down, leaves the attribute empty.
  EXPECT_EQ(result->GetValue("korvSetEndIPAddress"), " ");
  // "1:2" in the first MAC column is passed over, and the value comes from the next column.
  EXPECT_EQ(result->GetValue("korvMacAddress"), "00:1a:2b:3c:4d:5f");

  // Changes never write the addresses, and their read-back reads no status.
  const size_t before = sw.Commands().size();
  auto change = sw.Station("1234", 2, {{"korvName", "Hall"}, {"korvMacAddress", "aa:bb:cc:dd:ee:ff:00"},
                                       {"korvSetEndIPAddress", "10.0.0.1"}});
  ASSERT_EQ(sw.Exec("MODIFY", change.get()), nim::protocol::DS_SUCCESS);
  auto add = sw.Station("4711", 1, {{"korvName", "New"}, {"korvSetEndIPAddress", "10.0.0.2"}});
  // The result is "modified" because of the type that the switch filled in, not because of the
  // address, which was left out of the command.
  ASSERT_EQ(sw.Exec("ADD", add.get()), nim::protocol::DS_SUCCESS_MODIFIED);
  const std::vector<std::string> sent = sw.Commands();
  ASSERT_GT(sent.size(), before);
  // Looks at the commands sent since `before` for the field ids of the two addresses and for a
  // status request; the queries above did send such requests.
  for (size_t i = before; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].find("6e00ff00"), std::string::npos) << sent[i];
    EXPECT_EQ(sent[i].find("6603ff00"), std::string::npos) << sent[i];
    EXPECT_EQ(sent[i].find("cstatus"), std::string::npos) << sent[i];
  }
  EXPECT_EQ(sw.stand_in.Store().Get("station", "1234").at(kName), "Hall");

  // A switch that never answers the status: the station comes back without
  // its addresses once the bounded wait ends, and the time-out is logged.
  nim::test::MessageRecord messages;
  query = sw.Station("1236", 4);
  // Cleared so that the assertion below cannot pass on the node left over from station 1235.
  result.reset();
  sw.Exec("QUERY", query.get(), &result);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->GetValue("korvName"), "Lobby");
  EXPECT_EQ(result->GetValue("korvMacAddress"), "");
  EXPECT_EQ(result->GetValue("korvSetEndIPAddress"), "");
  EXPECT_EQ(messages.Count("trying to retrieve Set End IP and MAC address", nim::protocol::msg::MSG_WARNING), 1);
  EXPECT_EQ(sw.Commands().back(), "cstatus sta 1236 ");
}

// Reads an iterator to its end and releases it, giving one "operation:extension" text per object,
// such as "0:1001" for a present station or "3:1003" for a removed one. A null iterator gives an
// empty list. The iterator must not be used afterwards.
std::vector<std::string> Keys(nim::protocol::DSIterator* iterator) {
  std::vector<std::string> keys;
  if (iterator == nullptr) return keys;
  CNode* node = nullptr;
  while (iterator->ReadObject(node) == 1) {
    keys.push_back(std::to_string(node->GetOpType()) + ":" + node->GetValue("korvExtension"));
    // The caller owns the node that ReadObject hands out, so it is deleted here, and the pointer
    // is cleared before the next call.
    delete node;
    node = nullptr;
    iterator->Skip();
  }
  iterator->Release();
  return keys;
}

TEST(KorvOperationsTest, ListingsAndTheirFile) {
  constexpr int kStations = 50;
  Switch sw;
  // Numbers from 1001 to 1050 all have four digits, so their order is the same whether they are
  // compared as text or as numbers.
  for (int i = 1; i <= kStations; ++i) sw.stand_in.Store().Put("station", std::to_string(1000 + i), {{kName, "n"}});
  CContext context;
  context.Set("type1", "korvathStation");
  auto* iterator = sw.driver->GetIterator(&context);
  ASSERT_NE(iterator, nullptr);
  // Creating the iterator sends only the list command; the stations themselves are read one at a
  // time as the iterator is drained.
  EXPECT_EQ(sw.Commands(), std::vector<std::string>{"clist station"});
  const std::vector<std::string> keys = Keys(iterator);
  ASSERT_EQ(keys.size(), static_cast<size_t>(kStations));
  EXPECT_EQ(keys.front(), "0:1001");
  EXPECT_EQ(keys.back(), "0:1050");
  const std::vector<std::string> sent = sw.Commands();
  // Each listed station is read in full, its set's status included.
  EXPECT_EQ(sent.size(), static_cast<size_t>(2 * kStations + 1));
  EXPECT_EQ(sent[sent.size() - 2], "cdisplay station 1050");
  EXPECT_EQ(sent.back(), "cstatus sta 1050 ");

  // A station removed between the list and its reading arrives deleted.
  auto* again = sw.driver->GetIterator(&context);
  ASSERT_NE(again, nullptr);
  // The removal must fall between creating the iterator, which took the list, and the first read,
  // which displays the station.
  sw.stand_in.Store().Remove("station", "1001");
  nim::protocol::CNode* first = nullptr;
  ASSERT_EQ(again->ReadObject(first), 1);
  EXPECT_EQ(first->GetOpType(), nim::protocol::NODE_OP_DELETED);
  EXPECT_EQ(first->GetValue("korvExtension"), "1001");
  delete first;
  again->Release();

  // An empty listing: one object with key "-1".
  Switch empty;
  auto* none = dynamic_cast<KorvObjectHandler*>(empty.driver->FindObjectHandler("korvathStation", false));
  nim::dsdriver::DSDriverIterator it(empty.driver.get());
  // Without an operation and a node, Execute produces the type's listing. Calling it directly
  // shows the raw entries, before ReadObject turns them into full objects.
  none->Execute(nullptr, empty.driver->GetConnector(), nullptr, &it, nullptr);
  EXPECT_EQ(it.GetStatus(), 0);
  ASSERT_EQ(it.NodeCount(), 1u);
  // `false` leaves the node in the iterator, where the ReadObject call below still needs it.
  EXPECT_EQ(it.TakeNode(0, false)->GetValue("korvExtension"), "-1");
  EXPECT_TRUE(none->ListWasEmpty());
  // Reading that object answers the marker of an empty type.
  nim::protocol::CNode* marker = nullptr;
  ASSERT_EQ(it.ReadObject(marker), 1);
  // ReadObject gives the node away, so it is held here to be freed even when an expectation fails.
  std::unique_ptr<CNode> owned(marker);
  EXPECT_EQ(marker->GetValue("korvExtension"), "1");
  EXPECT_EQ(marker->GetValue("opTypeY"), "SYNC_EMPTY");
  EXPECT_EQ(marker->GetValue("korvid"), "PBX1");
  EXPECT_EQ(marker->GetValue("optype"), "DELETED");
}

TEST(KorvOperationsTest, ListsByDisplayAndSingleObjects) {
  // The empty ListCommand overrides the section's own. Numbers 1 to 3 are then tried one by one,
  // each with a display limited to the field of korvName, which is the test path.
  Switch sw({"ListCommand\t", "ListAsDisplay\ttrue", "MinStaticID\t1", "MaxStaticID\t3", "TestByDisplay\tkorvName"});
  sw.stand_in.Store().Put("station", "1", {{kName, "a"}});
  sw.stand_in.Store().Put("station", "3", {{kName, "c"}});
  auto* handler = dynamic_cast<KorvObjectHandler*>(sw.driver->FindObjectHandler("korvathStation", false));
  nim::dsdriver::DSDriverIterator it(sw.driver.get());
  handler->Execute(nullptr, sw.driver->GetConnector(), nullptr, &it, nullptr);
  EXPECT_EQ(it.GetStatus(), 0) << it.GetMessage();
  EXPECT_EQ(sw.Commands(), (std::vector<std::string>{"cdisp station 1\rf8005ff00", "cdisp station 2\rf8005ff00",
                                                     "cdisp station 3\rf8005ff00"}));
  // Three numbers were tried and two nodes came back: station 2 does not exist, and the gap
  // neither fails the listing nor ends it early.
  ASSERT_EQ(it.NodeCount(), 2u);
  EXPECT_EQ(it.TakeNode(0, false)->GetValue("korvExtension"), "1");
  EXPECT_EQ(it.TakeNode(1, false)->GetValue("korvExtension"), "3");

  Switch single({"ListAsDisplay\ttrue", "SingleObject\ttrue", "MinStaticID\t1", "MaxStaticID\t3"});
  auto* one = dynamic_cast<KorvObjectHandler*>(single.driver->FindObjectHandler("korvathStation", false));
  nim::dsdriver::DSDriverIterator it1(single.driver.get());
  one->Execute(nullptr, single.driver->GetConnector(), nullptr, &it1, nullptr);
  // The range still spans three numbers, but a single object needs no more than one command.
  EXPECT_EQ(single.Commands().size(), 1u);
}

TEST(KorvOperationsTest, TheFullSyncListLiesInTheInstallationRoot) {
  nim::test::TempDir home;
  ::setenv(nim::layout::kHomeVariable, home.path().c_str(), 1);
  // The path is worked out from the environment variable set just above, so the variable has to
  // stay set until the last check on the file.
  const std::string path = KorvObjectHandler::FullSyncFilePath("korvathStation_FULL.sync");
  EXPECT_EQ(path, home.File("korvathStation_FULL.sync"));
  {
    Switch sw({}, {"_connection_\tWriteSyncList\ttrue"});
    for (int i = 1; i <= 3; ++i) sw.stand_in.Store().Put("station", std::to_string(1000 + i), {{kName, "n"}});
    auto* handler = dynamic_cast<KorvObjectHandler*>(sw.driver->FindObjectHandler("korvathStation", false));
    nim::dsdriver::DSDriverIterator it(sw.driver.get());
    handler->Execute(nullptr, sw.driver->GetConnector(), nullptr, &it, nullptr);
    // Opened in binary mode so that the carriage return before each line feed is compared as it
    // was written.
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "korvExtension=1001\r\nkorvExtension=1002\r\nkorvExtension=1003\r\n");
  }
  // This driver has no WriteSyncList line. The file left by the block above must exist up to here,
  // or the check that it was deleted would prove nothing.
  Switch off;
  auto* handler = dynamic_cast<KorvObjectHandler*>(off.driver->FindObjectHandler("korvathStation", false));
  nim::dsdriver::DSDriverIterator it(off.driver.get());
  handler->Execute(nullptr, off.driver->GetConnector(), nullptr, &it, nullptr);
  EXPECT_FALSE(std::filesystem::exists(path)) << "a listing with the list off deletes the file";
  ::unsetenv(nim::layout::kHomeVariable);
}

// The local date `daysAgo` days back, as the switch writes it ("M/D"), and
// as a padded time stamp at the given hour.
std::string SwitchDate(int daysAgo) {
  const std::time_t then = std::time(nullptr) - daysAgo * 86400;
  std::tm local{};
  localtime_r(&then, &local);
  // tm_mon counts from 0, hence the added 1: January 5 is written "1/5".
  return std::to_string(local.tm_mon + 1) + "/" + std::to_string(local.tm_mday);
}
// For January 5 at hour 0 the text after the year is "/01/05::00:00" when padded and "/1/5::0:00"
// when not. tm_year counts from 1900, so that is added back.
std::string Stamp(int daysAgo, int hour, bool padded = true) {
  const std::time_t then = std::time(nullptr) - daysAgo * 86400;
  std::tm local{};
  localtime_r(&then, &local);
  char text[32];
  std::snprintf(text, sizeof text, padded ? "%04d/%02d/%02d::%02d:00" : "%d/%d/%d::%d:00", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, hour);
  return text;
}

TEST(KorvOperationsTest, IncrementalListingsReadTheSwitchsHistory) {
  Switch sw;
  nim::test::MessageRecord messages;
  sw.stand_in.Store().Put("station", "1001", {{kName, "Hall"}});
  sw.stand_in.Store().Put("station", "1002", {{kName, "Desk"}});
  // Oldest first: a change before the reference time, then today's.
  sw.stand_in.AnnounceAt("9:05", SwitchDate(3), "clerk", "change", "station", "1000");
  sw.stand_in.Announce("clerk", "add", "station", "1001");
  sw.stand_in.Announce("clerk", "change", "coverage remote", "5");
  // The minutes are not a number, so this record cannot be dated. It stands between valid ones to
  // show that reading goes on after it.
  sw.stand_in.AnnounceRaw("d9:xx\tclerk\tchange\tstation\t1002\t1/5");
  sw.stand_in.Announce("clerk", "list", "station", "1002");
  sw.stand_in.Announce("clerk", "remove", "station", "1003");
  sw.stand_in.Announce("clerk", "change", "station", "1002");
  CContext context;
  context.Set("type1", "korvathStation");
  // The old unpadded form is read too.
  context.Set("_timestamp", Stamp(1, 0, false));
  auto* iterator = sw.driver->GetIterator(&context);
  ASSERT_NE(iterator, nullptr) << messages.All();
  EXPECT_EQ(sw.Commands(), std::vector<std::string>{"clist history\rf3\t5\t6\t7\t8\t2"});
  // Oldest first; the unrequested type, the listing and the older change
  // are left out, the damaged record is passed over.
  EXPECT_EQ(Keys(iterator), (std::vector<std::string>{"0:1001", "3:1003", "0:1002"}));
  EXPECT_EQ(messages.Count("Skipped a malformed history record", 2), 1) << messages.All();

  // Every requested type's changes come from the one listing.
  CContext all;
  all.Set("type1", "*");
  all.Set("_timestamp", Stamp(1, 0));
  // The three stations from before plus the change to "coverage remote" 5. Only the number is
  // compared, since Keys reads an extension and that type has none.
  EXPECT_EQ(Keys(sw.driver->GetIterator(&all)).size(), 4u);

  // A reference in no known form is refused before anything is sent.
  const size_t sent = sw.Commands().size();
  context.Set("_timestamp", "20261212060501");
  EXPECT_THROW(sw.driver->GetIterator(&context), DSProtocolException);
  // An unchanged count shows that the bad time stamp was caught before the history was requested.
  EXPECT_EQ(sw.Commands().size(), sent);
}

TEST(KorvOperationsTest, ASilentHistoryEndsTheShortenedWait) {
  // The third argument cuts the history wait to 300 ms, so the test need not sit through the
  // normal one.
  Switch sw({}, {}, milliseconds(300));
  nim::test::MessageRecord messages;
  PbxScript silent;
  silent.silent_history_list = true;
  // Set after the constructor, so the login ran against the ordinary script and only the history
  // goes unanswered.
  sw.stand_in.SetScript(silent);
  CContext context;
  context.Set("type1", "korvathStation");
  context.Set("_timestamp", Stamp(1, 0));
  try {
    sw.driver->GetIterator(&context);
    ADD_FAILURE() << "a silent switch gave an iterator";
  } catch (const DSProtocolException& e) {
    EXPECT_EQ(e.Code(), nim::protocol::DSE_CONNECTION);
  }
  EXPECT_EQ(messages.Count("Timeout waiting for ZEPL data.", 3), 1) << messages.All();
  // The message quotes the reference time just as the context gave it.
  EXPECT_EQ(messages.Count("Error executing LIST command for objects updated after " + Stamp(1, 0), 3), 1)
      << messages.All();
}

TEST(KorvOperationsTest, ReplyWaitsAreAlwaysBounded) {
  struct Case {
    int special, list;
    long expected;
  };
  // A negative special bound falls back to the list bound, and the result is doubled either way:
  // -5 with 300 gives 600, while 1000 gives 2000 whatever the list bound is. Zero is a bound of
  // its own, not a request for the fallback, and gives no wait at all.
  const Case cases[] = {{-1, 240000, 480000}, {-5, 300, 600}, {1000, 240000, 2000}, {0, 240000, 0}};
  for (const Case& c : cases)
    EXPECT_EQ(KorvObjectHandler::ReplyWait(c.special, c.list).count(), c.expected) << c.special;
}

}  // namespace
}  // namespace nim::pbx
