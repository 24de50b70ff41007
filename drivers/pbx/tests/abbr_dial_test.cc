/*
 * Checks how KorvObjectHandler fits "abbr pers" commands to one of three numbered lists, and how
 * it tells whether a reply belongs to the list asked for. The fixture builds a driver whose config
 * names just the list 3 type and looks up the handler there. The display rewrite needs that
 * object, since a notification mode set on it changes the result, while the change rewrite and the
 * reply check are static and use only their arguments.
 */
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "driver/korv_driver.h"
#include "driver/korv_object_handler.h"
#include "pbx_test_support.h"

namespace nim::pbx {
namespace {

constexpr const char* kList1 = "korvathAbbrdialpers";
constexpr const char* kList2 = "korvathAbbrdialperslist2";
constexpr const char* kList3 = "korvathAbbrdialperslist3";

class AbbrDialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    driver_ = std::make_unique<KorvDriver>(
        "PBX1",
        nim::test::ConfigFrom({std::string("_ROOT_\tType1\t") + kList3, std::string(kList3) + "\tZEPLName\tabbr pers"})
            .release(),
        kDriverName);
    // The cast gives null for a handler of another class; the failed assertion then keeps the test
    // body from running.
    handler_ = dynamic_cast<KorvObjectHandler*>(driver_->FindObjectHandler(kList3, false));
    ASSERT_NE(handler_, nullptr);
  }
  std::unique_ptr<KorvDriver> driver_;
  KorvObjectHandler* handler_ = nullptr;
};

// The type picks the list number, in upper case as well, and an unknown type gets list 1. The
// rewrite also drops the field line f000dff00 and turns each \r into \r\n.
TEST_F(AbbrDialTest, DisplayNamesTheTypesList) {
  struct Case {
    const char* type;
    const char* command;
  };
  const Case cases[] = {
      {kList3, "cdisplay abbr pers list 3 4711\r\nt\r\n"},
      {"KORVATHABBRDIALPERSLIST2", "cdisplay abbr pers list 2 4711\r\nt\r\n"},
      {kList1, "cdisplay abbr pers list 1 4711\r\nt\r\n"},
      {"korvathSomethingElse", "cdisplay abbr pers list 1 4711\r\nt\r\n"},
  };
  for (const Case& c : cases) {
    std::string command = "cdisplay abbr pers 4711\rf000dff00\rt\r";
    handler_->RewriteAbbrDisplay(command, "4711", c.type);
    EXPECT_EQ(command, c.command) << c.type;
  }
  // A command of another object is left alone.
  std::string other = "cdisplay station 4711\rt\r";
  handler_->RewriteAbbrDisplay(other, "4711", kList3);
  EXPECT_EQ(other, "cdisplay station 4711\rt\r");
}

// In this mode the list comes from the command and not from the type: the type names list 3, yet
// "4711 list 2" becomes "list 2 4711". The unchanged texts lack the list words, the extension or
// both, and keep even their bare \r.
TEST_F(AbbrDialTest, NotifiedDisplayMovesTheListWordsBeforeTheExtension) {
  handler_->SetAbbrNotificationMode(true);
  std::string command = "cdisplay abbr pers 4711 list 2\rt\r";
  handler_->RewriteAbbrDisplay(command, "4711", kList3);
  EXPECT_EQ(command, "cdisplay abbr pers list 2 4711\r\nt\r\n");
  // Without list words after the extension nothing changes.
  for (const char* unchanged : {"cdisplay abbr pers 4711\rt\r", "cdisplay abbr pers list 3\rt\r", "cdisplay abbr pers"}) {
    std::string text = unchanged;
    handler_->RewriteAbbrDisplay(text, "4711", kList3);
    EXPECT_EQ(text, unchanged);
  }
}

// The f line names the fields and the d line holds their values in the same order, separated by
// tabs. In the first row 000dff00 is the second field and the second value is 2, so list 2 wins
// over the type's list 3. Unlike the display rewrite, this one leaves field lines and line ends as
// they are.
TEST_F(AbbrDialTest, ChangeTakesTheListFromItsData) {
  struct Case {
    const char* command;
    const char* type;
    const char* result;
  };
  const Case cases[] = {
      {"cch abbr pers 4711\rf0010ff01\t000dff00\t0010ff02\rd0301\t2\t*12\rt\r", kList3,
       "cch abbr pers list 2 4711\rf0010ff01\t000dff00\t0010ff02\rd0301\t2\t*12\rt\r"},
      // No list field, or the list field first: the type's own list.
      {"cch abbr pers 4711\rf0010ff01\t0010ff02\rd0301\t*12\rt\r", kList3,
       "cch abbr pers list 3 4711\rf0010ff01\t0010ff02\rd0301\t*12\rt\r"},
      {"cch abbr pers 4711\rf000dff00\t0010ff01\rd2\t0301\rt\r", kList3,
       "cch abbr pers list 3 4711\rf000dff00\t0010ff01\rd2\t0301\rt\r"},
      // A list field whose value is no digit, or whose data is missing.
      {"cch abbr pers 4711\rf0010ff01\t000dff00\t0010ff02\rd0301\t\t*12\rt\r", kList2,
       "cch abbr pers list 2 4711\rf0010ff01\t000dff00\t0010ff02\rd0301\t\t*12\rt\r"},
      {"cch abbr pers 4711\rf0010ff01\t000dff00\t0010ff02\r", kList1,
       "cch abbr pers list 1 4711\rf0010ff01\t000dff00\t0010ff02\r"},
  };
  for (const Case& c : cases) {
    std::string command = c.command;
    KorvObjectHandler::RewriteAbbrChange(command, c.type);
    EXPECT_EQ(command, c.result);
  }
}

// One list 2 reply is held against all three types, so a check that accepted or refused everything
// would fail here.
TEST_F(AbbrDialTest, RepliesOfAnotherListAreRefused) {
  const std::string reply = nim::test::PbxFixture("abbr_pers_list2.txt");
  EXPECT_FALSE(KorvObjectHandler::IsReplyForList(reply, kList3));
  EXPECT_TRUE(KorvObjectHandler::IsReplyForList(reply, kList2));
  EXPECT_FALSE(KorvObjectHandler::IsReplyForList(reply, kList1));
  // Too short to tell: taken.
  EXPECT_TRUE(KorvObjectHandler::IsReplyForList("dpersonal\t4711", kList3));
  EXPECT_TRUE(KorvObjectHandler::IsReplyForList("", kList3));
}

}  // namespace
}  // namespace nim::pbx
