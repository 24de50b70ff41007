#include "protocol/change_node.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "node_test_util.h"

using nim::protocol::CNode;
using nim::protocol::CNodeArray;
using nim::protocol::CNodeLeaf;
using nim::protocol::CNodeList;
using nim::protocol::CStringICompare;
using nim::protocol::NODE_ARRAY;
using nim::protocol::NODE_LEAF;
using nim::protocol::NODE_LIST;
using nim::protocol::NODE_OP_ADD;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_MODIFY;
using nim::protocol::NODE_OP_NONE;
using nim::protocol::NODE_OP_QUERY;
using nim::protocol::NODE_OP_TEST;
using nim::protocol::NodeOpType;
using nim::protocol::NodePosition;

namespace {

using nim::test::Children;
using nim::test::Dump;
using nim::test::TreeDifference;

// A holder with the list "user" below it, as the change-text reader makes
// them; the holder is the parent that lets an attribute list turn into a leaf.
struct UserTree {
  CNodeList holder{nullptr, "GLOBAL_X#Z", nullptr, 0};
  CNodeList* user = nullptr;
  UserTree() {
    int status = 0;
    holder.SetValue("user.opType", "MODIFY", &status);
    EXPECT_EQ(status, 0);
    user = static_cast<CNodeList*>(holder.GetChildPtr("user", nullptr));
  }
};

TEST(ChangeNodeTest, BuildingByPathsGivesTheDescribedTree) {
  UserTree t;
  CNodeList* user = t.user;
  ASSERT_NE(user, nullptr);
  int status = 99;
  user->SetValue("objectClass[2]", "person", &status);
  EXPECT_EQ(status, 0);
  user->SetValue("<name:\"A17\">.displayName", "Ann", &status);
  EXPECT_EQ(status, 0);
  // The operation line comes first: the attribute starts as a list and turns
  // into a leaf when its value arrives, keeping the operation.
  user->SetValue("displayName.opType", "DELETED", &status);
  EXPECT_EQ(status, 0);
  CNode* pending = user->GetChildPtr("displayName", nullptr);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->GetType(), NODE_LIST);
  user->SetValue("displayName", "Ann Smith", &status);
  EXPECT_EQ(status, 0);

  CNode* displayName = user->GetChildPtr("displayName", &status);
  ASSERT_NE(displayName, nullptr);
  EXPECT_NE(dynamic_cast<CNodeLeaf*>(displayName), nullptr);
  EXPECT_EQ(displayName->GetOpType(), NODE_OP_DELETED);
  EXPECT_EQ(displayName->GetParent(), user);
  EXPECT_EQ(user->GetValue("displayName"), "Ann Smith");

  CNode* objectClass = user->GetChildPtr("objectClass", nullptr);
  ASSERT_NE(dynamic_cast<CNodeArray*>(objectClass), nullptr);
  EXPECT_EQ(static_cast<CNodeArray*>(objectClass)->GetSlotCount(), 2);
  CNode* element = objectClass->GetChildPtr("[2]", nullptr);
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->GetName(), "objectClass");
  EXPECT_EQ(element->GetIndex(), 2);
  status = 0;
  EXPECT_EQ(user->GetValue("objectClass[1]", &status), "");
  EXPECT_EQ(status, 1);

  CNode* instance = user->GetChildPtr("<name:\"A17\">", nullptr);
  ASSERT_NE(dynamic_cast<CNodeList*>(instance), nullptr);
  EXPECT_EQ(instance->GetName(), "user");
  EXPECT_EQ(instance->GetRelativeName(), "<name:\"A17\">");
  EXPECT_EQ(instance->GetValue("name"), "A17");
  EXPECT_EQ(instance->GetValue("displayName"), "Ann");
  EXPECT_EQ(user->GetType(), NODE_ARRAY);  // it has created a keyed child
  EXPECT_EQ(instance->GetParent(1), &t.holder);

  // Every leaf's full name addresses it again: setting each on an empty
  // holder rebuilds an equal tree.
  std::map<std::string, std::string> expectedNames = {
      {"user.displayName", "Ann Smith"},
      {"user.objectClass[2]", "person"},
      {"user<name:\"A17\">.displayName", "Ann"},
      {"user<name:\"A17\">.name", "A17"},
  };
  CNodeList rebuilt(nullptr, "GLOBAL_X#Z", nullptr, 0);
  std::vector<CNode*> pendingNodes{user};
  while (!pendingNodes.empty()) {
    CNode* n = pendingNodes.back();
    pendingNodes.pop_back();
    for (CNode* c : Children(n)) pendingNodes.push_back(c);
    const std::string full = n->GetFullName(&t.holder);
    if (n->GetType() == NODE_LEAF) {
      ASSERT_EQ(expectedNames.count(full), 1u) << full;
      EXPECT_EQ(n->GetValue(""), expectedNames[full]);
      EXPECT_EQ(t.holder.GetChildPtr(full.c_str(), nullptr), n) << full;
      rebuilt.SetValue(full, n->GetValue(""), &status);
      EXPECT_EQ(status, 0) << full;
    }
    if (n->GetOpType() != NODE_OP_NONE) {
      rebuilt.SetValue(full + ".opType", CNode::GetStateStringToken(n->GetOpType()), &status);
      EXPECT_EQ(status, 0) << full;
    }
  }
  EXPECT_EQ(TreeDifference(user, rebuilt.GetChildPtr("user", nullptr)), "");
}

TEST(ChangeNodeTest, OldValuesAndOperationWords) {
  UserTree t;
  int status = 99;
  t.user->SetOldValue("mail", "old@x", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(t.user->GetOldValue("mail", &status), "old@x");
  EXPECT_EQ(status, 0);
  CNode* mail = t.user->GetChildPtr("mail", nullptr);
  ASSERT_NE(dynamic_cast<CNodeLeaf*>(mail), nullptr);
  EXPECT_FALSE(static_cast<CNodeLeaf*>(mail)->IsValueSet());

  // "displayName.oldValue" on an empty list makes a leaf holding only the old value.
  t.user->SetValue("displayName.oldValue", "Before", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(t.user->GetOldValue("displayName"), "Before");
  EXPECT_EQ(t.user->GetValue("displayName"), "");

  // Names differing only in case reach the same node.
  t.user->SetValue("DISPLAYNAME", "After", &status);
  EXPECT_EQ(t.user->GetValue("displayName"), "After");
  EXPECT_EQ(Children(t.user).size(), 2u);

  // The getters have no special words.
  EXPECT_EQ(t.user->GetValue("displayName.opType", &status), "");
  EXPECT_EQ(status, -1);
  status = 0;
  EXPECT_EQ(t.user->GetValue("opType", &status), "");
  EXPECT_EQ(status, 1);
  status = 0;
  EXPECT_EQ(t.holder.GetValue("user", &status), "");
  EXPECT_EQ(status, -1);

  // The owner forms store the owner in the leaf reached.
  int tag = 0;
  t.user->SetValue("owned", "v", &tag, &status);
  EXPECT_EQ(t.user->GetChildPtr("owned", nullptr)->GetOwner(), &tag);
}

// Each bad address is refused with its status and leaves the tree as it was.
TEST(ChangeNodeTest, BadAddressesAreRefusedAndCreateNothing) {
  UserTree t;
  t.user->SetValue("displayName", "Ann", nullptr);
  t.user->SetValue("objectClass[2]", "person", nullptr);
  t.user->SetValue("<name:\"A17\">.cn", "x", nullptr);
  const std::string before = Dump(&t.holder);
  CNode* objectClass = t.user->GetChildPtr("objectClass", nullptr);

  struct Case {
    CNode* node;
    const char* path;
    int expected;
  };
  const Case sets[] = {
      {objectClass, "[0]", -1},
      {objectClass, "[-1]", -1},
      {objectClass, " [2]", -1},
      {objectClass, "[2x]", -1},
      {objectClass, "[99999999999]", -1},
      {objectClass, "[", -1},
      {t.user, "<name:\"A17\"", -1},
      {t.user, "<name:\"B9\"", -1},
      {t.user, "displayName.x", -1},
      {t.user, "displayName.x.y", -1},
      {t.user, "newAttr[0]", -1},
      {t.user, "newList.sub[-1]", -1},
      {t.user, "newList.sub.leaf.x[0]", -1},
      {t.user, "[1]", -1},
      {t.user, ".x", -1},
      {t.user, "a..b", -1},
      {&t.holder, "", -1},
      {&t.holder, "oldValue", -1},
  };
  for (const auto& c : sets) {
    int status = 0;
    c.node->SetValue(c.path, "v", &status);
    EXPECT_EQ(status, c.expected) << c.path;
    c.node->SetValue(c.path, "v", nullptr);
    c.node->SetOldValue(c.path, "v", nullptr);
    EXPECT_EQ(Dump(&t.holder), before) << c.path;
  }

  const Case finds[] = {
      {objectClass, "0", 1},          {objectClass, "1", 1},        {objectClass, "7", 1},
      {objectClass, "2 x", -1},       {objectClass, " [2]", -1},    {objectClass, "[0]", -1},
      {objectClass, "[3]", 1},        {t.user, "<name:\"A17\"", -1}, {t.user, "displayName.x", -1},
      {t.user, "missing", 1},         {t.user, "[1]", -1},          {t.user, "0", 1},
  };
  for (const auto& c : finds) {
    int status = 0;
    EXPECT_EQ(c.node->GetChildPtr(c.path, &status), nullptr) << c.path;
    EXPECT_EQ(status, c.expected) << c.path;
    EXPECT_EQ(c.node->GetChildPtr(c.path, nullptr), nullptr) << c.path;
    status = 0;
    c.node->GetValue(c.path, &status);
    EXPECT_NE(status, 0) << c.path;
    EXPECT_EQ(c.node->GetValue(c.path, nullptr), "");
  }
  EXPECT_EQ(Dump(&t.holder), before);

  // The bare number finds an element; an existing slot number in brackets
  // answers the element.
  EXPECT_EQ(objectClass->GetChildPtr("2", nullptr), objectClass->GetChildPtr("[2]", nullptr));
  EXPECT_NE(objectClass->GetChildPtr(" 2 ", nullptr), nullptr);
}

struct KeyedCase {
  const char* given;
  std::map<std::string, std::string> pairs;
};

TEST(ChangeNodeTest, KeyedNamesReadTheirPairs) {
  const KeyedCase cases[] = {
      {"<a:1,b:2>", {{"a", "1"}, {"b", "2"}}},
      {"<a: 1 >", {{"a", "1 "}}},
      {"<name:\"x\"\"y\">", {{"name", "x\"y"}}},
      {"<name:\"A17\",b:\"2\">", {{"name", "A17"}, {"b", "2"}}},
      {"<name:\"never closed>", {}},
      {"<name \"A17\">", {}},
      {"<k:\"v\"> trailing", {{"k", "v"}}},
      {"<dn:\"cn=A,ou=B\">", {{"dn", "cn=A,ou=B"}}},
      {"<a=b:1>", {}},  // a key that no change line could address again
      {"<>", {}},
  };
  for (const auto& c : cases) {
    CNodeList parent(nullptr, "user", nullptr, 0);
    CNodeList keyed(&parent, c.given, nullptr, 0);
    EXPECT_EQ(keyed.GetRelativeName(), c.given);
    EXPECT_EQ(keyed.GetName(), "user");
    std::map<std::string, std::string> got;
    for (CNode* child : Children(&keyed)) got[child->GetName()] = child->GetValue("");
    EXPECT_EQ(got, c.pairs) << c.given;
  }
  // A keyed root keeps its name.
  CNodeList root(nullptr, "<a:1>", nullptr, 0);
  EXPECT_EQ(root.GetName(), "<a:1>");
  EXPECT_EQ(root.GetValue("a"), "1");
}

TEST(ChangeNodeTest, KeyedStepsMatchWholeTextsIgnoringCase) {
  UserTree t;
  t.user->SetValue("<name:\"A17\">.cn", "one", nullptr);
  t.user->SetValue("<NAME:\"a17\">.sn", "two", nullptr);
  t.user->SetValue("<name: \"A17\">.cn", "three", nullptr);
  ASSERT_EQ(Children(t.user).size(), 2u);
  EXPECT_EQ(t.user->GetValue("<name:\"A17\">.sn"), "two");
  EXPECT_EQ(t.user->GetValue("<name: \"A17\">cn"), "three");

  // A value at the keyed step itself makes a leaf named by the text.
  t.user->SetValue("<id:7>", "leaf", nullptr);
  CNode* leaf = t.user->GetChildPtr("<id:7>", nullptr);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(leaf->GetType(), NODE_LEAF);
  EXPECT_EQ(leaf->GetName(), "<id:7>");
}

TEST(ChangeNodeTest, CloneIsEqualAndIndependent) {
  UserTree t;
  t.user->SetValue("displayName", "Ann", nullptr);
  t.user->SetOldValue("displayName", "Anne", nullptr);
  t.user->SetValue("objectClass[2]", "person", nullptr);
  t.user->SetValue("objectClass[5]", "top", nullptr);
  t.user->SetValue("phones[3].type", "work", nullptr);
  t.user->SetValue("<name:\"A17\">.cn", "x", nullptr);
  t.user->SetValue("mail.opType", "ADD", nullptr);
  t.user->SetValue("mail", "a@b", nullptr);

  std::unique_ptr<CNode> copy(t.user->Clone(nullptr));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->GetParent(), nullptr);
  EXPECT_EQ(TreeDifference(t.user, copy.get()), "");

  copy->SetValue("displayName", "Changed", nullptr);
  copy->SetValue("objectClass[2]", "changed", nullptr);
  EXPECT_EQ(t.user->GetValue("displayName"), "Ann");
  EXPECT_EQ(t.user->GetValue("objectClass[2]"), "person");

  // The original dies first; the copy must not share anything with it.
  const std::string copyDump = Dump(copy.get());
  std::unique_ptr<CNode> original(t.holder.DetachChild(t.user));
  ASSERT_EQ(original.get(), t.user);
  original.reset();
  EXPECT_EQ(Dump(copy.get()), copyDump);
}

TEST(ChangeNodeTest, DetachedSubtreesCanBeAddedAgain) {
  UserTree t;
  t.user->SetValue("<name:\"A17\">.cn", "x", nullptr);
  t.user->SetValue("objectClass[2]", "person", nullptr);
  t.user->SetValue("objectClass[5]", "top", nullptr);
  const std::string before = Dump(&t.holder);

  CNode* instance = t.user->GetChildPtr("<name:\"A17\">", nullptr);
  ASSERT_EQ(t.user->DetachChild(instance), instance);
  EXPECT_EQ(instance->GetParent(), nullptr);
  EXPECT_EQ(t.user->DetachChild(instance), nullptr);  // no longer held
  EXPECT_EQ(t.user->AddNewChild(instance, nullptr), 1);

  CNode* array = t.user->GetChildPtr("objectClass", nullptr);
  CNode* element = array->GetChildPtr("[5]", nullptr);
  ASSERT_EQ(array->DetachChild(element), element);
  EXPECT_EQ(static_cast<CNodeArray*>(array)->GetSlotCount(), 5);  // slots never shift
  // An element added to the list lands in the array of its name.
  EXPECT_EQ(t.user->AddNewChild(element, nullptr), 1);
  EXPECT_EQ(Dump(&t.holder), before);
}

TEST(ChangeNodeTest, AddingChildren) {
  CNodeList list(nullptr, "user", nullptr, 0);
  auto* phone = new CNodeLeaf(&list, "Phone", nullptr, 0);
  CNodeLeaf lower(&list, "phone", nullptr, 0);
  EXPECT_EQ(list.AddNewChild(phone, nullptr), 1);
  int status = 0;
  EXPECT_EQ(list.AddNewChild(&lower, &status), 0);  // same child, case ignored
  EXPECT_EQ(status, 0);
  EXPECT_EQ(list.GetChildPtr("PHONE", nullptr), phone);

  CNodeArray array(nullptr, "objectClass", nullptr, 0);
  auto* two = new CNodeLeaf(&array, "objectClass", nullptr, 2);
  CNodeLeaf again(&array, "objectClass", nullptr, 2);
  CNodeLeaf unnumbered(&array, "objectClass", nullptr, 0);
  EXPECT_EQ(array.AddNewChild(two, nullptr), 1);
  status = 0;
  EXPECT_EQ(array.AddNewChild(&again, &status), 0);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(array.AddNewChild(&unnumbered, &status), 0);
  EXPECT_EQ(status, -1);

  CNodeLeaf leaf(nullptr, "x", nullptr, 0);
  EXPECT_EQ(leaf.AddNewChild(&unnumbered, &status), 0);
  EXPECT_EQ(leaf.AddNewChild(&unnumbered, nullptr), 0);

  // Keyed children added directly do not make a list keyed.
  CNodeList plain(nullptr, "group", nullptr, 0);
  auto* keyed = new CNodeList(&plain, "<cn:\"g\">", nullptr, 0);
  EXPECT_EQ(plain.AddNewChild(keyed, nullptr), 1);
  EXPECT_EQ(plain.GetType(), NODE_LIST);
}

TEST(ChangeNodeTest, IterationAndNames) {
  CNodeList list(nullptr, "user", nullptr, 0);
  list.SetValue("objectClass[5]", "b", nullptr);
  list.SetValue("objectClass[2]", "a", nullptr);
  CNode* array = list.GetChildPtr("objectClass", nullptr);
  NodePosition pos = 0;
  CNode* e = array->Get1stChildPtr(&pos);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->GetIndex(), 2);
  EXPECT_EQ(pos, 2u);
  e = array->GetNextChildPtr(&pos);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->GetIndex(), 5);
  EXPECT_EQ(pos, 5u);
  EXPECT_EQ(array->GetNextChildPtr(&pos), nullptr);
  EXPECT_EQ(array->Get1stChildPtr(nullptr), nullptr);

  // Lists walk in case-insensitive name order; an early stop is aborted.
  list.SetValue("beta", "", nullptr);
  list.SetValue("Alpha", "", nullptr);
  list.SetValue("gamma", "", nullptr);
  std::vector<std::string> names;
  for (CNode* c : Children(&list)) names.push_back(c->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "gamma", "objectClass"}));
  pos = 0;
  ASSERT_NE(list.Get1stChildPtr(&pos), nullptr);
  list.AbortIterator(&pos);
  EXPECT_EQ(pos, 0u);
  EXPECT_EQ(list.GetNextChildPtr(&pos), nullptr);
  CNodeList empty(nullptr, "e", nullptr, 0);
  pos = 77;
  EXPECT_EQ(empty.Get1stChildPtr(&pos), nullptr);
  EXPECT_EQ(pos, 77u);

  // Full names and stop nodes.
  list.SetValue("phones[3].type", "work", nullptr);
  CNode* type = list.GetChildPtr("phones[3].type", nullptr);
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->GetFullName(), "user.phones[3].type");
  EXPECT_EQ(type->GetFullName(&list), "phones[3].type");
  int status = 0;
  CNodeList stranger(nullptr, "other", nullptr, 0);
  EXPECT_EQ(type->GetFullName(&stranger, &status), "user.phones[3].type");
  EXPECT_EQ(status, -1);
  EXPECT_EQ(list.GetFullName(nullptr, &status), "user");
  EXPECT_EQ(status, 0);
  CNode* element = type->GetParent(1);
  ASSERT_NE(element, nullptr);
  EXPECT_EQ(element->GetIndex(), 3);
  EXPECT_EQ(element->GetParent(1), &list);
  EXPECT_EQ(element->GetParent(0), list.GetChildPtr("phones", nullptr));
}

// An attribute made as a list gives way to a leaf when its value arrives,
// but only where the leaf can take its place: a keyed list takes its
// parent's name, which may already be in use.
// Random adds (in any case), removals, list-to-leaf replacements and walks
// against an ordered map of the same names: every child is found under any
// spelling, and every walk gives the map's case-insensitive order.
TEST(ChangeNodeTest, ChildrenStayFoundAndOrderedThroughRandomChanges) {
  std::mt19937 random(7);
  CNodeList list(nullptr, "user", nullptr, 0);
  std::map<std::string, std::string, CStringICompare> model;
  auto name_of = [](unsigned n) { return (n % 3 == 0 ? "Attr" : "attr") + std::to_string(n); };
  auto check = [&](const char* when, int round) {
    std::vector<std::string> walked;
    for (CNode* c : Children(&list)) walked.push_back(c->GetName());
    std::vector<std::string> expected;
    for (const auto& entry : model) expected.push_back(entry.second);
    ASSERT_EQ(walked, expected) << when << " round " << round;
    for (const auto& entry : model) {
      const std::string upper = nim::text::AsciiUpperCopy(entry.first);
      ASSERT_NE(list.GetChildPtr(upper.c_str(), nullptr), nullptr) << upper << " round " << round;
    }
  };
  for (int round = 0; round < 60; ++round) {
    for (int i = 0; i < 40; ++i) {
      const std::string name = name_of(random() % 300);
      switch (random() % 4) {
        case 0:
        case 1:  // a plain value
          list.SetValue(name, "v", nullptr);
          model.emplace(name, name);
          break;
        case 2: {  // an operation first: a list that a value turns into a leaf
          list.SetValue(name + ".opType", "ADD", nullptr);
          model.emplace(name, name);
          CNode* child = list.GetChildPtr(name.c_str(), nullptr);
          ASSERT_NE(child, nullptr);
          if (child->GetType() == NODE_LIST) list.SetValue(name, "w", nullptr);
          break;
        }
        default: {
          std::unique_ptr<CNode> gone(list.DetachChild(list.GetChildPtr(name.c_str(), nullptr)));
          EXPECT_EQ(gone != nullptr, model.erase(name) == 1) << name;
          break;
        }
      }
    }
    check("after changes", round);
  }
  // A walk that takes the first child away each time empties the list.
  std::unique_ptr<CNode> copy(list.Clone(nullptr));
  EXPECT_EQ(TreeDifference(copy.get(), &list), "");
  NodePosition pos = 0;
  size_t taken = 0;
  for (CNode* first; (first = list.Get1stChildPtr(&pos)) != nullptr; ++taken) {
    list.AbortIterator(&pos);
    ASSERT_EQ(first->GetName(), model.begin()->second);
    model.erase(model.begin());
    delete list.DetachChild(first);
  }
  EXPECT_TRUE(model.empty());
  EXPECT_EQ(Children(copy.get()).size(), taken);
  // Emptied, the list takes new children again.
  list.SetValue("b", "1", nullptr);
  list.SetValue("A", "2", nullptr);
  EXPECT_EQ(list.GetValue("a"), "2");
  EXPECT_EQ(Children(&list).size(), 2u);
}

// Ordinals stay harmless when the list changes during a walk: the walk goes
// on at that place of the new order and never hands out a removed child.
TEST(ChangeNodeTest, AWalkSurvivesChangesToItsList) {
  CNodeList list(nullptr, "user", nullptr, 0);
  for (const char* name : {"e", "c", "a", "d", "b"}) list.SetValue(name, "v", nullptr);
  NodePosition pos = 0;
  CNode* first = list.Get1stChildPtr(&pos);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetName(), "a");
  delete list.DetachChild(first);  // the rest move up one place
  list.SetValue("0", "v", nullptr);  // and back down one, out of order
  CNode* next = list.GetNextChildPtr(&pos);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->GetName(), "b");
  std::unique_ptr<CNode> last(list.DetachChild(list.GetChildPtr("e", nullptr)));
  std::vector<std::string> rest;
  for (CNode* c; (c = list.GetNextChildPtr(&pos)) != nullptr;) rest.push_back(c->GetName());
  EXPECT_EQ(rest, (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(pos, 0u);
}

TEST(ChangeNodeTest, ListGivesWayToLeafOnlyWhereTheLeafFits) {
  UserTree t;
  int status = 0;
  t.user->SetValue("user", "taken", &status);
  t.user->SetValue("<x>.opType", "ADD", &status);
  ASSERT_EQ(status, 0);
  const std::string before = Dump(&t.holder);
  t.user->SetValue("<x>", "v", &status);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(Dump(&t.holder), before);
  EXPECT_EQ(t.user->GetChildPtr("<x>", nullptr)->GetOpType(), NODE_OP_ADD);
  EXPECT_EQ(t.user->GetValue("user"), "taken");
}

TEST(ChangeNodeTest, OperationTokens) {
  const std::pair<const char*, NodeOpType> fromText[] = {
      {"deleted", NODE_OP_DELETED}, {"ADD", NODE_OP_ADD}, {"Modify", NODE_OP_MODIFY}, {"QUERY", NODE_OP_QUERY},
      {"test", NODE_OP_TEST},       {"SYNCH", NODE_OP_NONE}, {"", NODE_OP_NONE},       {"DELETE", NODE_OP_NONE},
  };
  for (const auto& c : fromText) EXPECT_EQ(CNode::GetStateFromStringToken(c.first), c.second) << c.first;
  EXPECT_EQ(CNode::GetStateFromStringToken(static_cast<const char*>(nullptr)), NODE_OP_NONE);
  const std::pair<int, const char*> toText[] = {{0, "SYNCH"},   {1, "ADD"},  {2, "MODIFY"}, {3, "DELETED"},
                                                {4, "QUERY"},   {5, "SYNCH"}, {6, "TEST"},   {-7, "SYNCH"}};
  for (const auto& c : toText) EXPECT_STREQ(CNode::GetStateStringToken(c.first), c.second);
}

TEST(ChangeNodeTest, ArraysAcceptTheirOwnOperationAndLargeNumbers) {
  CNodeList list(nullptr, "user", nullptr, 0);
  int status = 0;
  list.SetValue("objectClass[1]", "top", &status);
  list.SetValue("objectClass.opType", "ADD", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(list.GetChildPtr("objectClass", nullptr)->GetOpType(), NODE_OP_ADD);
  // A huge element number costs one element, not a slot for every number.
  list.SetValue("objectClass[2000000000]", "far", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(list.GetValue("objectClass[2000000000]"), "far");
  EXPECT_EQ(Children(list.GetChildPtr("objectClass", nullptr)).size(), 2u);
}

}  // namespace
