/*
 * Exercises the handler's two halves against literal ZEPL text, with no connection: replies go in
 * through ParseReply or OnReply, and commands come out of BuildCommand and are compared byte for
 * byte. The table in StationLines decides which field id belongs to which attribute, so expected
 * strings here depend on it. Parsed objects reach a test by two routes: a display object is
 * returned by ParseReply, while list objects, and anything parsed by OnReply, land in the
 * iteration given to BeginIteration. That call therefore has to come before replies whose result
 * is read from the iteration. Status and message text are read from the same iteration.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/korv_driver.h"
#include "driver/korv_object_handler.h"
#include "framework/ds_driver_iterator.h"
#include "pbx_test_support.h"

using nim::dsdriver::DSDriverIterator;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::DSProtocolException;

namespace nim::pbx {
namespace {

using nim::test::ConfigFrom;
using nim::test::MessageRecord;

// A station type whose key has field 0x8003, as the switch's own manual
// shows it, and a hunt group with a collapsing member group.
std::vector<std::string> StationLines(const std::vector<std::string>& extra = {}) {
  // Each line is section, key and value, parted by tabs. An Entry value is a comma list; in
  // ",korvType,,8004ff00,REQUIRED,8410," the attribute is korvType, its field id 8004ff00, its
  // flag REQUIRED and its default 8410. Expected commands below spell out these ids, so a change
  // here changes them too.
  std::vector<std::string> lines = {
      "_ROOT_\tType1\tkorvathStation",
      "_ROOT_\tType2\tkorvathHuntGroup",
      "_variables_\tDSID\tPBX1",
      "korvathStation\tKeys\tkorvExtension",
      "korvathStation\tZEPLName\tstation",
      "korvathStation\tListCommand\tlist station",
      "korvathStation\tEntry1\t,korvExtension,,8003ff00,K R,,",
      "korvathStation\tEntry2\t,korvName,,8005ff00,,,",
      "korvathStation\tEntry3\t,korvType,,8004ff00,REQUIRED,8410,",
      "korvathStation\tEntry4\t,korvPort,,8007ff00,CANT_BE_EMPTY,X,",
      "korvathStation\tEntry5\t,korvRoom,,8008ff00,,,",
      "korvathStation\tEntry6\t,korvJack,,8009ff00,,,",
      "korvathStation\tEntry7\t,korvCable,,800aff00,,,",
      "korvathStation\tEntry8\t,korvFloor,,800bff00,,,",
      "korvathStation\tEntry9\t,korvBuilding,,800cff00,,,",
      "korvathStation\tEntry10\t,korvCoveragePath,,8006ff00,,%DSID%,",
      "korvathHuntGroup\tKeys\tkorvGroupNumber",
      "korvathHuntGroup\tZEPLName\thunt-group",
      "korvathHuntGroup\tEntry1\t,korvGroupNumber,,6001ff00,K R,,",
      "korvathHuntGroup\tEntry2\t,korvGroupName,,6002ff00,,,",
      "korvathHuntGroup\tEntry3\t,\"korvMembers[xx].korvMemberExt\",,6101ffxx,\"$EMPTY_IF('none') $INTERVAL(8)\",,",
  };
  // Extra lines go last because some cases redefine an entry: "add without fields" supplies a
  // second Entry3 without REQUIRED, and its expected command shows that the later line wins.
  for (const auto& line : extra) lines.push_back(line);
  return lines;
}

// The iteration is built from the driver, so the driver has to be declared first; members are then
// destroyed in the opposite order, the iteration before the driver.
struct Fixture {
  // release() gives up ownership of the configuration here, so the fixture must not free it.
  explicit Fixture(const std::vector<std::string>& extra = {})
      : driver(std::make_unique<KorvDriver>("PBX1", ConfigFrom(StationLines(extra)).release(), kDriverName)),
        iteration(driver.get()) {}
  // Runs while both members still exist, so the handlers finish with the iteration before it is
  // destroyed. It also runs when a test began no iteration or has already ended it, so
  // EndIteration has to accept both.
  ~Fixture() {
    station()->EndIteration(true);
    hunt()->EndIteration(true);
  }
  // The cast yields null when the type is not configured or has another handler class. The
  // destructor uses the result unchecked, so both types must stay in StationLines.
  KorvObjectHandler* station() {
    return dynamic_cast<KorvObjectHandler*>(driver->FindObjectHandler("korvathStation", false));
  }
  KorvObjectHandler* hunt() {
    return dynamic_cast<KorvObjectHandler*>(driver->FindObjectHandler("korvathHuntGroup", false));
  }
  std::unique_ptr<KorvDriver> driver;
  DSDriverIterator iteration;
};

// The reply as the session hands it over: exactly its bytes, no
// terminating zero behind them, so a read past the end is caught.
std::vector<char> Bytes(const std::string& text) { return std::vector<char>(text.begin(), text.end()); }

// Returns ParseReply's own result: the number of bytes consumed, or -1 for a refused reply. The
// caller's pointer takes over the returned node and frees the one it held; a null node leaves it
// empty. If ParseReply throws, the pointer keeps its old content.
long Parse(KorvObjectHandler* handler, const std::string& text, std::unique_ptr<CNode>* out,
           std::vector<uint32_t>* ids = nullptr, int* fieldCount = nullptr) {
  // Stands in when the caller does not care about the field ids, because ParseReply takes them by
  // reference.
  std::vector<uint32_t> local;
  std::vector<char> bytes = Bytes(text);
  const std::vector<char> before = bytes;
  CNode* node = nullptr;
  // An empty vector's data() may be null, and a null reply means something else to the parser than
  // an empty one: the tests expect -1 for null arguments and 0 for no bytes.
  static const char kNothing[1] = {'\0'};
  const long rc = handler->ParseReply(bytes.empty() ? kNothing : bytes.data(), bytes.size(), &node, ids ? *ids : local, fieldCount, 0);
  EXPECT_EQ(bytes, before) << "the parser changed its input";
  out->reset(node);
  return rc;
}

// The reply is an echo line (c), field ids (f), data in the same order (d) and a terminator (t).
// Ids and values pair up by position, so 8005ff00 takes "Lobby" and becomes korvName.
TEST(ZeplReplyParserTest, ADisplayReplyGivesOneNodeKeyedByTheEcho) {
  Fixture f;
  f.station()->BeginIteration(&f.iteration, kModeDisplay);
  const std::string reply = "cdisplay station 1234\nf8003ff00\t8005ff00\nd1234\tLobby\nt\n";
  std::unique_ptr<CNode> node;
  EXPECT_EQ(Parse(f.station(), reply, &node), static_cast<long>(reply.size()));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->GetName(), "korvathStation");
  EXPECT_EQ(node->GetValue("korvExtension"), "1234");
  EXPECT_EQ(node->GetValue("korvName"), "Lobby");
  // ParseReply hands a display object to its caller and leaves the iteration alone; it is OnReply
  // that adds it there.
  EXPECT_EQ(f.iteration.NodeCount(), 0u);

  // The key comes from the echo's last word, trailing blanks ignored.
  EXPECT_GT(Parse(f.station(), "cdisplay station 77  \nf8005\ndHall\nt\n", &node), 0);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->GetValue("korvExtension"), "77");
  EXPECT_EQ(node->GetValue("korvName"), "Hall");
}

// An n line ends one record, and each call stops behind it. The 44 bytes are consumed as 28, 8 and
// 8: the first call takes the echo, the ids and the first record, the later ones start directly at
// a d line.
TEST(ZeplReplyParserTest, AListReplyGivesOneObjectPerCallReusingTheFieldIds) {
  Fixture f;
  f.station()->BeginIteration(&f.iteration, kModeList);
  const std::string reply = "clist station\nf8003\nd1000\nn\nd1001\nn\nd1002\nt\n";
  // These must outlive the loop, since the ids found by the first call are what gives meaning to
  // the data lines of the next two.
  std::vector<uint32_t> ids;
  int count = 0;
  size_t at = 0;
  for (int call = 0; call < 3; ++call) {
    std::unique_ptr<CNode> out;
    const long rc = Parse(f.station(), reply.substr(at), &out, &ids, &count);
    ASSERT_GT(rc, 0) << call;
    EXPECT_FALSE(out) << "list objects go to the iteration";
    at += static_cast<size_t>(rc);
    EXPECT_EQ(ids, std::vector<uint32_t>{0x8003ff00}) << call;
    EXPECT_EQ(count, 1);
  }
  EXPECT_EQ(at, reply.size());
  ASSERT_EQ(f.iteration.NodeCount(), 3u);
  // Taking with false leaves the other nodes at their positions, so the index can simply count up.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(f.iteration.TakeNode(i, false)->GetValue("korvExtension"), std::to_string(1000 + i));
  EXPECT_EQ(f.station()->ObjectsRead(), 3);
}

// Short tokens are filled with zeros on the left to four digits and then get ff00, so "3" becomes
// 0003ff00; six digits get 00 behind them, and eight stand as they are. Five, seven or nine
// digits, a non-hex digit, an empty token and zero are refused.
TEST(ZeplReplyParserTest, FieldIdTokensAreCompletedOrRejected) {
  Fixture f;
  struct Case {
    const char* token;
    uint32_t id;  // 0: invalid
  };
  const Case cases[] = {{"3", 0x0003ff00},   {"80", 0x0080ff00}, {"8003ff", 0x8003ff00}, {"8003ff01", 0x8003ff01},
                        {"0", 0},            {"80030", 0},       {"8003ff0", 0},         {"8003ff001", 0},
                        {"80zz", 0},         {"", 0}};
  for (const Case& c : cases) {
    // A fresh record for each token keeps the count of one from including messages of earlier
    // tokens.
    MessageRecord messages;
    std::vector<uint32_t> ids;
    std::unique_ptr<CNode> node;
    const long rc = Parse(f.station(), std::string("cdisplay station 1\nf") + c.token + "\nd1\nt\n", &node, &ids);
    if (c.id != 0) {
      EXPECT_GT(rc, 0) << c.token;
      EXPECT_EQ(ids, std::vector<uint32_t>{c.id}) << c.token;
    } else {
      EXPECT_EQ(rc, -1) << c.token;
      EXPECT_FALSE(node) << c.token;
      EXPECT_EQ(messages.Count("invalid FID", 3), 1) << c.token << messages.All();
    }
  }
}

// The first f line sets a width of five, so the second, with three ids, fills slots 5 to 7 and
// leaves 8 and 9 zero. Data lines are matched slot by slot, which puts "h" at slot 7, korvFloor,
// and lets "lost4" and "lost5" fall on zero ids and vanish.
TEST(ZeplReplyParserTest, ShortFieldIdLinesArePaddedToTheFirstLinesWidth) {
  Fixture f;
  std::vector<uint32_t> ids;
  std::unique_ptr<CNode> node;
  const std::string reply =
      "cdisplay station 1\nf8003\t8005\t8004\t8007\t8008\nf8009\t800a\t800b\nd1\ta\tb\tc\td\nde\tg\th\tlost4\tlost5\nt\n";
  ASSERT_EQ(Parse(f.station(), reply, &node, &ids), static_cast<long>(reply.size()));
  ASSERT_EQ(ids.size(), 10u);
  EXPECT_EQ(ids[7], 0x800bff00u);
  EXPECT_EQ(ids[8], 0u);
  EXPECT_EQ(ids[9], 0u);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->GetValue("korvRoom"), "d");
  EXPECT_EQ(node->GetValue("korvJack"), "e");
  EXPECT_EQ(node->GetValue("korvFloor"), "h");
  EXPECT_EQ(node->GetValue("korvBuilding"), "");
}

// Refusal takes two forms: data without field ids gives -1, while a lone echo or ids after data
// throw DSProtocolException. Direct callers of ParseReply have to handle both; OnReply turns both
// into a failed status.
TEST(ZeplReplyParserTest, MalformedRepliesAreRejected) {
  Fixture f;
  {
    MessageRecord messages;
    std::unique_ptr<CNode> node;
    EXPECT_EQ(Parse(f.station(), "cdisplay station 1\nd1\tx\nt\n", &node), -1);
    EXPECT_FALSE(node);
    EXPECT_EQ(messages.Count("no Field ID lines encountered", 3), 1);
  }
  {
    MessageRecord messages;
    std::unique_ptr<CNode> node;
    try {
      Parse(f.station(), "cdisplay station 1234", &node);
      // ADD_FAILURE records the failure and carries on, so reaching this line means that no
      // exception came.
      ADD_FAILURE() << "an echo line alone must be refused";
    } catch (const DSProtocolException& e) {
      EXPECT_EQ(e.Code(), nim::protocol::DSE_INTERNAL);
      EXPECT_NE(std::string(e.Remarks()).find("command line only"), std::string::npos);
    }
    try {
      Parse(f.station(), "cdisplay station 1\nf8003\nd1\nf8005\ndx\nt\n", &node);
      ADD_FAILURE() << "field ids after data must be refused";
    } catch (const DSProtocolException& e) {
      EXPECT_NE(std::string(e.Remarks()).find("Field ID lines are mixed with data lines"), std::string::npos);
    }
    // The record spans both throwing calls, and each logs this text once, hence two.
    EXPECT_EQ(messages.Count("Error parsing object 'korvathStation'", 3), 2);
  }
  std::unique_ptr<CNode> node;
  EXPECT_EQ(Parse(f.station(), "", &node), 0);
  std::vector<uint32_t> ids;
  EXPECT_EQ(f.station()->ParseReply(nullptr, 0, nullptr, ids, nullptr, 0), -1);
}

// Status 8 stands for an object that does not exist, 1 for other errors. "Object gone" gets 8
// through its code CCD8, as its text says nothing of assignment; with code 1234 the text decides,
// so "Identifier not assigned" gives 8 and "Permission denied" 1. A non-zero field id adds the
// attribute's name, or the decimal id if none is mapped: 0x12340000 is 305397760.
TEST(ZeplReplyParserTest, ErrorLinesSetStatusAndMessage) {
  struct Case {
    const char* line;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"e0 8005ff00 edd8 Extension not assigned please press HELP", 8,
       "Extension not assigned\"; the problem is in attribute korvName.\""},
      {"e1 0 CCD8 Object gone", 8, "Object gone"},
      {"e1 0 1234 Identifier not assigned", 8, "Identifier not assigned"},
      {"e1 0 1234 Permission denied", 1, "Permission denied"},
      {"e1 12340000 1234 Bad value", 1, "Bad value; the problem is in unmapped FID 305397760.\n"},
  };
  for (const Case& c : cases) {
    // Status and message live in the iteration, so each case needs its own.
    Fixture f;
    f.station()->BeginIteration(&f.iteration, kModeDisplay);
    MessageRecord messages;
    const std::string reply = std::string("cdisplay station 1234\n") + c.line + "\nt\n";
    std::unique_ptr<CNode> node;
    // An error line is still a well-formed reply: the whole length is consumed and no node is
    // made, unlike the -1 of a malformed one.
    EXPECT_EQ(Parse(f.station(), reply, &node), static_cast<long>(reply.size())) << c.line;
    EXPECT_FALSE(node) << c.line;
    EXPECT_EQ(f.iteration.GetStatus(), c.status) << c.line;
    EXPECT_EQ(f.iteration.GetMessage(), c.message) << c.line;
    EXPECT_EQ(messages.Count(std::string("Got an ZEPL error: ") + c.line, 0), 1) << messages.All();
  }
}

// Message lines and blank lines before the field ids are skipped but still count as consumed, or
// the returned length would fall short of the reply.
TEST(ZeplReplyParserTest, MessageLinesEmptyKeysAndKeyOnlyLists) {
  Fixture f;
  std::unique_ptr<CNode> node;
  const std::string withMessages = "cdisplay station 1234\nmWorking\n\n\nf8003\t8005\nd1234\tLobby\nt\n";
  EXPECT_EQ(Parse(f.station(), withMessages, &node), static_cast<long>(withMessages.size()));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->GetValue("korvName"), "Lobby");

  // The data line empties the key the echo gave: no object.
  EXPECT_GT(Parse(f.station(), "cdisplay station 1234\nf8003\t8005\nd\tLobby\nt\n", &node), 0);
  EXPECT_FALSE(node);

  // With ListKeyDataOnly, each key field on a line is an object of its own, so one record can hold
  // several. The two lines carry "1000", "d", an empty value, "D" and "1001"; the empty one and
  // the lone d and D yield nothing, which leaves two objects.
  Fixture keys({"korvathStation\tListKeyDataOnly\ttrue"});
  keys.station()->BeginIteration(&keys.iteration, kModeList);
  std::vector<uint32_t> ids;
  int count = 0;
  EXPECT_GT(Parse(keys.station(), "clist station\nf8003\t8003\t8003\nd1000\td\t\ndD\t1001\nt\n", &node, &ids, &count), 0);
  ASSERT_EQ(keys.iteration.NodeCount(), 2u);
  EXPECT_EQ(keys.iteration.TakeNode(0, false)->GetValue("korvExtension"), "1000");
  EXPECT_EQ(keys.iteration.TakeNode(1, false)->GetValue("korvExtension"), "1001");
}

// ----- Commands --------------------------------------------------------

std::unique_ptr<CNode> Station(const std::vector<std::pair<std::string, std::string>>& values,
                               int op = nim::protocol::NODE_OP_MODIFY) {
  // The operation is set on the node as well as passed to BuildCommand, because nodes inside a
  // tree can carry a different one, as the deleted member group does below.
  auto node = std::make_unique<CNodeList>(nullptr, "korvathStation", nullptr, 0);
  node->SetOpType(op);
  for (const auto& [path, value] : values) node->SetValue(path, value);
  return node;
}

// The result is 1 for a command to send, 0 when nothing would change and -1 when none can be
// formed; in the last two the command stays empty. The key goes into the first line and is not
// repeated as a field on a change or an add.
TEST(ZeplCommandTest, CommandsByOperationAndSettings) {
  struct Case {
    const char* name;
    // Configuration lines without their section name, which the loop puts in front.
    std::vector<std::string> settings;
    int op;
    std::vector<std::pair<std::string, std::string>> values;
    int rc;
    const char* command;
  };
  // The key and seven fields. A line holds five, so this splits into two f lines and, after them,
  // two matching d lines.
  const std::vector<std::pair<std::string, std::string>> seven = {
      {"korvExtension", "1234"}, {"korvName", "n"},  {"korvType", "t"},    {"korvPort", "p"},
      {"korvRoom", "r"},         {"korvJack", "j"},  {"korvCable", "c"},   {"korvFloor", "f"}};
  // On an add, korvType is filled with 8410 because it is REQUIRED, while korvCoveragePath is left
  // out despite its default. An empty value is written as an empty field, except for korvPort,
  // whose CANT_BE_EMPTY drops it. The same case has 1 as korvExtension but 1234 in the command:
  // the key argument counts, not the node's value.
  const Case cases[] = {
      // Fields go out in the node's child order, which is by name.
      {"modify seven", {}, 2, seven, 1,
       "cch station 1234\rf800aff00\t800bff00\t8009ff00\t8005ff00\t8007ff00\rf8008ff00\t8004ff00"
       "\rdc\tf\tj\tn\tp\rdr\tt\rt\r"},
      {"add fills the default", {}, 1, {{"korvExtension", "1234"}, {"korvName", "x"}}, 1,
       "cadd station 1234\rf8004ff00\t8005ff00\rd8410\tx\rt\r"},
      {"add as change", {"ZEPLaddAsChange\ttrue"}, 1, {{"korvExtension", "1234"}, {"korvType", "y"}}, 1,
       "cch station 1234\rf8004ff00\rdy\rt\r"},
      {"add without fields", {"Entry3\t,korvType,,8004ff00,,,"}, 1, {{"korvExtension", "1234"}}, 1,
       "cadd station 1234\rt\r"},
      {"empty port is never written", {}, 2, {{"korvExtension", "1"}, {"korvPort", ""}, {"korvName", ""}}, 1,
       "cch station 1234\rf8005ff00\rd\rt\r"},
      {"remove", {}, 3, {{"korvName", "x"}}, 1, "cremove station 1234\rt\r"},
      {"display", {}, 4, {}, 1, "cdisplay station 1234\rt\r"},
      {"test as list", {"UseCount1InTest\ttrue"}, 6, {}, 1, "clist station 1234 count 1\rt\r"},
      {"test as display", {"TestAsDisplay\ttrue", "TestByDisplay\tkorvExtension"}, 6, {}, 1,
       "cdisplay station 1234\rf8003ff00\rt\r"},
      {"test display of an attribute", {"TestAsDisplay\ttrue", "TestByDisplay\tkorvName"}, 6, {}, 1,
       "cdisplay station 1234\rf8005ff00\rt\r"},
      {"key alone", {}, 2, {{"korvExtension", "1234"}}, 0, ""},
      {"required without default", {"Entry5\t,korvRoom,,8008ff00,REQUIRED,,"}, 1, {{"korvExtension", "1234"}}, -1,
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> extra;
    for (const auto& s : c.settings) extra.push_back("korvathStation\t" + s);
    Fixture f(extra);
    MessageRecord messages;
    auto node = Station(c.values, c.op);
    std::string command;
    EXPECT_EQ(f.station()->BuildCommand(command, "1234", node.get(), c.op, &f.iteration), c.rc) << c.name;
    EXPECT_EQ(command, c.command) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(messages.Count("with no parameters", 2), 1) << c.name << messages.All();
    }
    if (c.rc < 0) {
      EXPECT_EQ(f.iteration.GetStatus(), 1) << c.name;
      EXPECT_EQ(f.iteration.GetMessage(), "Error forming a command for object 1234 of type korvathStation.\n");
      EXPECT_EQ(messages.Count("Error forming a command", 3), 1) << c.name;
    }
  }
}

// A query gives a station a display command but this type a list, though nothing in its lines asks
// for that on a query. UseCount1InTest adds "count 1" to the test alone.
TEST(ZeplCommandTest, RecordedAnnouncementsAreAlwaysListed) {
  Fixture f({"_ROOT_\tType3\tkorvathRecordedAnn", "korvathRecordedAnn\tKeys\tkorvAnn",
             "korvathRecordedAnn\tZEPLName\tintegrated-annc-boards", "korvathRecordedAnn\tUseCount1InTest\ttrue",
             "korvathRecordedAnn\tEntry1\t,korvAnn,,7001ff00,KEY,,"});
  auto* handler = dynamic_cast<KorvObjectHandler*>(f.driver->FindObjectHandler("korvathRecordedAnn", false));
  std::string command;
  // No node is needed here, since the command consists of the name and the key.
  ASSERT_EQ(handler->BuildCommand(command, "9", nullptr, nim::protocol::NODE_OP_TEST, &f.iteration), 1);
  EXPECT_EQ(command, "clist integrated-annc-boards 9 count 1\rt\r");
  // The string still holds the previous command; BuildCommand has to replace it, not append to it.
  ASSERT_EQ(handler->BuildCommand(command, "9", nullptr, nim::protocol::NODE_OP_QUERY, &f.iteration), 1);
  EXPECT_EQ(command, "clist integrated-annc-boards 9\rt\r");
}

// The xx in 6101ffxx is the member's index, so group 3 is written as 6101ff03. Its old value 2001
// must not go out: the value named by $EMPTY_IF, "none", takes its place.
TEST(ZeplCommandTest, DeletedAndDeleteAsEmptyGroupsAreBlanked) {
  Fixture f;
  // A member group deleted inside a change: its empty-if value is written.
  auto group = std::make_unique<CNodeList>(nullptr, "korvathHuntGroup", nullptr, 0);
  group->SetOpType(nim::protocol::NODE_OP_MODIFY);
  group->SetValue("korvGroupNumber", "5");
  group->SetValue("korvGroupName", "Sales");
  group->SetValue("korvMembers[3].korvMemberExt", "2001");
  int status = 0;
  CNode* member = group->GetChildPtr("korvMembers[3]", &status);
  ASSERT_NE(member, nullptr);
  // The pointer refers to a child inside the group, so marking it changes what the group writes.
  member->SetOpType(nim::protocol::NODE_OP_DELETED);
  std::string command;
  ASSERT_EQ(f.hunt()->BuildCommand(command, "5", group.get(), nim::protocol::NODE_OP_MODIFY, &f.iteration), 1);
  EXPECT_EQ(command, "cch hunt-group 5\rf6002ff00\t6101ff03\rdSales\tnone\rt\r");
  // Added after group 3 but written before it: members go out by index, not by order of insertion.
  group->SetValue("korvMembers[2].korvMemberExt", "2002");
  ASSERT_EQ(f.hunt()->BuildCommand(command, "5", group.get(), nim::protocol::NODE_OP_MODIFY, &f.iteration), 1);
  EXPECT_EQ(command, "cch hunt-group 5\rf6002ff00\t6101ff02\t6101ff03\rdSales\t2002\tnone\rt\r");

  // A delete-as-empty run blanks every written field, or with a test
  // attribute that one alone.
  auto node = Station({{"korvExtension", "1234"}, {"korvName", "n"}, {"korvType", "t"}});
  // The node itself still says modify; this switch is what turns its two values into empty ones.
  // korvType is blanked although it is REQUIRED.
  f.station()->SetDeleteAsEmptyRun(true);
  ASSERT_EQ(f.station()->BuildCommand(command, "1234", node.get(), 2, &f.iteration), 1);
  EXPECT_EQ(command, "cch station 1234\rf8005ff00\t8004ff00\rd\t\rt\r");
  Fixture tested({"korvathStation\tTestByDisplay\tkorvName"});
  tested.station()->SetDeleteAsEmptyRun(true);
  // Uses the same node again, so the blanking must not have altered its values: korvType still
  // goes out as "t" while korvName is empty.
  ASSERT_EQ(tested.station()->BuildCommand(command, "1234", node.get(), 2, &tested.iteration), 1);
  EXPECT_EQ(command, "cch station 1234\rf8005ff00\t8004ff00\rd\tt\rt\r");
}

// Carriage returns end the lines of a command and tabs part its fields, so a value containing them
// would change the command's structure. The first one would close the change with its own t line
// and begin a remove. The whole command is refused, and the message names the attribute, which for
// a bad key is the type's key attribute.
TEST(ZeplCommandTest, SeparatorsInKeysAndValuesAreRefused) {
  struct Case {
    const char* name;
    std::string key;
    std::vector<std::pair<std::string, std::string>> values;
    const char* attribute;
  };
  const Case cases[] = {
      {"injected command", "1234", {{"korvName", "x\rt\rcremove station 1000"}}, "korvName"},
      {"tab in the key", "12\t34", {{"korvName", "x"}}, "korvExtension"},
      {"line feed in a value", "1234", {{"korvRoom", "a\nb"}}, "korvRoom"},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto node = Station(c.values);
    std::string command;
    EXPECT_EQ(f.station()->BuildCommand(command, c.key, node.get(), 2, &f.iteration), -1) << c.name;
    EXPECT_EQ(command, "") << c.name;
    EXPECT_EQ(f.iteration.GetStatus(), 1) << c.name;
    EXPECT_NE(f.iteration.GetMessage().find(c.attribute), std::string::npos) << c.name << f.iteration.GetMessage();
  }
}

// In a pattern, %d stands for an index, which may be negative but not missing, and blanks do not
// count. A written index has to be equal unless allowIndex is set, so [12] meets [1 ] only then.
// Names have to match to their end in both directions.
TEST(ZeplCommandTest, NamePatternsAndLoggedCommands) {
  struct Case {
    const char* name;
    const char* pattern;
    bool allowIndex;
    bool match;
  };
  const Case cases[] = {
      {"korvButtons[3].type", "korvButtons[%d].type", false, true},
      {"korvButtons[-3].type", "korvButtons[%d].type", false, true},
      {"korvButtons[].type", "korvButtons[%d].type", false, false},
      {"korv Buttons[ 12 ]", "korvButtons[%d]", false, true},
      {"korvButtons[12].type", "korvButtons[1 ].type", true, true},
      {"korvButtons[12].type", "korvButtons[1 ].type", false, false},
      {"korvName", "korvName", false, true},
      {"korvNames", "korvName", false, false},
      {"korvName", "korvNames", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(KorvObjectHandler::MatchNamePattern(c.name, c.pattern, c.allowIndex), c.match) << c.name << " " << c.pattern;

  Fixture f;
  MessageRecord messages;
  // The log shows the first line alone. Two dots mean that more than the closing t followed, so
  // field values stay out of the log; question marks mean that no line end was found.
  EXPECT_EQ(f.station()->LogCommand("cdisplay station 1234\rt\r"), "cdisplay station 1234");
  EXPECT_EQ(f.station()->LogCommand("cch station 1\rf8005ff00\rdx\rt\r"), "cch station 1..");
  EXPECT_EQ(f.station()->LogCommand("clogoff"), "clogoff???");
  EXPECT_EQ(messages.Count("WILL SEND ZEPL CMD: cch station 1..", 0), 1);
}

// Marking a node for replication also resets its operation, from modify to 0.
TEST(ZeplCommandTest, ReplicatedNodesAndDefaults) {
  Fixture f({"korvathStation\tZEPLaddAsChange\ttrue"});
  auto node = Station({{"korvExtension", "1"}});
  f.station()->SetReplicate(node.get());
  EXPECT_EQ(node->GetValue("Replicate"), "true");
  EXPECT_EQ(node->GetOpType(), 0);
  EXPECT_EQ(f.station()->GetAttributeDefault("korvType"), "8410");
  // The entry says %DSID%, which is replaced by the DSID from the _variables_ section.
  EXPECT_EQ(f.station()->GetAttributeDefault("korvCoveragePath"), "PBX1");
  EXPECT_EQ(f.station()->GetAttributeDefault("korvNothing"), "");
}

// A handler whose operation answers a scripted result, to show how
// Execute reads it.
TEST(ZeplCommandTest, ReadOfAnUnknownObjectAnswersItsDeletion) {
  // Overriding ExecOperation lets Execute run with a null connector. The override returns 0 in
  // both cases, so Execute has to tell found from missing by the iteration's status.
  class Scripted : public KorvObjectHandler {
   public:
    using KorvObjectHandler::KorvObjectHandler;
    int ExecOperation(nim::dsdriver::DSConnector*, CNode*, int operation, DSDriverIterator* it, bool) override {
      seen = operation;
      it->SetResult(found ? 0 : 8, found ? "" : "Extension not assigned");
      if (found) it->AddNode(new CNodeList(nullptr, "korvathStation", this, 0));
      return 0;
    }
    int seen = -1;
    bool found = false;
  };
  // The handler gets a bare pointer to this configuration, so it is declared first and outlives
  // the handler.
  auto config = ConfigFrom(StationLines());
  Fixture f;
  Scripted handler(f.driver.get(), config.get(), "korvathStation");
  auto request = Station({{"korvExtension", "1234"}}, nim::protocol::NODE_OP_QUERY);
  // A missing object is an answer to a read, not a failure: status 8 becomes 0, and a node marked
  // deleted is built with the key from the request. The operation names are given in different
  // cases, "read" and "TEST", and both are understood.
  handler.Execute("read", nullptr, request.get(), &f.iteration, nullptr);
  EXPECT_EQ(handler.seen, nim::protocol::NODE_OP_QUERY);
  EXPECT_EQ(f.iteration.GetStatus(), 0);
  ASSERT_EQ(f.iteration.NodeCount(), 1u);
  CNode* gone = f.iteration.TakeNode(0, false);
  EXPECT_EQ(gone->GetOpType(), nim::protocol::NODE_OP_DELETED);
  EXPECT_EQ(gone->GetValue("korvExtension"), "1234");
  EXPECT_EQ(gone->GetValue("Replicate"), "true");

  // Clears the deletion node so that the next count covers the test run alone.
  f.iteration.CleanVector();
  handler.found = true;
  handler.Execute("TEST", nullptr, request.get(), &f.iteration, nullptr);
  EXPECT_EQ(handler.seen, nim::protocol::NODE_OP_TEST);
  EXPECT_EQ(f.iteration.NodeCount(), 0u) << "a test answers no node";
}

// ----- Reply sink ------------------------------------------------------

// Hands a reply to a sink the way the session does: the unconsumed text so
// far, growing by `chunk` bytes, until the sink says the reply is done.
struct Delivery {
  // After the run, left holds the text not consumed, and consumed has one entry for each call of
  // OnReply.
  bool done = false;
  std::string left;
  std::vector<size_t> consumed;
};

// Whatever the sink leaves is offered again with the next chunk in front of it. Each call gets a
// fresh copy of exactly the right size, so a sink that kept a pointer into earlier bytes would be
// caught by a memory checker.
Delivery Deliver(KorvObjectHandler* handler, const std::string& reply, size_t chunk) {
  Delivery d;
  for (size_t at = 0; at < reply.size() && !d.done; at += chunk) {
    d.left += reply.substr(at, chunk);
    std::vector<char> bytes = Bytes(d.left);
    const size_t used = handler->OnReply(bytes.data(), bytes.size(), d.done);
    d.consumed.push_back(used);
    d.left.erase(0, std::min(used, d.left.size()));
  }
  return d;
}

// A display is not parsed piecemeal: without the t line the sink consumes nothing and adds no
// node, which is why the second call has to bring the whole text again.
TEST(ZeplReplySinkTest, DisplaysAreParsedOnceWhenComplete) {
  Fixture f;
  f.station()->BeginIteration(&f.iteration, kModeDisplay);
  const std::string head = "cdisplay station 1234\nf8003\t8005\nd1234\tLobby\n";
  Delivery d = Deliver(f.station(), head, head.size());
  EXPECT_FALSE(d.done);
  EXPECT_EQ(d.consumed, std::vector<size_t>{0});
  EXPECT_EQ(f.iteration.NodeCount(), 0u);
  std::vector<char> whole = Bytes(head + "t\n");
  bool done = false;
  EXPECT_EQ(f.station()->OnReply(whole.data(), whole.size(), done), whole.size());
  EXPECT_TRUE(done);
  ASSERT_EQ(f.iteration.NodeCount(), 1u);
  EXPECT_EQ(f.iteration.TakeNode(0, false)->GetValue("korvName"), "Lobby");
  EXPECT_TRUE(KorvObjectHandler::ReplyCompleteEvent()->IsSet());
}

// Trying each size from one byte to the full reply puts a chunk border at every position,
// including inside a field id and between a t and its line end.
TEST(ZeplReplySinkTest, ListsArriveRecordByRecordInChunksOfAnySize) {
  const std::string reply = "clist station\nf8003\t8005\nd1000\tA\nn\nd1001\tB\nn\nd1002\tC\nt\n";
  for (size_t chunk = 1; chunk <= reply.size(); ++chunk) {
    Fixture f;
    MessageRecord messages;
    f.station()->BeginIteration(&f.iteration, kModeList);
    Delivery d = Deliver(f.station(), reply, chunk);
    ASSERT_TRUE(d.done) << chunk;
    EXPECT_EQ(d.left, "") << chunk;
    ASSERT_EQ(f.iteration.NodeCount(), 3u) << chunk;
    EXPECT_EQ(f.iteration.TakeNode(2, false)->GetValue("korvName"), "C") << chunk;
    EXPECT_EQ(f.iteration.GetStatus(), 0) << chunk;
    EXPECT_EQ(messages.Count("Read list of 3 korvathStation objects!", 1), 1) << chunk;
  }
  // Split inside the second record: the first object is there at once.
  Fixture f;
  f.station()->BeginIteration(&f.iteration, kModeList);
  std::string first = "clist station\nf8003\t8005\nd1000\tA\nn\nd10";
  std::vector<char> bytes = Bytes(first);
  bool done = false;
  const size_t used = f.station()->OnReply(bytes.data(), bytes.size(), done);
  EXPECT_FALSE(done);
  // The three bytes left are "d10", the start of an unfinished record; everything through the n
  // line is gone, so the handler itself must remember the field ids for the next call.
  EXPECT_EQ(used, first.size() - 3);
  EXPECT_EQ(f.iteration.NodeCount(), 1u);
  bytes = Bytes("d1001\tB\nt\n");
  EXPECT_EQ(f.station()->OnReply(bytes.data(), bytes.size(), done), bytes.size());
  EXPECT_TRUE(done);
  ASSERT_EQ(f.iteration.NodeCount(), 2u);
  EXPECT_EQ(f.iteration.TakeNode(1, false)->GetValue("korvName"), "B");
}

// Covers the replies that ParseReply refuses with -1 and those it throws on. Either way the sink
// must report done, or the session would wait for more, and must leave status 1 with a message and
// no objects.
TEST(ZeplReplySinkTest, RejectedRepliesFailTheCommand) {
  struct Case {
    const char* name;
    int mode;
    const char* reply;
  };
  const Case cases[] = {
      {"display with a bad field id", kModeDisplay, "cdisplay station 1\nf80030\nd1\nt\n"},
      {"list with a bad field id", kModeList, "clist station\nf80030\nd1000\nn\nd1001\nt\n"},
      {"list without field ids", kModeList, "clist station\nd1000\nt\n"},
      {"display with field ids after data", kModeDisplay, "cdisplay station 1\nf8003\nd1\nf8005\ndx\nt\n"},
      {"list with field ids after data", kModeList, "clist station\nf8003\nd1\nf8005\ndx\nt\n"},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.station()->BeginIteration(&f.iteration, c.mode);
    Delivery d = Deliver(f.station(), c.reply, 4);
    EXPECT_TRUE(d.done) << c.name;
    EXPECT_EQ(f.iteration.GetStatus(), 1) << c.name;
    EXPECT_NE(f.iteration.GetMessage(), "") << c.name;
    EXPECT_EQ(f.iteration.NodeCount(), 0u) << c.name;
  }
}

// An empty list succeeds, but leaves one placeholder object with key -1, which consumers must not
// take for a real station. TurnOffSyncNoObjEmptyLDAP suppresses it.
TEST(ZeplReplySinkTest, EmptyListsLossesAndLateReplies) {
  {
    Fixture f;
    MessageRecord messages;
    f.station()->BeginIteration(&f.iteration, kModeList);
    EXPECT_TRUE(Deliver(f.station(), "clist station\nt\n", 5).done);
    EXPECT_EQ(f.iteration.GetStatus(), 0);
    ASSERT_EQ(f.iteration.NodeCount(), 1u);
    EXPECT_EQ(f.iteration.TakeNode(0, false)->GetValue("korvExtension"), "-1");
    EXPECT_TRUE(f.station()->ListWasEmpty());
    EXPECT_EQ(messages.Count("No objects korvathStation found!", 1), 1);
  }
  {
    Fixture f({"korvathStation\tTurnOffSyncNoObjEmptyLDAP\ttrue"});
    f.station()->BeginIteration(&f.iteration, kModeList);
    EXPECT_TRUE(Deliver(f.station(), "clist station\nt\n", 100).done);
    EXPECT_EQ(f.iteration.NodeCount(), 0u);
  }
  {
    Fixture f;
    f.station()->BeginIteration(&f.iteration, kModeDisplay);
    bool done = false;
    // No data at all is how a lost connection is told to the sink; it ends the wait with status 2.
    f.station()->OnReply(nullptr, 0, done);
    EXPECT_TRUE(done);
    EXPECT_EQ(f.iteration.GetStatus(), 2);
    EXPECT_EQ(f.iteration.GetMessage(), "Connection lost");
    // Once the iteration has ended, a late reply is not taken.
    f.station()->EndIteration(true);
    done = false;
    std::vector<char> bytes = Bytes("cdisplay station 1\nf8003\nd1\nt\n");
    EXPECT_EQ(f.station()->OnReply(bytes.data(), bytes.size(), done), 0u);
    EXPECT_FALSE(done);
    EXPECT_EQ(f.iteration.NodeCount(), 0u);
  }
}

// "NONE" matches the configured 'none' despite its case, so member 1 counts as empty and is
// removed. Member 2 keeps its index; closing the gap would tie its value to another field id in a
// later command.
TEST(ZeplReplySinkTest, EmptyGroupsAreRemovedFromDisplays) {
  Fixture f;
  f.hunt()->BeginIteration(&f.iteration, kModeDisplay);
  EXPECT_TRUE(
      Deliver(f.hunt(), "cdisplay hunt-group 5\nf6001\t6002\t6101ff01\t6101ff02\nd5\tSales\tNONE\t2002\nt\n", 7).done);
  ASSERT_EQ(f.iteration.NodeCount(), 1u);
  CNode* group = f.iteration.TakeNode(0, false);
  int status = 0;
  EXPECT_EQ(group->GetChildPtr("korvMembers[1]", &status), nullptr);
  EXPECT_EQ(group->GetValue("korvMembers[2].korvMemberExt"), "2002");
  EXPECT_EQ(group->GetChildPtr("korvMembers[2].###13Colapse", &status), nullptr);
  EXPECT_EQ(group->GetValue("korvGroupName"), "Sales");
}

}  // namespace
}  // namespace nim::pbx
