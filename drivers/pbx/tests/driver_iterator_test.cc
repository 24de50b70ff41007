// Synchronisation iterators: which handlers list, what the host gets back,
// and how the listed objects are read.
#include <gtest/gtest.h>

#include <memory>

#include "pbx_test_support.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::DSE_COMMAND;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSE_INTERNAL;
using nim::protocol::DSErrorCode;
using nim::protocol::DSIterator;
using nim::protocol::DSProtocolException;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_NONE;
using nim::protocol::NODE_OP_QUERY;

namespace nim::test {
namespace {

using nim::dsdriver::DSDriverIterator;

// Ties the iterator to a unique_ptr that calls Release instead of delete, so it is given back even
// when an assertion leaves the test early. A null iterator is accepted and can be compared with
// nullptr.
std::unique_ptr<DSIterator, void (*)(DSIterator*)> Owned(DSIterator* iterator) {
  return {iterator, [](DSIterator* it) {
            if (it) it->Release();
          }};
}

// Builds the context of a listing request from key and value pairs. In these tests a _timestamp
// key makes the request incremental, and type1, type2 and so on name the wanted types.
CContext Request(const std::vector<std::pair<std::string, std::string>>& keys) {
  CContext context;
  for (const auto& [k, v] : keys) context.Set(k, v);
  return context;
}

TEST(DriverIteratorTest, IncrementalRequestsNameTheirTypes) {
  ScriptedDriver scripted({"phone", "fax"});
  // Just fax gets nodes. It sorts before phone, so a listing that yields something shows that the
  // first handler by name was asked.
  scripted.Script("fax") = {0, "", 2};
  CContext none = Request({{"_timestamp", "20260101"}});
  EXPECT_EQ(scripted.driver->GetIterator(&none), nullptr);
  // A plain name under the key type does not count as naming a type. The answer is null and no
  // handler is called.
  CContext other = Request({{"_timestamp", "20260101"}, {"type", "phone"}});
  EXPECT_EQ(scripted.driver->GetIterator(&other), nullptr);
  EXPECT_TRUE(scripted.Calls().empty());

  CContext named = Request({{"_timestamp", "20260101"}, {"type1", "phone"}, {"type2", "modem"}});
  auto iterator = Owned(scripted.driver->GetIterator(&named));
  ASSERT_NE(iterator, nullptr);
  // The first handler by name lists the changes of every requested type.
  ASSERT_EQ(scripted.Calls().size(), 1u);
  EXPECT_EQ(scripted.Calls()[0].operation, "<null>");
  EXPECT_EQ(scripted.Calls()[0].node, "<null>");
  EXPECT_TRUE(scripted.driver->HasObjectType("phone"));
  // HasObjectType follows the requested names, not the handlers: modem has no handler but was
  // asked for, while fax did the listing but was not.
  EXPECT_TRUE(scripted.driver->HasObjectType("modem"));
  EXPECT_FALSE(scripted.driver->HasObjectType("fax"));

  CContext all = Request({{"_timestamp", "20260101"}, {"type", "*"}});
  auto everything = Owned(scripted.driver->GetIterator(&all));
  EXPECT_NE(everything, nullptr);
  EXPECT_TRUE(scripted.driver->HasObjectType("fax"));
  // After a request for * any name is accepted, even one that no handler serves.
  EXPECT_TRUE(scripted.driver->HasObjectType("anything"));
}

TEST(DriverIteratorTest, FailuresOfTheListingAreThrown) {
  struct Case {
    int status;
    DSErrorCode code;
  };
  // In an incremental request status 1 is thrown as DSE_INTERNAL. The full requests further down
  // give DSE_COMMAND for the same status.
  for (const Case& c : {Case{2, DSE_CONNECTION}, Case{-1, DSE_COMMAND}, Case{1, DSE_INTERNAL}}) {
    ScriptedDriver scripted({"phone"});
    scripted.Script("phone") = {c.status, "listing failed", 1};
    CContext request = Request({{"_timestamp", "1"}, {"type1", "*"}});
    try {
      // Should the call return after all, the temporary owner releases the iterator at the end of
      // this statement, before the failure is recorded.
      Owned(scripted.driver->GetIterator(&request));
      ADD_FAILURE() << c.status;
    } catch (const DSProtocolException& e) {
      EXPECT_EQ(e.Code(), c.code);
      EXPECT_STREQ(e.Remarks(), "listing failed");
    }
  }
  // In a full request, a type whose listing failed in any way fails the
  // whole request, even after another type listed its objects: what was
  // read of it is not all of it.
  for (const Case& c : {Case{1, DSE_COMMAND}, Case{8, DSE_COMMAND}, Case{-1, DSE_COMMAND}, Case{2, DSE_CONNECTION}}) {
    ScriptedDriver full({"fax", "phone"});
    full.Script("phone") = {0, "", 1};
    // A node is scripted along with the failure, so a listing that returned something must still
    // count as failed.
    full.Script("fax") = {c.status, "refused by the switch", 1};
    CContext request = Request({{"type1", "phone"}, {"type2", "fax"}});
    try {
      Owned(full.driver->GetIterator(&request));
      ADD_FAILURE() << c.status;
    } catch (const DSProtocolException& e) {
      EXPECT_EQ(e.Code(), c.code) << c.status;
      // A full request asks several handlers, so the remarks name the type that failed in front of
      // the handler's own text.
      EXPECT_STREQ(e.Remarks(), "The listing of fax failed: refused by the switch") << c.status;
    }
  }
}

// A full request calls the handler of each named type. When none of them yields a node the answer
// is null rather than an empty iterator, so callers must check for it.
TEST(DriverIteratorTest, TypesYieldingNothingAnswerNull) {
  ScriptedDriver scripted({"phone", "fax"});
  CContext request = Request({{"type1", "phone"}, {"type2", "fax"}});
  EXPECT_EQ(scripted.driver->GetIterator(&request), nullptr);
  EXPECT_EQ(scripted.Calls().size(), 2u);
  CContext unknown = Request({{"type1", "modem"}});
  EXPECT_EQ(scripted.driver->GetIterator(&unknown), nullptr);
  // The count stays at 2 because modem has no handler to call.
  EXPECT_EQ(scripted.Calls().size(), 2u);
  // Without any type the first handler lists.
  scripted.Script("fax") = {0, "", 1};
  CContext bare;
  auto iterator = Owned(scripted.driver->GetIterator(&bare));
  ASSERT_NE(iterator, nullptr);
  EXPECT_EQ(scripted.Calls().back().operation, "<null>");
}

TEST(DriverIteratorTest, ReadingAnObjectQueriesItButKeepsARemoval) {
  ScriptedDriver scripted({"phone"});
  scripted.Script("phone") = {0, "", 2};
  CContext request = Request({{"type1", "phone"}});
  auto iterator = Owned(scripted.driver->GetIterator(&request));
  ASSERT_NE(iterator, nullptr);
  auto* listed = static_cast<DSDriverIterator*>(iterator.get());
  // Passing false leaves the node in the iterator, so the change marks the listed object itself.
  listed->TakeNode(1, false)->SetOpType(NODE_OP_DELETED);

  CNode* object = nullptr;
  ASSERT_EQ(iterator->ReadObject(object), 1);
  ASSERT_NE(object, nullptr);
  // ReadObject hands its result to the caller, who has to delete it.
  delete object;
  EXPECT_EQ(scripted.Calls().back().operation, "Read");
  EXPECT_EQ(scripted.Calls().back().node_op, NODE_OP_QUERY);
  // The operation type is set to NODE_OP_QUERY just for the handler call. Without the restore, the
  // listed node would look like a query afterwards.
  EXPECT_EQ(listed->TakeNode(0, false)->GetOpType(), NODE_OP_NONE);  // restored

  ASSERT_EQ(iterator->Skip(), 1);
  // Index -2 means the current object. After one Skip that is index 1, the node marked as deleted
  // above.
  EXPECT_EQ(listed->TakeNode(-2, false), listed->TakeNode(1, false));
  ASSERT_EQ(iterator->ReadObject(object), 1);
  delete object;
  // A removal reaches the handler with its mark intact, since turning it into a query would lose
  // the fact that the object is gone.
  EXPECT_EQ(scripted.Calls().back().node_op, NODE_OP_DELETED);
  EXPECT_EQ(iterator->Skip(), 0);
  EXPECT_EQ(iterator->ReadObject(object), 0);

  // A read the handler fails is no end of the objects: it is thrown.
  for (int status : {1, 8}) {
    scripted.Script("phone") = {status, "station busy", 1};
    // The position stands behind the last object, from the checks above or from a Skip, or at a
    // failed read, so it goes back to the first object before each try. Reset returns 1 when there
    // are objects and 0 for an empty iterator.
    EXPECT_EQ(iterator->Reset(), 1);
    try {
      iterator->ReadObject(object);
      ADD_FAILURE() << status;
    } catch (const DSProtocolException& e) {
      EXPECT_EQ(e.Code(), DSE_COMMAND);
      // Searched for as a part, so the remarks may carry more text around it.
      EXPECT_NE(std::string(e.Remarks()).find("Reading an object of phone failed"), std::string::npos) << e.Remarks();
    }
    // The variable last pointed to a node that was deleted above. Null shows that reading clears
    // it and leaves no stale pointer behind.
    EXPECT_EQ(object, nullptr);
  }
}

// TakeNode accepts -1 for the last node, -2 for the current one and plain indexes from 0. It
// answers null for an empty iterator, an index past the end or another negative number.
TEST(DriverIteratorTest, TakeNodeAndCleanVector) {
  ScriptedDriver scripted({"phone"});
  DSDriverIterator iterator(scripted.driver.get());
  EXPECT_EQ(iterator.TakeNode(-1, false), nullptr);
  EXPECT_EQ(iterator.Reset(), 0);
  for (int i = 0; i < 3; ++i) iterator.AddNode(new CNodeList(nullptr, "n" + std::to_string(i), nullptr, 0));
  iterator.Skip();
  EXPECT_EQ(iterator.TakeNode(-2, false)->GetName(), "n1");
  // Passing true removes the node and makes the caller its owner. The count drops from 3 to 2,
  // which is why index 2 is out of range below.
  std::unique_ptr<CNode> last(iterator.TakeNode(-1, true));
  EXPECT_EQ(last->GetName(), "n2");
  EXPECT_EQ(iterator.NodeCount(), 2u);
  EXPECT_EQ(iterator.TakeNode(2, false), nullptr);
  EXPECT_EQ(iterator.TakeNode(-3, false), nullptr);
  // Status 9 and the position 1 left by Skip differ from the starting values, so the zeros below
  // prove that CleanVector resets them along with the nodes.
  iterator.SetResult(9, "x");
  iterator.CleanVector();
  EXPECT_EQ(iterator.NodeCount(), 0u);
  EXPECT_EQ(iterator.GetStatus(), 0);
  EXPECT_EQ(iterator.CurrentIndex(), 0);
}

// The percent signs and the case of the name do not matter for DSID. An unknown variable gives an
// empty text, not the name itself.
TEST(DriverIteratorTest, VariablesResolveToTheDsmId) {
  ScriptedDriver scripted({"phone"});
  EXPECT_EQ(scripted.driver->ResolveVariable("%dsid%"), "PBX1");
  EXPECT_EQ(scripted.driver->ResolveVariable("DSID"), "PBX1");
  EXPECT_EQ(scripted.driver->ResolveVariable("%OTHER%"), "");
  auto* handler = scripted.driver->FindObjectHandler(nullptr, false);
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->ResolveVariable("%DSID%"), "PBX1");
}

}  // namespace
}  // namespace nim::test
