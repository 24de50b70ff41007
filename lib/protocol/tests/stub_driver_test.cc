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

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// Collects change lines and connection messages until told how many to expect.
class WaitingHost : public GWProtocolListener {
 public:
  using GWProtocolListener::NotifyProtocolMessage;
  long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus, Lines* lines, CContext* context) override {
    std::unique_ptr<Lines> owned_lines(lines);
    std::unique_ptr<CContext> owned_context(context);
    std::lock_guard<std::mutex> lock(mutex_);
    std::string entry = std::to_string(type);
    if (lines != nullptr) entry += " " + CDelimitedList::Array2List(*lines, ',');
    if (context != nullptr) entry += " " + context->Get("_originator");
    received_.push_back(entry);
    changed_.notify_all();
    return 0;
  }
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
  wrapper.AttachListener(&host);
  ASSERT_EQ(wrapper.Connect(), 1);
  ASSERT_EQ(wrapper.AttachAgent(nullptr, 1), 1);
  const Lines got = host.WaitFor(5);
  EXPECT_EQ(got, (Lines{"0", "2", "4 user.cn=x,user.opType=ADD admin", "4 user.cn=y admin", "1"}));
  EXPECT_FALSE(wrapper.GetStatus().ConnectionOk());

  DSMIterator iterator;
  ASSERT_TRUE(wrapper.InitIterator(iterator, nullptr));
  Lines out;
  while (iterator.ReadObject(out, 0) != 0 && iterator.Skip() != 0) {
  }
  EXPECT_EQ(out, (Lines{"user.cn=a", "user.sn=A", "user.cn=b"}));
  iterator.Release();

  auto* driver = dynamic_cast<DSProtocol*>(nim::test::StubDriverFor("scripted"));
  ASSERT_NE(driver, nullptr);
  CNode* result = nullptr;
  CNodeList query(nullptr, "user", nullptr, 0);
  EXPECT_EQ(driver->ExecCommand("query", &query, result, nullptr), DS_SUCCESS_MODIFIED);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->GetValue("cn"), "q");
  delete result;
  EXPECT_THROW(wrapper.Disconnect(), DSProtocolException);
  wrapper.Disconnect();

  wrapper.UnloadProtocol();
  EXPECT_EQ(nim::test::ReadFile(log), "Connect\nAttachAgent 1\nGetIterator\nReadObject 0\nSkip 0\nReadObject 1\n"
                                      "Skip 1\nRelease\nExecCommand query\nDisconnect\nDisconnect\n");
}

}  // namespace
