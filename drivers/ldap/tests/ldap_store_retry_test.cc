/*
 * Tests what LDAPStore does when its connection breaks. The store usually connects through a
 * TcpProxy, which can cut open connections and refuse new ones while the slapd behind it keeps
 * running. Writes then rebind once and repeat the operation, and Exists reconnects in its own way.
 * The tests mostly count logged messages, since the number of attempts does not show in the
 * result.
 */
#include <gtest/gtest.h>

#include "client/ldap_result_code.h"
#include "client/ldap_store.h"
#include "driver/protocol_holder.h"
#include "ldap_test_support.h"
#include "support/tcp_proxy.h"

using nim::protocol::CContext;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_SUCCESS;

using namespace nim::ldap;

namespace nim::test {
namespace {

class StoreRetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    slapd_ = std::make_unique<Slapd>(DirectoryOptions());
    proxy_ = std::make_unique<TcpProxy>(slapd_->port());
    def_.SetClassChain("top,person");
    def_.SetDNAttr("cn");
    // The callback holds this fixture's pointer in a holder that outlives it, which is why
    // TearDown has to clear the holder.
    GetProtocolHolder().SetDeviceClosedCallback([this] { ++device_closed_; });
  }
  void TearDown() override { GetProtocolHolder().Clear(); }

  // The entry is given the address of def_, which lives as long as the fixture. sn is set because
  // person requires it.
  LDAPEntry Person(const std::string& cn) {
    LDAPEntry entry(&def_);
    entry.SetDN("cn=" + cn + ",o=test");
    entry.AddValue("sn", cn);
    return entry;
  }
  bool ExistsBase(LDAPStore& store, CContext& context, int* code) {
    // The search is made anew for each call, from the connection the store holds at that moment.
    CCLDAP::Search search(*store.GetConnection());
    CCLDAP::Message message;
    return store.Exists(message, search, "o=test", context, code, CCLDAP::Search::kBase, CCLDAP::Search::kNone);
  }

  MessageRecord messages_;
  std::unique_ptr<Slapd> slapd_;
  std::unique_ptr<TcpProxy> proxy_;
  LDAPObjectDef def_{"person"};
  int device_closed_ = 0;
};

TEST_F(StoreRetryTest, ACutConnectionCostsOneRebindPerWrite) {
  auto store = ConnectedStore(*slapd_, proxy_->port());
  LDAPEntry first = Person("first");
  CContext context;
  ASSERT_EQ(DS_SUCCESS, store->Execute(&first, LDAPStore::kAdd, context));
  // An unbroken connection must not rebind, so the counts below start from 0.
  EXPECT_EQ(0, messages_.Count("Attempting Rebind()"));

  // The cut hits a connection the store still believes to be open; the proxy takes new ones, so
  // the first rebind succeeds.
  proxy_->CutConnections();
  LDAPEntry second = Person("second");
  ASSERT_EQ(DS_SUCCESS, store->Execute(&second, LDAPStore::kAdd, context)) << messages_.All();
  EXPECT_EQ(1, messages_.Count("LDAP CONNECT FAILURE: Attempting Rebind()")) << messages_.All();
  EXPECT_EQ(1, messages_.Count("LDAP REBIND SUCCESSFUL"));

  proxy_->CutConnections();
  second.AddValue("description", "changed");
  ASSERT_EQ(DS_SUCCESS, store->Execute(&second, LDAPStore::kModify, context)) << messages_.All();
  // The messages are not cleared in between, so 2 means one rebind for the add and one more for
  // the modify.
  EXPECT_EQ(2, messages_.Count("LDAP CONNECT FAILURE: Attempting Rebind()"));
  EXPECT_NE(std::string::npos, slapd_->Search("cn=second,o=test", "(objectClass=*)", "base").find("changed"));
}

TEST_F(StoreRetryTest, AServerThatStaysDownFailsAfterExactlyOneRetry) {
  auto store = ConnectedStore(*slapd_, proxy_->port());
  // Refusing comes before cutting, so that no reconnect can slip through in between.
  proxy_->SetRefuse(true);
  proxy_->CutConnections();
  for (int op : {LDAPStore::kAdd, LDAPStore::kModify}) {
    // Cleared for each operation, so that the counts of exactly 1 apply to this write alone.
    messages_.Clear();
    LDAPEntry entry = Person("down");
    entry.AddValue("description", "x");
    CContext context;
    EXPECT_EQ(DS_FAILURE, store->Execute(&entry, op, context)) << op;
    EXPECT_EQ(1, messages_.Count("LDAP CONNECT FAILURE: Attempting Rebind()")) << op << "\n" << messages_.All();
    EXPECT_EQ(1, messages_.Count("LDAP REBIND FAILED")) << op;
    EXPECT_EQ("LDAP", context.Get("DSMErrType")) << op;
  }
  EXPECT_EQ(-1, store->DeleteByDN("cn=down,o=test")) << "an unreadable entry is not a deleted one";

  // Once the server is back, the next write reconnects by itself.
  proxy_->SetRefuse(false);
  LDAPEntry back = Person("back");
  CContext context;
  EXPECT_EQ(DS_SUCCESS, store->Execute(&back, LDAPStore::kAdd, context)) << messages_.All();
}

TEST_F(StoreRetryTest, ExistsReconnectsAfterARestart) {
  // Connects without the proxy, because the restart of slapd itself breaks the connection.
  auto store = ConnectedStore(*slapd_, slapd_->port());
  slapd_->Stop();
  slapd_->Start();
  CContext context;
  int code = -1;
  EXPECT_TRUE(ExistsBase(*store, context, &code)) << messages_.All();
  EXPECT_EQ(0, code);
  EXPECT_EQ(1, messages_.Count("LDAP_SERVER_DOWN retrying to connect and redo Exists():")) << messages_.All();
  // One for the first connection and one for the reconnect.
  EXPECT_EQ(2, messages_.Count("*** Connect to LDAP Succeeded: ***"));
  EXPECT_EQ(0, device_closed_);
}

TEST_F(StoreRetryTest, AFailedReconnectClosesTheDeviceAndTheNextCallRetriesAgain) {
  auto store = ConnectedStore(*slapd_, proxy_->port());
  proxy_->SetRefuse(true);
  proxy_->CutConnections();
  for (int round = 1; round <= 2; ++round) {
    CContext context;
    // Starts at 0, the success code, so kServerDown must have been written by the call.
    int code = 0;
    EXPECT_FALSE(ExistsBase(*store, context, &code));
    EXPECT_EQ(CCLDAP::kServerDown, code);
    // The counts grow with the rounds: the second call has to try a reconnect of its own and
    // report the device closed again, rather than give up because the first one failed.
    EXPECT_EQ(round, messages_.Count("LDAP_SERVER_DOWN retrying to connect and redo Exists():")) << messages_.All();
    EXPECT_EQ("Connect Failed in Exists():", context.Get("_message"));
    EXPECT_EQ(round, device_closed_);
  }
  EXPECT_EQ(0, messages_.Count("after Connect() succeeded")) << "the retry flag must not stay set";

  proxy_->SetRefuse(false);
  CContext context;
  // Starts at -1, so the 0 expected below shows that the call set the code.
  int code = -1;
  EXPECT_TRUE(ExistsBase(*store, context, &code)) << messages_.All();
  EXPECT_EQ(0, code);
}

TEST_F(StoreRetryTest, ExistsWithoutAReachableServerReportsTheDisconnectedState) {
  auto store = ConnectedStore(*slapd_, slapd_->port());
  slapd_->Stop();
  CContext context;
  int code = 0;
  EXPECT_FALSE(ExistsBase(*store, context, &code));
  EXPECT_EQ("DSM", context.Get("DSMErrType"));
  EXPECT_EQ("Attempt to perform operation in disconnected state failed.", context.Get("_message"));
}

}  // namespace
}  // namespace nim::test
