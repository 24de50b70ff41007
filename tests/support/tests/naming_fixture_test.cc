/*
 * Checks the naming service fixture through the ORB and through a command-line client, and how the
 * child process helper copes with a child that ends too early or will not end.
 */
#include <gtest/gtest.h>
#include <omniORB4/Naming.hh>

#include "support/child_process.h"
#include "orb/naming.h"
#include "support/naming_service.h"
#include "support/test_orb.h"

namespace {

TEST(NamingFixtureTest, ServesBindAndList) {
  nim::test::NamingService names;
  CORBA::Object_var obj = nim::test::Resolve(names.Corbaloc());
  CosNaming::NamingContext_var ctx = CosNaming::NamingContext::_narrow(obj);
  ASSERT_FALSE(CORBA::is_nil(ctx));

  // An empty root context lists nothing.
  nim::test::ChildProcess empty({NIMBREL_NAMECLT, "-ORBInitRef", names.InitRef(), "list"});
  ASSERT_EQ(empty.Wait(std::chrono::seconds(20)), 0) << empty.Output();
  EXPECT_EQ(empty.Output(), "");

  // Bound by this process and listed by another, so the name must have reached the service itself.
  CosNaming::NamingContext_var sub = ctx->bind_new_context(nim::orb::NameOf("Probe"));
  nim::test::ChildProcess list({NIMBREL_NAMECLT, "-ORBInitRef", names.InitRef(), "list"});
  ASSERT_EQ(list.Wait(std::chrono::seconds(20)), 0) << list.Output();
  EXPECT_NE(list.Output().find("Probe"), std::string::npos);
}

// The child exits before the awaited text appears. The error must carry what it printed, and its
// exit code must still be there for a later Wait.
TEST(ChildProcessTest, ReportsEarlyExitWithOutput) {
  nim::test::ChildProcess child({"sh", "-c", "echo broken config; exit 3"});
  try {
    child.WaitForOutput("never", std::chrono::seconds(5));
    FAIL() << "no error";
  } catch (const std::exception& ex) {
    EXPECT_NE(std::string(ex.what()).find("broken config"), std::string::npos);
  }
  EXPECT_EQ(child.Wait(std::chrono::seconds(1)), 3);
}

TEST(ChildProcessTest, StopEndsAStubbornChild) {
  nim::test::ChildProcess child({"sh", "-c", "trap '' TERM; echo up; sleep 30"});
  // "up" is printed after the trap is set, so Stop cannot come before the shell ignores TERM. The
  // sleep inherits that, so TERM does not end it either.
  child.WaitForOutput("up", std::chrono::seconds(5));
  child.Stop(std::chrono::milliseconds(200));
  EXPECT_FALSE(child.Running());
}

}  // namespace
