/*
 * Sends messages through the process's messenger and looks up texts by id in tables that modules
 * register and withdraw. ConvertMessage takes a format or an id, fills in the arguments and passes
 * type and text to the installed handler, or to standard error when there is none. Handler, string
 * tables and lowest enabled level are shared by the whole process, so a test has to put back what
 * it changes.
 */
#include "protocol/messenger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "protocol/messages.h"
#include "protocol/string_table.h"

using nim::protocol::_LS;
using nim::protocol::ConvertMessage;
using nim::protocol::GetMessenger;
using nim::protocol::LookupString;
using nim::protocol::Messenger;
namespace msg = nim::protocol::msg;
using nim::protocol::StringTableEntry;
using nim::protocol::StringTableRegistration;

namespace {

struct Received {
  int type;
  std::string text;
};

// Installs a recording handler on the process's messenger and puts the
// previous state back afterwards (assignment copies the handler, or its absence).
class MessengerTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = GetMessenger(); }
  // The recording handler holds a pointer to this fixture, so it must be out of the messenger
  // before the fixture is destroyed.
  void TearDown() override { GetMessenger() = saved_; }

  void Record() {
    GetMessenger().setMsgHandler([this](int type, const char* text) {
      // Needed because the threaded test sends from four threads at once.
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back({type, text});
    });
  }
  std::vector<Received> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(received_, {});
  }

 private:
  Messenger saved_;
  std::mutex mutex_;
  std::vector<Received> received_;
};

TEST_F(MessengerTest, FormatsByTextAndIdAcrossModules) {
  const StringTableEntry host[] = {{20000, "host says %s"}, {20001, "host %d"}};
  const StringTableEntry driver[] = {{30000, "driver %s=%d"}};
  StringTableRegistration host_registration("host", host);
  StringTableRegistration driver_registration("driver", driver);
  Record();
  ConvertMessage(msg::MSG_WARNING, 20000, "hello");
  ConvertMessage(msg::MSG_ERROR, 30000, "x", 7);
  ConvertMessage(msg::MSG_INFO, nim::protocol_msg::IDS_COMMAND_RESULT, "ADD", 3);
  // An id that is in no table still sends a message, with an empty text.
  ConvertMessage(msg::MSG_WARNING, 12345);
  ConvertMessage("trace %d", 1);
  // The percent signs inside the argument are not read as a format a second time.
  ConvertMessage(msg::MSG_INFO, "%s", "100%s done %d");
  ConvertMessage(msg::MSG_INFO, static_cast<const char*>(nullptr));
  const std::vector<Received> got = Take();
  // Seven calls give six messages: the null format sends nothing.
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].type, msg::MSG_WARNING);
  EXPECT_EQ(got[0].text, "host says hello");
  EXPECT_EQ(got[1].type, msg::MSG_ERROR);
  EXPECT_EQ(got[1].text, "driver x=7");
  EXPECT_EQ(got[2].text, "ADD Command result = 3");
  EXPECT_EQ(got[3].type, msg::MSG_WARNING);
  EXPECT_EQ(got[3].text, "");
  EXPECT_EQ(got[4].type, msg::MSG_TRACE);
  EXPECT_EQ(got[4].text, "trace 1");
  EXPECT_EQ(got[5].text, "100%s done %d");
}

TEST_F(MessengerTest, LongMessagesAreCutAndNullHandlersIgnored) {
  Record();
  // A null handler is ignored and does not remove the recorder, so the message below still reaches
  // it.
  GetMessenger().setMsgHandler(nullptr);
  EXPECT_TRUE(GetMessenger().isReady());
  const std::string long_text(3000, 'x');
  ConvertMessage(msg::MSG_INFO, "%s", long_text.c_str());
  const std::vector<Received> got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, long_text.substr(0, 1023));
}

TEST_F(MessengerTest, TypesBelowTheLowestEnabledLevelAreNotSent) {
  const StringTableEntry texts[] = {{20002, "id %s"}};
  StringTableRegistration registration("levels", texts);
  Record();
  nim::log::SetLowestEnabledLevel(nim::log::kWarning);
  ConvertMessage(msg::MSG_INFO, "%s", "info");
  ConvertMessage("trace");
  ConvertMessage(msg::MSG_TRACE, 20002, "a");
  ConvertMessage(msg::MSG_WARNING, 20002, "b");
  // Done before the ASSERT below, which could return early. TearDown restores only the messenger,
  // so the raised level would otherwise stay for later tests.
  nim::log::SetLowestEnabledLevel(nim::log::kTrace);
  const std::vector<Received> got = Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "id b");
}

TEST_F(MessengerTest, WithoutAHandlerMessagesGoToStandardError) {
  // Assigning a fresh messenger is what removes a handler; setting a null one would not.
  GetMessenger() = Messenger();
  EXPECT_FALSE(GetMessenger().isReady());
  testing::internal::CaptureStderr();
  ConvertMessage(msg::MSG_ERROR, "disk %s is %d%% full", "C", 90);
  // sendMsg takes a finished text, so %s%n comes out as written, while ConvertMessage above turns
  // %% into a single percent sign.
  GetMessenger().sendMsg(msg::MSG_INFO, "%s%n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Console Message: disk C is 90% full\nConsole Message: %s%n\n");
}

TEST_F(MessengerTest, SendersInManyThreadsAllArrive) {
  Record();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 100; ++i) ConvertMessage(msg::MSG_TRACE, nim::protocol_msg::IDS_COMMAND_RESULT, "T", t);
    });
  }
  // A handler installed while others send replaces the old one cleanly.
  Record();
  // Join first, or the count could be short. Both handlers append to the same vector under the
  // same mutex, so 4 threads with 100 messages each give 400, whichever handler took them.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(Take().size(), 400u);
}

TEST(StringTableTest, ModulesJoinAndLeave) {
  EXPECT_EQ(_LS(nim::protocol_msg::IDS_DRIVER_MISSING), "Protocol Driver missing or invalid");
  EXPECT_EQ(_LS(14107), "");
  std::string text = "stale";
  // A failed lookup also clears the output, so the caller is not left with the earlier text.
  EXPECT_FALSE(LookupString(40000, &text));
  EXPECT_EQ(text, "");
  {
    const StringTableEntry first[] = {{40000, "first"}, {40001, "only first"}};
    const StringTableEntry second[] = {{40000, "second"}, {40002, "only second"}};
    // Both tables hold 40000, and the one registered first answers. When b goes out of scope its
    // 40002 goes with it, while the texts of a stay.
    StringTableRegistration a("a", first);
    {
      StringTableRegistration b("b", second);
      EXPECT_EQ(_LS(40000), "first");
      EXPECT_EQ(_LS(40002), "only second");
    }
    EXPECT_EQ(_LS(40002), "");
    EXPECT_TRUE(LookupString(40001, &text));
    EXPECT_EQ(text, "only first");
  }
  EXPECT_EQ(_LS(40000), "");
}

TEST(StringTableTest, LookupsWhileModulesLoad) {
  std::thread loader([] {
    for (int i = 0; i < 200; ++i) {
      const StringTableEntry entries[] = {{50000 + i, "text"}};
      StringTableRegistration registration("loader", entries);
    }
  });
  // This text belongs to the library's own table and must be found each time, although the other
  // thread adds and removes a table 200 times meanwhile.
  for (int i = 0; i < 2000; ++i) ASSERT_EQ(_LS(nim::protocol_msg::IDS_RULES_OK), "DSM level rules ran successfully.");
  loader.join();
}

}  // namespace
