// The test driver scripted through its configuration, as a DSM host in
// another process would load it.

#include "support/stubdriver/stub_driver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/delimited_list.h"
#include "protocol/dsm_iterator.h"
#include "protocol/dsm_protocol.h"
#include "protocol/gw_protocol_listener.h"
#include "support/temp_dir.h"
#include "driver_test_util.h"
#include "support/this_process.h"

using nim::protocol::CContext;
using nim::protocol::CDelimitedList;
using nim::protocol::CNode;
using nim::protocol::CNodeList;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_INDETERMINATE;
using nim::protocol::DS_NOT_FOUND;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DS_SUCCESS_MODIFIED;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSMessageType;
using nim::protocol::DSMIterator;
using nim::protocol::DSMProtocol;
using nim::protocol::DSProtocol;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolStatus;
using nim::protocol::GWProtocolListener;
using nim::protocol::MT_CHANGE;

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Collects change lines and connection messages until told how many to expect.
class WaitingHost : public GWProtocolListener {
 public:
  using GWProtocolListener::NotifyProtocolMessage;
  // Takes ownership of lines and context first, so both are freed on each way out. The message
  // becomes one string of type, lines and originator, such as "4 user.cn=x,user.opType=ADD admin",
  // which a test can compare whole.
  long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus, Lines* lines, CContext* context) override {
    std::unique_ptr<Lines> owned_lines(lines);
    std::unique_ptr<CContext> owned_context(context);
    std::lock_guard<std::mutex> lock(mutex_);
    std::string entry = std::to_string(type);
    // A null pointer just leaves its part out, so a message with neither lines nor context is
    // stored as the bare number of its type, such as "0".
    if (lines != nullptr) entry += " " + CDelimitedList::Array2List(*lines, ',');
    if (context != nullptr) entry += " " + context->Get("_originator");
    received_.push_back(entry);
    changed_.notify_all();
    return 0;
  }
  // Returns a copy of what has arrived once count messages are there. The predicate is checked
  // before sleeping, so messages that came earlier are not missed. After five seconds it returns
  // the shorter list, and the caller's comparison fails instead of the test hanging.
  Lines WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, 5s, [&] { return received_.size() >= count; });
    return received_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Lines received_;
};

TEST(StubDriverScriptTest, ConfigurationScriptsTheDriver) {
  nim::test::TempDir dir;
  const std::string log = dir.File("calls.log");
  const std::string ini = dir.Write("stub.ini", "[_Protocol_]\nDriver=stubdriver.dll\n"
                                                "[_Root_]\nDSMID=scripted\n"
                                                "[_Stub_]\nAgentResult=open\n"
                                                "Object1=user.cn=a|user.sn=A\nObject2=user.cn=b\n"
                                                "Result.QUERY=1|user.cn=q\n"
                                                "Fail.Disconnect=2|1|command refused\n"
                                                "Change1=user.cn=x|user.opType=ADD\nChange2=user.cn=y\n"
                                                "ChangeOriginator=admin\nChangeInterval=1\n"
                                                "LoseDeviceAfterChanges=1\n"
                                                "CallLog=" + log + "\n");
  DSMProtocol wrapper;
  ASSERT_EQ(wrapper.LoadProtocol(ini.c_str()), 1);
  WaitingHost host;
  // The listener is attached before Connect, so that messages sent while connecting are collected
  // as well.
  wrapper.AttachListener(&host);
  ASSERT_EQ(wrapper.Connect(), 1);
  ASSERT_EQ(wrapper.AttachAgent(nullptr, 1), 1);
  const Lines got = host.WaitFor(5);
  // The two fields of Change1 arrive as two lines, joined here by a comma, and both changes carry
  // the ChangeOriginator. The closing "1" follows the last change, as LoseDeviceAfterChanges asks,
  // and the status is no longer OK after it.
  EXPECT_EQ(got, (Lines{"0", "2", "4 user.cn=x,user.opType=ADD admin", "4 user.cn=y admin", "1"}));
  EXPECT_FALSE(wrapper.GetStatus().ConnectionOk());

  DSMIterator iterator;
  ASSERT_TRUE(wrapper.InitIterator(iterator, nullptr));
  Lines out;
  // ReadObject appends to out, so the list ends up with the lines of both objects. The loop ends
  // when Skip returns 0 after the second object, which is why the log below shows no third
  // ReadObject.
  while (iterator.ReadObject(out, 0) != 0 && iterator.Skip() != 0) {
  }
  EXPECT_EQ(out, (Lines{"user.cn=a", "user.sn=A", "user.cn=b"}));
  iterator.Release();

  // The control interface and the driver interface belong to the same object, found by its DSMID,
  // so a cast leads from one to the other. Calling the driver directly yields the raw result tree,
  // which the test has to delete.
  auto* driver = dynamic_cast<DSProtocol*>(nim::test::StubDriverFor("scripted"));
  ASSERT_NE(driver, nullptr);
  CNode* result = nullptr;
  CNodeList query(nullptr, "user", nullptr, 0);
  // The script names the command QUERY and the call says "query": the lookup ignores case, while
  // the log keeps the caller's spelling.
  EXPECT_EQ(driver->ExecCommand("query", &query, result, nullptr), DS_SUCCESS_MODIFIED);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetValue("cn"), "q");
  delete result;
  // The scripted failure is used up by one call: the first Disconnect throws, the second goes
  // through, and the log holds both.
  EXPECT_THROW(wrapper.Disconnect(), DSProtocolException);
  wrapper.Disconnect();

  wrapper.UnloadProtocol();
  // Calls made through the wrapper and the direct ExecCommand land in one log, in order, because
  // they reach the same driver. Unloading adds no line of its own.
  EXPECT_EQ(nim::test::ReadFile(log), "Connect\nAttachAgent 1\nGetIterator\nReadObject 0\nSkip 0\nReadObject 1\n"
                                      "Skip 1\nRelease\nExecCommand query\nDisconnect\nDisconnect\n");
}

// The rules written down in ds_protocol.h, each checked against the
// scripted driver as the DSM host drives it.
class DriverContractTest : public ::testing::Test {
 protected:
  // Loads the driver under the DSMID in id_, then fetches the control handle by that same id.
  // Loading has to come first, since the lookup finds a driver that is already there.
  void SetUp() override {
    ini_ = dir_.Write("contract.ini", "[_Protocol_]\nDriver=stubdriver\n[_Root_]\nDSMID=" + id_ +
                                          "\nType1=User\n[User]\nAddModify=0\nModifyAdd=0\n");
    ASSERT_EQ(wrapper_.LoadProtocol(ini_.c_str()), 1);
    stub_ = nim::test::StubDriverFor(id_);
    ASSERT_NE(stub_, nullptr);
  }
  // Keeps just the ExecCommand calls and returns their arguments, so a test sees which store
  // operations one wrapper call was turned into.
  std::vector<std::string> Operations() const {
    std::vector<std::string> ops;
    for (const auto& call : stub_->Calls()) {
      if (call.name == "ExecCommand") ops.push_back(call.argument);
    }
    return ops;
  }

  nim::test::TempDir dir_;
  // The process id keeps the DSMID distinct between test processes running at the same time.
  std::string id_ = "contract_" + std::to_string(nim::test::ProcessId());
  std::string ini_;
  // Declared after dir_, so it is destroyed before the directory that holds its configuration.
  DSMProtocol wrapper_;
  // Borrowed: the fixture never deletes it.
  nim::test::StubDriverControl* stub_ = nullptr;
};

// The wrapper sends a QUERY before it writes an ADD. Each part queues a different answer to that
// QUERY and then checks whether the ADD followed.
TEST_F(DriverContractTest, OnlyNotFoundMeansMissingBeforeAnAdd) {
  // Not found: the object is missing, and the ADD is written.
  stub_->QueueCommandResult("QUERY", {DS_NOT_FOUND, {}, ""});
  Lines out;
  CContext context;
  EXPECT_EQ(wrapper_.ExecCommand("ADD", {"User.cn=ann"}, out, &context), DS_SUCCESS);
  EXPECT_EQ(Operations(), (Lines{"QUERY", "ADD"}));

  // A store that could not answer says nothing about the object: the ADD
  // stops with the store's own reason, nothing written.
  stub_->ClearCalls();
  stub_->QueueCommandResult("QUERY", {DS_FAILURE, {}, "directory unavailable"});
  CContext failed;
  EXPECT_EQ(wrapper_.ExecCommand("ADD", {"User.cn=bob"}, out, &failed), DS_FAILURE);
  EXPECT_EQ(Operations(), Lines{"QUERY"});
  EXPECT_EQ(failed.Get("_message"), "directory unavailable");

  // Neither is a failure that says nothing.
  stub_->ClearCalls();
  stub_->QueueCommandResult("QUERY", {DS_INDETERMINATE, {}, ""});
  CContext unknown;
  EXPECT_EQ(wrapper_.ExecCommand("ADD", {"User.cn=cy"}, out, &unknown), DS_INDETERMINATE);
  EXPECT_EQ(Operations(), Lines{"QUERY"});
  // The message stays empty: the wrapper invents no reason where the driver gave none.
  EXPECT_EQ(unknown.Get("_message"), "");
  EXPECT_TRUE(out.empty());
}

TEST_F(DriverContractTest, ALostConnectionIsThrownAndTheCallRepeatedOnce) {
  ASSERT_EQ(wrapper_.Connect(), 1);
  // Drops the Connect above, so that the list checked below covers the ADD alone.
  stub_->ClearCalls();
  stub_->QueueCommandResult("QUERY", {DS_NOT_FOUND, {}, ""});
  stub_->FailNext("ExecCommand", DSE_CONNECTION, "link lost");
  Lines out;
  EXPECT_EQ(wrapper_.ExecCommand("ADD", {"User.cn=ann"}, out, nullptr), DS_SUCCESS);
  // The first ExecCommand is the QUERY that throws. The wrapper connects again and repeats it, the
  // repeated QUERY reports the object missing, and the last ExecCommand is the ADD.
  EXPECT_EQ(stub_->CallNames(), (Lines{"ExecCommand", "Connect", "ExecCommand", "ExecCommand"}));

  // A closed connection is not reopened: the error reaches the caller.
  stub_->SetStatus(DSProtocolStatus(DSProtocolStatus::CONN_CLOSED, DSProtocolStatus::CONN_CLOSED, 0));
  stub_->FailNext("ExecCommand", DSE_CONNECTION, "link lost");
  EXPECT_THROW(wrapper_.ExecCommand("ADD", {"User.cn=bob"}, out, nullptr), DSProtocolException);
}

// A driver without an iterator is no error. InitIterator returns false, and the iterator can still
// be read: it returns 0 and adds no lines.
TEST_F(DriverContractTest, NoIteratorMeansNothingToSynchronise) {
  stub_->SetNoIterator();
  DSMIterator iterator;
  EXPECT_FALSE(wrapper_.InitIterator(iterator, nullptr));
  Lines out;
  EXPECT_EQ(iterator.ReadObject(out, 1), 0);
  EXPECT_TRUE(out.empty());
}

// Counts its destruction, so a test sees that Notify freed it.
class CountedTree : public CNodeList {
 public:
  // The counter is borrowed and written by the destructor, so it must outlive the tree.
  explicit CountedTree(int* destroyed) : CNodeList(nullptr, "user", nullptr, 0), destroyed_(destroyed) {}
  ~CountedTree() override { ++*destroyed_; }

 private:
  int* destroyed_;
};

// Without a listener the notification is lost, and Notify frees what it was
// handed (the leak checker of the test build sees the context too).
TEST_F(DriverContractTest, NotifyWithoutAListenerFreesWhatItIsHanded) {
  auto* driver = dynamic_cast<DSProtocol*>(stub_);
  ASSERT_NE(driver, nullptr);
  int destroyed = 0;
  auto* context = new CContext();
  context->Set("_originator", "nobody");
  // Both pointers are given away here even though the call returns -1, so the test must not touch
  // context afterwards.
  EXPECT_EQ(driver->Notify(MT_CHANGE, new CountedTree(&destroyed), context), -1);
  EXPECT_EQ(destroyed, 1);
  EXPECT_EQ(stub_->NotifyChange(MT_CHANGE, {"user.cn=x"}, nullptr), -1);

  // With a listener, the listener owns them.
  WaitingHost host;
  wrapper_.AttachListener(&host);
  EXPECT_EQ(driver->Notify(MT_CHANGE, new CountedTree(&destroyed), new CContext()), 0);
  // The count is read right after the call, so the tree is already gone when Notify returns. The
  // host receives lines, not the tree.
  EXPECT_EQ(destroyed, 2);
  // The host is a local and dies before the fixture's wrapper, which would otherwise keep a
  // pointer to it.
  wrapper_.DetachListener(&host);
}

}  // namespace
