/*
 * Runs scripts that publish through the Mirvel module into a fake router, then checks both the
 * text the script gets back and the Notify calls that arrived. The router and the module's hold on
 * it last across tests, while the script scope and the count of calls already seen belong to a
 * single fixture. NewNotifies uses that count to set apart the calls a test has just caused.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mirvel/mirvel_handle.h"
#include "protocol/embedded_python.h"
#include "support/fake_router.h"
#include "support/python_script_scope.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Copies the CORBA sequence into ordinary strings, which the container matchers can compare
// element by element.
std::vector<std::string> Lines(const Nim::SeqStr& lines) {
  std::vector<std::string> out;
  for (CORBA::ULong i = 0; i < lines.length(); ++i) out.emplace_back(lines[i].in());
  return out;
}

// The module's holder is process-wide, so the router it is handed lives as
// long as the process.
nim::test::FakeRouter& Router() {
  // Built on first use and never deleted, so no destructor at exit can leave the module with a
  // dangling pointer.
  static auto* router = new nim::test::FakeRouter;
  return *router;
}

class MirvelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(nim::python::StartInterpreter()); }

  void SetUp() override {
    scope_.Exec("import Mirvel");
    nim::python::GilHold gil;
    // The cast comes before the pointer turns into void*, because initCallBack casts it straight
    // back to POA_Nim::Router*. The address of a FakeRouter need not be the address of that base.
    scope_.Bind("router", PyCapsule_New(static_cast<POA_Nim::Router*>(&Router()), nim::mirvel::kRouterHandleName,
                                        nullptr));
  }

  // Returns the calls recorded since the last use and moves the mark: with seen_ at 3 and five
  // calls recorded, it returns the last two and sets seen_ to 5.
  std::vector<nim::test::FakeRouter::NotifyCall> NewNotifies() {
    auto all = Router().Notifies();
    std::vector<nim::test::FakeRouter::NotifyCall> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }

  nim::test::PythonScriptScope scope_;
  // Starts at the current total, so calls recorded by earlier tests are not taken for new ones.
  size_t seen_ = Router().Notifies().size();
};

// First in the file: in a fresh process the module holds no router yet.
TEST_F(MirvelTest, RefusesToPublishUntilHandedARouter) {
  const struct {
    const char* expression;
    const char* answer;
  } cases[] = {
      {"error_of(lambda: Mirvel.publish(['a=1']))", "Mirvel.error: Callback not initialized"},
      // 0 keeps what is held (nothing); an address from a script is refused.
      {"Mirvel.initCallBack(0)", "None"},
      {"error_of(lambda: Mirvel.initCallBack(140000000000))", "TypeError: initCallBack() takes a router handle"},
      {"error_of(lambda: Mirvel.initCallBack('router'))", "TypeError: initCallBack() takes a router handle"},
      {"error_of(lambda: Mirvel.publish(['a=1']))", "Mirvel.error: Callback not initialized"},
      {"Mirvel.error.__module__ + '.' + Mirvel.error.__name__", "Mirvel.error"},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_.Eval(c.expression), c.answer) << c.expression;
  EXPECT_TRUE(NewNotifies().empty());
}

// Items that are not strings, and strings with a NUL inside, are left out without an error: ['a',
// 1, 'b'] arrives as two lines. An empty list still causes one Notify, with no lines.
TEST_F(MirvelTest, PublishesTheStringsOfAListAsANewChange) {
  scope_.Exec("Mirvel.initCallBack(router)");
  const struct {
    const char* list;
    std::vector<std::string> lines;
  } cases[] = {
      {"['a', 1, 'b']", {"a", "b"}},
      {"[]", {}},
      {"['User.cn=x', b'bytes', None, 'nul\\x00inside', 2.5, 'User.opType=ADD']", {"User.cn=x", "User.opType=ADD"}},
      // Bytes that are not UTF-8 reach the router as they were read.
      {"[b'User.cn=\\xff\\xfe'.decode('utf-8', 'surrogateescape'), 'User.sn=M\\u00fcller']",
       {"User.cn=\xff\xfe", "User.sn=M\xc3\xbcller"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope_.Eval("Mirvel.publish(" + std::string(c.list) + ")"), "None") << c.list;
    const auto calls = NewNotifies();
    // Must stop the test on a mismatch, since calls[0] is read next.
    ASSERT_EQ(calls.size(), 1u) << c.list;
    const auto& call = calls[0];
    EXPECT_EQ(call.subscriber, -1);
    EXPECT_THAT(Lines(call.cd.valStrings), ElementsAreArray(c.lines)) << c.list;
    EXPECT_EQ(call.cd.transID, 0);
    EXPECT_STREQ(call.cd.source_name.in(), "Mirvel");
    EXPECT_EQ(call.cd.source_id, -1);
    for (const char* blank : {call.cd.trans_context.in(), call.cd.sub_source.in(), call.cd.username.in(),
                              call.cd.userpwd.in(), call.cd.OID.in()}) {
      EXPECT_STREQ(blank, " ");
    }
  }

  // 0 after a router keeps that router.
  scope_.Exec("Mirvel.initCallBack(0)\nMirvel.publish(['kept'])");
  const auto calls = NewNotifies();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(Lines(calls[0].cd.valStrings), ElementsAre("kept"));
}

TEST_F(MirvelTest, RefusesBadArgumentsAndReportsARouterFailure) {
  // The router is handed over first because publish checks for it before looking at its arguments;
  // without it these cases would all report "Callback not initialized". The list subclass is there
  // to show that only a plain list is accepted.
  scope_.Exec(
      "Mirvel.initCallBack(router)\n"
      "class Lines(list):\n"
      "    pass\n");
  const struct {
    const char* expression;
    const char* answer;
  } cases[] = {
      {"error_of(lambda: Mirvel.publish(('a',)))", "Mirvel.error: Unable to convert Python list to vector"},
      {"error_of(lambda: Mirvel.publish('a=1'))", "Mirvel.error: Unable to convert Python list to vector"},
      {"error_of(lambda: Mirvel.publish(Lines(['a'])))", "Mirvel.error: Unable to convert Python list to vector"},
      {"error_of(lambda: Mirvel.publish())", "Mirvel.error: Unable to parse arguments in publish_cd()"},
      {"error_of(lambda: Mirvel.publish(['a'], ['b']))", "Mirvel.error: Unable to parse arguments in publish_cd()"},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_.Eval(c.expression), c.answer) << c.expression;
  EXPECT_TRUE(NewNotifies().empty());

  Router().FailNext(nim::test::FakeRouter::Operation::kNotify, 1);
  EXPECT_EQ(scope_.Eval("error_of(lambda: Mirvel.publish(['a']))"), "Mirvel.error: Error talking to Router");
  // The failure leaves no error behind: the next publish goes through.
  EXPECT_EQ(scope_.Eval("Mirvel.publish(['b'])"), "None");
  const auto calls = NewNotifies();
  // The fake records the failed call too, so two calls are new and the successful one is at index
  // 1.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_THAT(Lines(calls[1].cd.valStrings), ElementsAre("b"));
}

}  // namespace
