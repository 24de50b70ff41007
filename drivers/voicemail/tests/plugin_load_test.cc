// The plug-in as the DSM host sees it: loaded by the configuration's Driver
// key and driven through DSMProtocol.
#include <gtest/gtest.h>

#include "driver/vomax_driver.h"
#include "protocol/dsm_protocol.h"
#include "voicemail_test_support.h"

using nim::protocol::CWinConfigEx;
using nim::protocol::DSMProtocol;
namespace msg = nim::protocol::msg;

namespace nim::voicemail {
namespace {

class PrunelLoadTest : public ::testing::Test {
 protected:
  void TearDown() override { host_.UnloadProtocol(); }
  // Loads the driver over the store; a store the driver did not take is
  // freed here.
  bool Load(std::unique_ptr<CWinConfigEx> config) {
    bool kept = true;
    const int loaded = host_.LoadProtocol(config.get(), &kept);
    if (!kept) config.release();
    return loaded != 0;
  }
  std::unique_ptr<CWinConfigEx> Sample() {
    return std::make_unique<CWinConfigEx>((std::string(NIMBREL_VOICEMAIL_SAMPLES) + "/voicemail_dsm.cfg").c_str(), 2);
  }

  test::Messages messages_;
  DSMProtocol host_;
};

TEST_F(PrunelLoadTest, TheSampleLoadsWithItsSubscriberType) {
  ASSERT_TRUE(Load(Sample()));
  EXPECT_TRUE(host_.IsValidProtocol());
  // The plug-in's driver, as made in this process from the same sample.
  auto config = Sample();
  VomaxDriver driver("VM1", config.get(), kDriverName);
  config.release();  // adopted
  EXPECT_EQ(driver.DriverName(), "VOMAX_Driver");
  auto* handler = driver.FindObjectHandler("solvaneSubscriber", false);
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(handler->GetName(1), "subscriber");
  EXPECT_EQ(driver.FindObjectHandler("subscriber", true), handler);  // the alias is the native name
  EXPECT_EQ(driver.FindObjectHandler(nullptr, false), handler);      // and it is the only type
}

TEST_F(PrunelLoadTest, BadDefinitionsFailTheLoad) {
  struct Case {
    const char* key;
    const char* value;
    const char* text;
  };
  const Case cases[] = {
      {"ExtraEntry3", ",solvyDsmid,,KEY,", "duplicate name solvyDsmid used for ExtraEntry3"},
      {"ExtraEntry3", ",solvyPager2,,FOO,", "bad format of Entry3 setting"},
  };
  for (const Case& c : cases) {
    test::Messages messages;
    auto config = Sample();
    config->PutString("solvaneSubscriber", c.key, c.value);
    EXPECT_FALSE(Load(std::move(config))) << c.text;  // freed by Load: no leak
    EXPECT_EQ(messages.Count(c.text, msg::MSG_ERROR), 2) << c.text;  // the handler's and the plug-in's
    EXPECT_EQ(messages.Count("could not be created (code 6)", msg::MSG_ERROR), 1) << c.text;
  }
}

TEST_F(PrunelLoadTest, AppTagOfSixteenCharactersFailsTheLoad) {
  auto config = Sample();
  config->PutString("_connection_", "AppTag", "123456789012345");
  ASSERT_TRUE(Load(std::move(config)));
  host_.UnloadProtocol();

  config = Sample();
  config->PutString("_connection_", "AppTag", "1234567890123456");
  EXPECT_FALSE(Load(std::move(config)));
  EXPECT_EQ(messages_.Count("could not be created (code 0): Configuration _connection_: Invalid or too long value "
                            "'1234567890123456' of AppTag.",
                            msg::MSG_ERROR),
            1);
}

TEST_F(PrunelLoadTest, TheTypeScanEndsAfterTenMisses) {
  // A type whose definition would fail the load is never read: after
  // Type1 to Type10 empty, and after Type2 to Type11 empty behind Type1.
  for (const char* type1 : {"", "solvaneSubscriber"}) {
    auto config = Sample();
    config->PutString("_ROOT_", "Type1", type1);
    config->PutString("_ROOT_", *type1 ? "Type12" : "Type11", "neverRead");
    config->PutString("neverRead", "ExtraEntry1", "bad line");
    EXPECT_TRUE(Load(std::move(config))) << type1;
    host_.UnloadProtocol();
  }
  EXPECT_EQ(messages_.Count("bad format", msg::MSG_ERROR), 0);
}

}  // namespace
}  // namespace nim::voicemail
