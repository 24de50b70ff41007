// The plug-in under the host's wrapper, which renews a lost session once
// within a command: a request the server refuses with a session error, even
// again right after a new login, fails as a lost session (DSE_CONNECTION)
// every time, whatever came before; whether the change is refused rather
// than the device lost is the host's one set-aside rule to judge. The
// requests after it go through, and so does the same request once the
// server takes it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "protocol/context.h"
#include "protocol/dsm_protocol.h"
#include "support/voicemail_server.h"
#include "voicemail_test_support.h"

using nim::protocol::CContext;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSMProtocol;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolResult;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DS_SUCCESS_MODIFIED;

namespace nim::voicemail {
namespace {

constexpr int kAdminLogin = 4;
constexpr int kErrNoLogin = 30;
constexpr int kErrConnection = 12;

class RefusedRequestTest : public ::testing::Test {
 protected:
  RefusedRequestTest() : vm_(vmsim::Profile::kG44) {}

  void SetUp() override {
    vmsim::Subscriber bob;
    bob.extension = "4711";
    bob.name = "Bob";
    vm_->AddSubscriber(bob);
    auto config = test::ConfigFrom({"_Root_\tDSMID\tVM1", "_ROOT_\tConnectorSection\tconn",
                                    "_ROOT_\tType1\tsolvaneSubscriber", "_Protocol_\tDriver\tprunel",
                                    "conn\tServer\t127.0.0.1", "conn\tlogin\tsysadm", "conn\tpassword\tsecret",
                                    "solvaneSubscriber\tNativeName\tsubscriber",
                                    "solvaneSubscriber\tKey\tsolvyExtension"});
    bool kept = true;
    ASSERT_TRUE(host_.LoadProtocol(config.get(), &kept));
    if (!kept) config.release();
    ASSERT_EQ(host_.Connect(), 1);
  }
  void TearDown() override { host_.UnloadProtocol(); }

  // The host's command over the change's lines; the driver's exception
  // code in *code (-1 when none came), its text in *text.
  DSProtocolResult Offer(const std::vector<std::string>& lines, int* code, std::string* text = nullptr) {
    std::vector<std::string> out;
    CContext context;
    *code = -1;
    try {
      return host_.ExecCommand("", lines, out, &context);
    } catch (const DSProtocolException& e) {
      *code = e.Code();
      if (text != nullptr) *text = e.Remarks();
    }
    return nim::protocol::DS_FAILURE;
  }
  static std::vector<std::string> Add(const std::string& extension, const std::string& name) {
    return {"solvaneSubscriber.opType=ADD", "solvaneSubscriber.solvyExtension=" + extension,
            "solvaneSubscriber.solvyName=" + name};
  }
  int Logins() {
    const auto all = vm_->Requests();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [](const vmsim::Request& r) { return r.procedure == kAdminLogin; }));
  }
  bool Has(const std::string& extension) {
    const auto all = vm_->Subscribers();
    return std::any_of(all.begin(), all.end(), [&](const vmsim::Subscriber& s) { return s.extension == extension; });
  }

  test::Messages messages_;
  nim::test::VoicemailServerFixture vm_;
  DSMProtocol host_;
};

// Each offer of the refused add renews the session once (a real login)
// and fails again on it: a lost session every time, whether the server
// says the login is gone or the connection is; the adds after it go
// through, and the same add once the server takes it. A write refused
// after its look-up worked is a lost session as well.
TEST_F(RefusedRequestTest, ARequestRefusedAgainRightAfterANewLoginFailsAsALostSession) {
  int n = 0;
  for (const int error : {kErrNoLogin, kErrConnection}) {
    SCOPED_TRACE(error);
    const std::string refused = std::to_string(4720 + 10 * n);
    const std::string after = std::to_string(4721 + 10 * n++);
    // A person of his own each time: one person has one mailbox.
    const std::string name = error == kErrNoLogin ? "Refused Login" : "Refused Link";
    ASSERT_EQ(vm_->Command("answer-mailbox " + refused + " " + std::to_string(error)), "ok");
    for (int offer = 0; offer < 3; ++offer) {
      SCOPED_TRACE(offer);
      const int logins = Logins();
      int code = 0;
      std::string text;
      Offer(Add(refused, name), &code, &text);
      EXPECT_EQ(code, DSE_CONNECTION) << text << "\n" << messages_.All();
      EXPECT_EQ(Logins(), logins + 1) << "one renewal within the command";
      EXPECT_EQ(Offer(Add(after, "After " + std::to_string(offer)), &code), DS_SUCCESS) << messages_.All();
      EXPECT_EQ(code, -1);
      ASSERT_TRUE(Has(after));
      vm_->Command("subscriber delete " + after);
    }
    EXPECT_FALSE(Has(refused));
    ASSERT_EQ(vm_->Command("clear"), "ok");
    int code = 0;
    EXPECT_EQ(Offer(Add(refused, name), &code), DS_SUCCESS) << messages_.All();
    EXPECT_TRUE(Has(refused));
  }

  ASSERT_EQ(vm_->Command("answer 92 30 -1"), "ok");  // put_admin_data
  const std::vector<std::string> modify = {"solvaneSubscriber.opType=MODIFY", "solvaneSubscriber.solvyExtension=4711",
                                           "solvaneSubscriber.solvyMiscellaneous=desk 9"};
  for (int offer = 0; offer < 2; ++offer) {
    int code = 0;
    std::string text;
    Offer(modify, &code, &text);
    EXPECT_EQ(code, DSE_CONNECTION) << offer << ": " << text << "\n" << messages_.All();
  }
  ASSERT_EQ(vm_->Command("clear"), "ok");
  int code = 0;
  EXPECT_EQ(Offer(modify, &code), DS_SUCCESS_MODIFIED) << messages_.All();
}

// A server that refuses logins for a while, forgets the session a request
// ran on and then drops every connection: each offer is a lost device (the
// host keeps the change and sets nothing aside), however often it comes,
// since no new login was ever made; once logins are taken the change goes
// through.
TEST_F(RefusedRequestTest, AServerRefusingLoginsStaysALostDevice) {
  ASSERT_EQ(vm_->Command("answer 4 3 -1"), "ok");
  ASSERT_EQ(vm_->Command("answer-mailbox 4730 30"), "ok");
  for (int offer = 0; offer < 6; ++offer) {
    if (offer == 3) {
      ASSERT_EQ(vm_->Command("drop"), "ok");
    }
    int code = 0;
    std::string text;
    Offer(Add("4730", "Waits"), &code, &text);
    EXPECT_EQ(code, DSE_CONNECTION) << offer << ": " << text;
  }
  EXPECT_FALSE(Has("4730"));
  ASSERT_EQ(vm_->Command("clear"), "ok");
  int code = 0;
  EXPECT_EQ(Offer(Add("4730", "Waits"), &code), DS_SUCCESS) << messages_.All();
  EXPECT_TRUE(Has("4730"));
}

}  // namespace
}  // namespace nim::voicemail
