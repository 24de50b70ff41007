/*
 * Turns change trees into "path=value" lines and lines back into trees, and compares exact lines,
 * return codes and the operation text. Trees are built by path writes on a CNodeList, printed with
 * ProtocolToGW or the Print helper, and read with the Read helper, which takes ownership of the
 * raw trees. ProtocolToGW appends to the vector it is given, so a test that wants one print alone
 * must start with an empty vector. Refused texts go to GWToProtocol directly, since Read starts
 * from an empty tree vector and could not show that earlier contents survive.
 */
#include "protocol/formatter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "node_test_util.h"

using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::GWProtocolFormatter;
using nim::protocol::kMaxChangePathSteps;
using nim::protocol::NODE_LIST;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_MODIFY;
using nim::protocol::NODE_OP_QUERY;

namespace {

using Lines = std::vector<std::string>;
using nim::test::Print;
using nim::test::Read;
using nim::test::TreeDifference;

GWProtocolFormatter* Formatter() { return GWProtocolFormatter::GetFormatter(); }

TEST(FormatterTest, WorkedExamplePrintsExactLinesAndReadsBack) {
  CNodeList user(nullptr, "user", nullptr, 0);
  user.SetOpType(NODE_OP_MODIFY);
  user.SetValue("displayName", "Ann Smith", nullptr);
  user.SetOldValue("displayName", "Ann Jones", nullptr);
  user.SetValue("objectClass[1]", "top", nullptr);
  user.SetValue("objectClass[2]", "person", nullptr);
  user.SetValue("mail", "ann@example.org", nullptr);
  user.SetValue("mail.opType", "DELETED", nullptr);

  Lines lines{"kept.first=1"};
  std::string opText;
  EXPECT_EQ(Formatter()->ProtocolToGW(&user, lines, &opText, "", "", "", 0), 0);
  // Children print in name order, not in the order they were set: mail was set last but comes
  // before objectClass. An old value follows its own leaf, and the root's operation closes the
  // tree.
  const Lines expected = {
      "kept.first=1",
      "user.displayName=Ann Smith",
      "user.displayName.oldValue=Ann Jones",
      "user.mail=ann@example.org",
      "user.mail.opType=DELETED",
      "user.objectClass[1]=top",
      "user.objectClass[2]=person",
      "user.opType=MODIFY",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(opText, "MODIFY");

  // The first expected line is skipped because kept.first=1 would read as a second tree, named
  // kept, and the size check below asks for one.
  auto read = Read(Lines(expected.begin() + 1, expected.end()));
  ASSERT_EQ(read.rc, 0);
  ASSERT_EQ(read.trees.size(), 1u);
  EXPECT_EQ(TreeDifference(&user, read.trees[0].get()), "");
  EXPECT_EQ(read.opText, "MODIFY");
}

// Random trees of lists, arrays, keyed instances and leaves with old values
// and operations print, read and print again to the same lines. QUERY and
// SYNCH are left out: they are written as tokens that read back as another
// operation (MODIFY, none), which the tests below cover.
class RandomTree {
 public:
  // A seed gives the same mt19937 numbers everywhere, but uniform_int_distribution is left to the
  // standard library, so a failing seed may build another tree on another platform.
  explicit RandomTree(unsigned seed) : rng_(seed) {}

  // Adds one to six attributes. From depth 2 on only cases 0 to 2 can be drawn, so lists named sub
  // nest at most two deep and the recursion ends. The writes pass no status pointer, so one that
  // clashes with a node already there goes unnoticed; the test needs only whatever tree results.
  void Fill(CNode* node, int depth) {
    const int attributes = Pick(1, 6);
    for (int i = 0; i < attributes; ++i) {
      const std::string name = Choose({"cn", "Mail", "mail", "sn", "x1", "title"});
      switch (Pick(0, depth < 2 ? 4 : 2)) {
        case 0:
        case 1:
          node->SetValue(name, Value(), nullptr);
          if (Pick(0, 2) == 0) node->SetOldValue(name, Value(), nullptr);
          break;
        case 2: {
          const int elements = Pick(1, 3);
          // Indices start at 1 because the reader refuses 0. The draws may leave gaps or repeat:
          // 5, 2, 5 makes only elements 2 and 5.
          for (int e = 0; e < elements; ++e) node->SetValue(name + "[" + std::to_string(Pick(1, 6)) + "]", Value(), nullptr);
          break;
        }
        case 3: {
          node->SetValue("sub.opType", "", nullptr);
          if (CNode* sub = node->GetChildPtr("sub", nullptr); sub && sub->GetType() == NODE_LIST) Fill(sub, depth + 1);
          break;
        }
        default: {
          const std::string keyed = "member<dn:\"" + Value() + "\">";
          node->SetValue(keyed + ".role", Value(), nullptr);
          break;
        }
      }
      if (CNode* child = node->GetChildPtr(name.c_str(), nullptr); child && Pick(0, 2) == 0) {
        child->SetOpType(Choose({0, 1, 2, 3, 6}));
      }
    }
  }

 private:
  int Pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  // Returns a copy, since the list's array lives only as long as the calling expression. The list
  // must not be empty: Pick(0, -1) is no valid range.
  template <typename T>
  T Choose(std::initializer_list<T> items) {
    return *(items.begin() + Pick(0, static_cast<int>(items.size()) - 1));
  }
  std::string Value() {
    // The literal is split after \xB1 because a hex escape takes every hex digit that follows, and
    // the first letter of "ana" is one.
    return Choose<std::string>({"", "plain", "cn=A,ou=B", "ma\xC3\xB1" "ana", " padded ", "has opType in it", "a=b=c",
                                "x\"y"});
  }
  std::mt19937 rng_;
};

// Compares the two prints and not the trees, so a difference that the text does not carry goes
// unreported. A tree that prints no lines must read back as no tree.
TEST(FormatterTest, RandomTreesPrintReadPrintToTheSameLines) {
  for (unsigned seed = 1; seed <= 300; ++seed) {
    CNodeList root(nullptr, "obj", nullptr, 0);
    RandomTree(seed).Fill(&root, 0);
    root.SetOpType(static_cast<int>(seed % 4));
    const Lines first = Print(&root);
    auto read = Read(first);
    ASSERT_EQ(read.rc, 0) << "seed " << seed;
    ASSERT_EQ(read.trees.size(), first.empty() ? 0u : 1u) << "seed " << seed;
    if (read.trees.empty()) continue;
    EXPECT_EQ(Print(read.trees[0].get()), first) << "seed " << seed;
  }
}

TEST(FormatterTest, BadTextsFailWholeAndApplyNothing) {
  std::string deep = "user";
  for (int i = 0; i < kMaxChangePathSteps + 5; ++i) deep += ".a";
  // Each text breaks one rule, such as a value on the top node, a child below a leaf, index 0 or
  // an empty step. A good line ahead of the bad one shows that the whole text is refused.
  const std::vector<Lines> cases = {
      {"user.cn"},
      {"user.cn=a", "no separator"},
      {"=x"},
      {"user=x"},
      {"user<name:\"A17\">.displayName=x"},
      {"group.cn=g", "user=x"},  // a good tree before the bad one is not handed out
      {"user.cn=a", "user.cn.x=b"},
      {"user.objectClass[0]=x"},
      {"user.objectClass[1]=x", "user.objectClass.b=y"},
      {"user.a..b=x"},
      {deep + "=x"},
  };
  for (const auto& lines : cases) {
    CNodeList* sentinel = new CNodeList(nullptr, "earlier", nullptr, 0);
    std::vector<CNodeList*> trees{sentinel};
    std::string opText = "untouched";
    EXPECT_EQ(Formatter()->GWToProtocol(lines, trees, &opText), -1) << lines.back();
    EXPECT_EQ(trees, std::vector<CNodeList*>{sentinel});
    EXPECT_EQ(opText, "untouched");
    // Reached after a failed check too, because EXPECT goes on where ASSERT would return and leak
    // the tree.
    delete sentinel;
  }
}

// The text comes from a root's own operation line, wherever it stands among the lines. An
// attribute's operation does not count: with only user.cn.opType=DELETED the answer is SYNCH. Of
// the two roots in the last case it is the group's DELETED that is handed out, not the user's
// modify.
TEST(FormatterTest, OperationTextIsTheRootsOwnOperation) {
  struct Case {
    Lines lines;
    std::string opText;
  };
  const Case cases[] = {
      // A MODIFY that deletes one attribute stays a MODIFY.
      {{"user.mail=a@b", "user.mail.opType=DELETED", "user.cn=Ann", "user.opType=MODIFY"}, "MODIFY"},
      {{"user.note=has opType in it", "user.opType=ADD"}, "ADD"},
      {{"user.opTypeY=MOD_BEGIN", "user.opType=DELETED"}, "DELETED"},
      {{"user.opType=SUPPRESS", "user.cn=x"}, "SUPPRESS"},
      {{"opType=ADD", "user.cn=x"}, "ADD"},
      {{"user.cn=x", "user.cn.opType=DELETED"}, "SYNCH"},
      {{"user.opType=modify", "group.opType=DELETED", "group.cn=g", "user.cn=u"}, "DELETED"},
  };
  for (const auto& c : cases) {
    auto read = Read(c.lines);
    ASSERT_EQ(read.rc, 0);
    EXPECT_EQ(read.opText, c.opText) << c.lines.front();
  }
  auto modify = Read(cases[0].lines);
  EXPECT_EQ(modify.trees[0]->GetOpType(), NODE_OP_MODIFY);
  EXPECT_EQ(modify.trees[0]->GetChildPtr("mail", nullptr)->GetOpType(), NODE_OP_DELETED);

  // The bare operation line alone sets only the holder's operation.
  auto bare = Read({"opType=ADD"});
  EXPECT_EQ(bare.rc, 0);
  EXPECT_TRUE(bare.trees.empty());
}

// The separator is the first equals sign outside <...>. In user.member<dn:"cn=C,ou=D">.role=a=b
// the two signs in the key are passed over, so the path ends at .role and the value is a=b.
TEST(FormatterTest, ValuesAndKeyedStepsKeepTheirEqualsSigns) {
  auto read = Read({"user.manager=cn=A,ou=B", "user.member<dn:\"cn=C,ou=D\">.role=a=b", "user.Mail=first",
                    "user.mail=second", "group.cn=g"});
  ASSERT_EQ(read.rc, 0);
  ASSERT_EQ(read.trees.size(), 2u);
  // Trees come out in name order: group is on the last line yet is the first tree.
  EXPECT_EQ(read.trees[0]->GetName(), "group");
  CNodeList* user = read.trees[1].get();
  EXPECT_EQ(user->GetValue("manager"), "cn=A,ou=B");
  EXPECT_EQ(user->GetValue("member<dn:\"cn=C,ou=D\">.dn"), "cn=C,ou=D");
  EXPECT_EQ(user->GetValue("member<dn:\"cn=C,ou=D\">.role"), "a=b");
  // Names match without regard to case. The later line overwrites the value, but the node keeps
  // the spelling it was made with.
  EXPECT_EQ(user->GetValue("mail"), "second");
  EXPECT_EQ(user->GetChildPtr("mail", nullptr)->GetName(), "Mail");

  std::string path;
  std::string value;
  EXPECT_TRUE(GWProtocolFormatter::SplitLine("a<k:1=2", path, value));  // no ">": the first "=" splits
  EXPECT_EQ(path, "a<k:1");
  EXPECT_TRUE(GWProtocolFormatter::SplitLine("a.b=x<y>=z", path, value));
  EXPECT_EQ(value, "x<y>=z");
}

TEST(FormatterTest, SyncMarkersDeletedObjectsAndQuery) {
  CNodeList user(nullptr, "user", nullptr, 0);
  user.SetValue("cn", "Ann", nullptr);
  Lines lines;
  // Printing twice shows that the marker depends on the sync mode argument alone; the formatter
  // does not remember having written it.
  Formatter()->ProtocolToGW(&user, lines, nullptr, "", "", "", 1);
  Formatter()->ProtocolToGW(&user, lines, nullptr, "", "", "", 1);
  EXPECT_EQ(lines, (Lines{"user.opTypeX=SYNC_BEGIN", "user.cn=Ann", "user.opTypeX=SYNC_BEGIN", "user.cn=Ann"}));
  EXPECT_EQ(Print(&user, 2), (Lines{"user.opTypeX=SYNC_IN_PROGRESS", "user.cn=Ann"}));

  user.SetOpType(NODE_OP_DELETED);
  user.SetValue("address.street", "Main", nullptr);
  user.SetValue("objectClass[1]", "top", nullptr);
  // Of a deleted object only the plain leaves are printed, each marked DELETED. The address list
  // and the objectClass array leave no line.
  EXPECT_EQ(Print(&user), (Lines{"user.cn=Ann", "user.cn.opType=DELETED", "user.opType=DELETED"}));

  user.SetOpType(NODE_OP_QUERY);
  std::string opText;
  lines.clear();
  Formatter()->ProtocolToGW(&user, lines, &opText, "", "", "", 0);
  // A query is written as MODIFY, so the lines do not tell the two apart; only opText does.
  EXPECT_EQ(lines.back(), "user.opType=MODIFY");
  EXPECT_EQ(opText, "QUERY");
}

TEST(FormatterTest, LoginAndAnnouncementLines) {
  struct Case {
    std::string qualifier;
    std::string login;
    Lines extra;
  };
  // The word before EXT becomes anncExtSet and the word after it anncExtFrom, either one empty
  // when absent. Without EXT only the login line is added, and without a login nothing is, even if
  // EXT is there.
  const Case cases[] = {
      {"SET1 EXT 123", "op7",
       {"user.loginId=op7", "user.anncExtFrom=123", "user.anncExtSet=SET1", "user.anncOp=REC"}},
      {"EXT", "op7", {"user.loginId=op7", "user.anncExtFrom=", "user.anncExtSet=", "user.anncOp=REC"}},
      {"EXT 9", "op7", {"user.loginId=op7", "user.anncExtFrom=9", "user.anncExtSet=", "user.anncOp=REC"}},
      {"SET1 123", "op7", {"user.loginId=op7"}},
      {"SET1 EXT 123", "", {}},
  };
  for (const auto& c : cases) {
    CNodeList user(nullptr, "user", nullptr, 0);
    user.SetValue("cn", "Ann", nullptr);
    user.SetValue("phone.number", "123", nullptr);
    Lines lines;
    Formatter()->ProtocolToGW(&user, lines, nullptr, c.qualifier, "REC", c.login, 0);
    Lines expected{"user.cn=Ann", "user.phone.number=123"};
    expected.insert(expected.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(lines, expected) << c.qualifier;
    // They read back as ordinary leaves of the top node.
    auto read = Read(lines);
    ASSERT_EQ(read.rc, 0);
    EXPECT_EQ(read.trees[0]->GetValue("loginId"), c.login);
  }
}

}  // namespace
