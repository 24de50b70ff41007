/*
 * Compares the new image of an object with its before image and the change that was requested, and
 * checks what ExtractDelta leaves behind. The extraction works in place: differences are marked in
 * the new image with operations and old values, matching children can drop out of it, and the
 * before image can lose its children too. Each table case reads its trees from lines, runs the
 * extraction and then dumps both images with DumpOps. The answer is 1 when nothing is left to
 * report beyond the request, else 0.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "node_test_util.h"
#include "protocol/change_node.h"

using nim::protocol::CNode;
using nim::protocol::CNodeLeaf;
using nim::protocol::CNodeList;
using nim::protocol::NODE_LEAF;
using nim::protocol::NODE_OP_NONE;

namespace {

using Lines = std::vector<std::string>;
using nim::test::Children;

// Every node as "path OP=value|old", depth first; "-" for no operation.
void DumpOps(CNode* node, Lines& out) {
  std::string line = node->GetFullName() + " " +
                     (node->GetOpType() == NODE_OP_NONE ? "-" : CNode::GetStateStringToken(node->GetOpType()));
  if (node->GetType() == NODE_LEAF) {
    line += "=" + node->GetValue("");
    if (!node->GetOldValue("").empty()) line += "|" + node->GetOldValue("");
  }
  out.push_back(line);
  for (CNode* c : Children(node)) DumpOps(c, out);
}

// An empty list of lines stands for an image that does not exist and gives null.
std::unique_ptr<CNodeList> Image(const Lines& lines) {
  if (lines.empty()) return nullptr;
  auto read = nim::test::Read(lines);
  // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so does not
  // compile in a function that returns one.
  EXPECT_EQ(read.rc, 0);
  EXPECT_EQ(read.trees.size(), 1u);
  return std::move(read.trees[0]);
}

struct DeltaCase {
  const char* what;
  Lines image;
  Lines before;   // empty: no before image
  Lines request;  // empty: no request
  int answer;
  Lines result;      // the new image afterwards
  Lines beforeLeft;  // what remains of the before image
};

TEST(ExtractDeltaTest, Table) {
  // In "arrays match by number" element 1 is equal and drops out, element 2 becomes MODIFY with
  // person and the old value org, and element 3, found only in the before image, turns up in the
  // result as DELETED. A request can silence a change: cn goes from A to B, B was requested, and
  // the answer is 1.
  const DeltaCase cases[] = {
      {"changed value", {"user.displayName=Ann B"}, {"user.displayName=Ann A"}, {}, 0,
       {"user MODIFY", "user.displayName MODIFY=Ann B|Ann A"}, {"user -"}},
      {"equal value", {"user.displayName=Ann"}, {"user.displayName=Ann"}, {}, 1, {"user -"}, {"user -"}},
      {"attribute gone", {"user.cn=x"}, {"user.cn=x", "user.mail=m"}, {}, 0,
       {"user MODIFY", "user.mail DELETED=m"}, {"user -"}},
      {"attribute gone as requested", {"user.cn=x"}, {"user.cn=x", "user.mail=m"},
       {"user.mail=m", "user.mail.opType=DELETED"}, 1, {"user -"}, {"user -"}},
      {"requested value, store held another", {"user.cn=B"}, {"user.cn=A"}, {"user.cn=B"}, 1, {"user -"}, {"user -"}},
      {"removal requested but object still there", {"user.cn=A"}, {"user.cn=A"}, {"user.cn=A", "user.opType=DELETED"},
       0, {"user QUERY"}, {"user -"}},
      {"removed as requested", {"user.cn=A", "user.opType=DELETED"}, {}, {"user.cn=A", "user.opType=DELETED"}, 1,
       {"user DELETED", "user.cn -=A"}, {}},
      {"leaf became a list in the request", {"user.phone=1"}, {}, {"user.phone.number=1"}, 0,
       {"user ADD", "user.phone QUERY=1"}, {}},
      {"leaf became a list in the before image", {"user.phone=1"}, {"user.phone.number=1"}, {}, 0,
       {"user MODIFY", "user.phone -=1"}, {"user -"}},
      {"ADD leaves", {"user.cn=A", "user.cn.opType=ADD", "user.sn=B", "user.sn.opType=ADD"}, {"user.cn=A", "user.sn=C"},
       {}, 0, {"user MODIFY", "user.sn ADD=B"}, {"user -"}},
      {"arrays match by number", {"user.oc[1]=top", "user.oc[2]=person"},
       {"user.oc[1]=top", "user.oc[2]=org", "user.oc[3]=gone"}, {}, 0,
       {"user MODIFY", "user.oc MODIFY", "user.oc[2] MODIFY=person|org", "user.oc[3] DELETED=gone"}, {"user -"}},
      {"both removed", {"user.cn=A", "user.opType=DELETED"}, {"user.cn=A", "user.opType=DELETED"}, {}, 1,
       {"user DELETED", "user.cn -=A"}, {"user DELETED", "user.cn -=A"}},
      {"no before image", {"user.cn=A"}, {}, {}, 0, {"user ADD", "user.cn -=A"}, {}},
      {"new attribute", {"user.cn=A", "user.sn=S"}, {"user.cn=A"}, {}, 0, {"user MODIFY", "user.sn ADD=S"}, {"user -"}},
      {"modified leaf keeps a differing old value", {"user.cn=A", "user.cn.oldValue=Z", "user.cn.opType=MODIFY"},
       {"user.cn=A"}, {}, 0, {"user MODIFY", "user.cn MODIFY=A|Z"}, {"user -"}},
  };
  for (const auto& c : cases) {
    auto image = Image(c.image);
    auto before = Image(c.before);
    auto request = Image(c.request);
    // Without a before image the whole object counts as new: the root becomes ADD and its plain
    // leaf keeps no operation.
    EXPECT_EQ(image->ExtractDelta(before.get(), request.get(), NODE_OP_NONE), c.answer) << c.what;
    Lines result;
    DumpOps(image.get(), result);
    EXPECT_EQ(result, c.result) << c.what;
    Lines left;
    // With no before image nothing is dumped, and the empty list matches the empty beforeLeft of
    // those cases.
    if (before) DumpOps(before.get(), left);
    EXPECT_EQ(left, c.beforeLeft) << c.what;
  }
}

TEST(ExtractDeltaTest, KeyedInstancesAndNamesThatAreNotPaths) {
  // Children are matched by their relative names as they are, also names
  // that would read as paths ("Display Name") and keyed instances.
  CNodeList image(nullptr, "user", nullptr, 0);
  CNodeList before(nullptr, "user", nullptr, 0);
  for (CNodeList* n : {&image, &before}) {
    // Added directly, because a path write would take the blank in "Display Name" for the gap
    // between two steps.
    n->AddNewChild(new CNodeLeaf(n, "Display Name", nullptr, 0), nullptr);
    n->SetValue("member<dn:\"cn=A,ou=B\">.role", "admin", nullptr);
  }
  // This is the only difference. Display Name and the key's own dn are equal in both images and
  // are missing from the result.
  image.SetValue("member<dn:\"cn=A,ou=B\">.role", "owner", nullptr);
  EXPECT_EQ(image.ExtractDelta(&before, nullptr, NODE_OP_NONE), 0);
  Lines result;
  DumpOps(&image, result);
  // Each list on the way down to the changed leaf is marked MODIFY as well: the root, member and
  // the keyed instance.
  EXPECT_EQ(result, (Lines{"user MODIFY", "user.member MODIFY", "user.member<dn:\"cn=A,ou=B\"> MODIFY",
                           "user.member<dn:\"cn=A,ou=B\">.role MODIFY=owner|admin"}));
}

}  // namespace
