/*
 * Runs made-up operations through RunOperation with a spy in the server's place, then compares the
 * return value, the context's last_error, the calls that got through and the log's lines. The demo
 * operations build their steps from the globals g_spec and g_spy, so a test sets those first and
 * calls afterwards. FrameTest puts both globals, the key table and the log back to a known start
 * before each test. The last test calls ProtectPasswords directly, under a fixed clock and process
 * id.
 */
#include "messaging/operation_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/des.h"
#include "messaging/error_table.h"
#include "support/temp_dir.h"
#include "thread/worker_thread.h"

namespace {

// A stand-in for the RPC stubs: records each call and answers as told.
struct SpyStub {
  std::vector<std::string> calls;
  // False stands for no reply at all, which is different from a reply that carries an error
  // number.
  bool answer = true;
  nim::fennor::CallAnswer reply;
  std::vector<int32_t> logged_out;
};
SpyStub g_spy;

nim::fennor::OperationSpec g_spec = {"demo_op"};

// The address is made up and must never be dereferenced. It only has to differ from null, since
// the demo steps go to g_spy and not through the client.
struct __rpc_client* Connected() { return reinterpret_cast<struct __rpc_client*>(0x1); }

}  // namespace

// A demo operation in the frame, with both calling forms from one definition.
extern "C" int T_vomax_demo_op(ThreadData* context, int key, int value) {
  nim::fennor::OperationSteps steps;
  steps.log_arguments = [value] { nim::fennor::api_log_int(__LINE__, g_spec.tag, "  value", value); };
  // Zero lets the operation go on; here a value of -1 gives ERR_RANGE and no call.
  steps.check_arguments = [value] { return value < 0 ? nim::fennor::ERR_RANGE : 0; };
  steps.call = [value](nim::fennor::CallAnswer& answer) {
    g_spy.calls.push_back("demo " + std::to_string(value));
    answer = g_spy.reply;
    return g_spy.answer;
  };
  return nim::fennor::RunOperation(context, g_spec, key, steps);
}
FENNOR_CALLING_FORMS(int, demo_op, (int key, int value), (key, value))

// A demo login: the server's return code is the new key.
extern "C" int T_vomax_demo_login(ThreadData* context, const char* password) {
  nim::fennor::OperationSpec spec{"demo_login"};
  // A login has no key yet and passes 0, which demo_op's rule refuses with ERR_INV_ARG.
  spec.key_rule = nim::fennor::KeyRule::kNone;
  nim::fennor::OperationSteps steps;
  steps.call = [context, password](nim::fennor::CallAnswer& answer) {
    char field[16] = {};
    // ProtectPasswords encrypts in place, so the password is copied first. At most 15 bytes go
    // into the 16 zeroed ones, which keeps a terminator: "secret" fills 6 and leaves 10 zeros.
    std::strncpy(field, password, 15);
    char des_key[8];
    nim::fennor::ProtectPasswords(context, des_key, {field});
    g_spy.calls.push_back("login");
    answer = g_spy.reply;
    return g_spy.answer;
  };
  // The result is the key itself once it is registered, or -1 when the table has no room, in which
  // case the lambda receives the key to log out.
  steps.finish = [context](int key) {
    return nim::fennor::RegisterLoginKey(context, key, [](int32_t k) { g_spy.logged_out.push_back(k); });
  };
  return nim::fennor::RunOperation(context, spec, 0, steps);
}

namespace nim::fennor {
namespace {

std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The text column of each line: what follows the tab, up to the thread id.
std::vector<std::string> Texts(const std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const std::string& line : lines) {
    const size_t tab = line.find('\t');
    // For "x", a tab and "enter TID=7", tab is 1 and tid is 7, so 5 characters from position 2
    // give "enter". This search runs from the end, so the same mark inside a text does no harm.
    const size_t tid = line.rfind(" TID=");
    texts.push_back(line.substr(tab + 1, tid - tab - 1));
  }
  return texts;
}

class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_spy = SpyStub();
    g_spec = OperationSpec{"demo_op"};
    // The process's first thread context readies the key table, as the
    // library's load does before any operation.
    CurrentContext();
    init_access_key_table();
    ApiLogSettings settings;
    settings.logfile_prefix = dir_.path() + "/api";
    settings.logfile_maxlines = "100000";
    ConfigureApiLog(settings);
    api_log_open();
    context_ = mallocThreadData();
    context_->client = Connected();
    context_->version = 4;
    // Has to follow init_access_key_table, which empties the table; the tests count on 1234 being
    // known and 77 not.
    register_access_key(1234);
  }
  void TearDown() override {
    freeThreadData(context_);
    ConfigureApiLog(ApiLogSettings());
    // Undoes the fixed clock and process id even when a test stops early at a failed assertion.
    RestoreFrameEnvironment();
    init_access_key_table();
  }
  // The log's texts since the last call.
  std::vector<std::string> NewTexts() {
    const std::vector<std::string> all = Texts(Lines(dir_.path() + "/api1.txt"));
    std::vector<std::string> fresh(all.begin() + static_cast<long>(seen_), all.end());
    seen_ = all.size();
    return fresh;
  }
  test::TempDir dir_;
  ThreadData* context_ = nullptr;
  size_t seen_ = 0;
};

// The arguments are logged even without a context, but no error text follows the failed line.
TEST_F(FrameTest, NullContextFailsWithTheFailedLineAlone) {
  EXPECT_EQ(T_vomax_demo_op(nullptr, 1234, 5), -1);
  EXPECT_TRUE(g_spy.calls.empty());
  EXPECT_EQ(NewTexts(), (std::vector<std::string>{"enter", "  value 5(0x5)", "failed -1(0xffffffff)"}));
}

// Each case breaks one condition and keeps the others good, so the error tells which check
// refused.
TEST_F(FrameTest, LocalRefusalsNeverReachTheServer) {
  const struct {
    const char* what;
    bool connected;
    unsigned version;
    bool version4_only;
    int key;
    int value;
    int error;
  } cases[] = {
      {"no client", false, 4, false, 1234, 1, ERR_NOT_CONN},
      {"version 2 on a version-4 operation", true, 2, true, 1234, 1, ERR_NOT_IMPL},
      {"key 0", true, 4, false, 0, 1, ERR_INV_ARG},
      {"key -5", true, 4, false, -5, 1, ERR_INV_ARG},
      {"unknown key 77", true, 4, false, 77, 1, ERR_ACC_PERM},
      {"the operation's own check", true, 4, false, 1234, -1, ERR_RANGE},
  };
  for (const auto& c : cases) {
    context_->client = c.connected ? Connected() : nullptr;
    context_->version = c.version;
    g_spec.version4_only = c.version4_only;
    NewTexts();
    EXPECT_EQ(T_vomax_demo_op(context_, c.key, c.value), -1) << c.what;
    EXPECT_EQ(context_->last_error, c.error) << c.what;
    EXPECT_TRUE(g_spy.calls.empty()) << c.what;
    const std::vector<std::string> texts = NewTexts();
    ASSERT_GE(texts.size(), 2u) << c.what;
    EXPECT_EQ(texts[texts.size() - 2], "failed -1(0xffffffff)") << c.what;
    const ErrorEntry* e = FindError(c.error);
    EXPECT_EQ(texts.back(), std::string(e->name) + " " + e->text) << c.what;
  }
}

TEST_F(FrameTest, NoAnswerIsACommunicationFailure) {
  g_spy.answer = false;
  EXPECT_EQ(T_vomax_demo_op(context_, 1234, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_COMM_FAIL);
  EXPECT_EQ(g_spy.calls.size(), 1u);
}

TEST_F(FrameTest, NoLoginFromTheServerForgetsTheKey) {
  g_spy.reply = {ERR_NO_LOGIN, -1};
  EXPECT_EQ(T_vomax_demo_op(context_, 1234, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_LOGIN);
  // The key is now unknown, so this call is refused like key 77 above and the spy's count stays at
  // 1.
  EXPECT_EQ(T_vomax_demo_op(context_, 1234, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_ACC_PERM);
  EXPECT_EQ(g_spy.calls.size(), 1u);
}

// A return of -1 fails even with error 0, and the log then adds that number's table text. Error 99
// adds no text after its failed line.
TEST_F(FrameTest, OutcomeLines) {
  NewTexts();
  g_spy.reply = {0, -1};
  EXPECT_EQ(T_vomax_demo_op(context_, 1234, 1), -1);
  EXPECT_EQ(NewTexts(), (std::vector<std::string>{"enter", "  value 1(0x1)", "failed -1(0xffffffff)",
                                                  "ERR_0 0th placeholder"}));
  g_spy.reply = {99, -1};
  EXPECT_EQ(T_vomax_demo_op(context_, 1234, 1), -1);
  EXPECT_EQ(context_->last_error, 99);
  EXPECT_EQ(NewTexts(), (std::vector<std::string>{"enter", "  value 1(0x1)", "failed -1(0xffffffff)"}));
  g_spy.reply = {0, 17};
  EXPECT_EQ(T_vomax_demo_op(context_, 1234, 1), 17);
  EXPECT_EQ(NewTexts(), (std::vector<std::string>{"enter", "  value 1(0x1)", "succeeded 17(0x11)"}));
}

// With ERR_NO_MORE and 3, kPlain still hands back 3 while the other two give -1. With error 0 and
// 8, kStatus reduces the result to 0 and the others return 8.
TEST_F(FrameTest, ThreeReturnStyles) {
  const struct {
    ReturnStyle style;
    CallAnswer reply;
    int expected;
  } cases[] = {
      {ReturnStyle::kPlain, {ERR_NO_MORE, 3}, 3},   {ReturnStyle::kPlain, {0, 8}, 8},
      {ReturnStyle::kStrict, {ERR_NO_MORE, 3}, -1}, {ReturnStyle::kStrict, {0, 8}, 8},
      {ReturnStyle::kStatus, {ERR_NO_MORE, 3}, -1}, {ReturnStyle::kStatus, {0, 8}, 0},
  };
  for (const auto& c : cases) {
    g_spec.style = c.style;
    g_spy.reply = c.reply;
    EXPECT_EQ(T_vomax_demo_op(context_, 1234, 1), c.expected) << static_cast<int>(c.style) << " " << c.reply.err_no;
    EXPECT_EQ(context_->last_error, c.reply.err_no);
  }
}

TEST_F(FrameTest, ContextFreeFormOnANewThreadIsNotConnected) {
  int result = 0, error = 0;
  {
    thread::WorkerThread fresh;
    fresh.Start([&] {
      result = vomax_demo_op(1234, 1);
      // Read on the worker itself, because CurrentContext belongs to the calling thread.
      error = CurrentContext()->last_error;
    });
  }
  EXPECT_EQ(result, -1);
  EXPECT_EQ(error, ERR_NOT_CONN);
  EXPECT_EQ(_T_vomax_demo_op(context_, 1234, 1), 0);
  EXPECT_FALSE(T_vomax_set_last_error(nullptr, 5));
}

TEST_F(FrameTest, The129thLoginIsLoggedOutAndRefused) {
  // Drops the 1234 registered in SetUp, so that all kAccessKeySlots slots are free for the loop.
  init_access_key_table();
  for (int i = 0; i < kAccessKeySlots; ++i) {
    g_spy.reply = {0, 500 + i};
    ASSERT_EQ(T_vomax_demo_login(context_, "secret"), 500 + i);
  }
  g_spy.reply = {0, 999};
  EXPECT_EQ(T_vomax_demo_login(context_, "secret"), -1);
  EXPECT_EQ(context_->last_error, ERR_APP_DATA);
  EXPECT_EQ(g_spy.logged_out, std::vector<int32_t>{999});
  EXPECT_NE(check_access_key(999), 0);
}

TEST_F(FrameTest, ProtectionCountsFromTheProcessIdAndDerivesAFreshKeyEachCall) {
  FrameEnvironment fixed;
  fixed.now = [] { return 1700000000u; };
  fixed.process_id = [] { return 4242; };
  // Has to come before the first ProtectPasswords on this context, which takes the process id as
  // its starting count.
  SetFrameEnvironment(fixed);
  char first_field[16] = "password123", second_field[16] = "password123";
  char first_key[8], second_key[8];
  ProtectPasswords(context_, first_key, {first_field});
  EXPECT_EQ(context_->key_counter, 4242);
  EXPECT_EQ(context_->key_time, 1700000000u);
  ProtectPasswords(context_, second_key, {second_field});
  EXPECT_EQ(context_->key_counter, 4243);
  // Same second, different counter: different keys.
  EXPECT_NE(std::memcmp(first_key, second_key, 8), 0);
  // The key is DES(K, DES(K, time and counter in little-endian order)).
  uint8_t input[8] = {0x00, 0xF1, 0x53, 0x65, 0x92, 0x10, 0x00, 0x00};
  // 1700000000 is 0x6553F100, giving bytes 00 F1 53 65, and 4242 is 0x1092, giving 92 10 00 00.
  uint8_t expected[8];
  des_derive_key(input, 8, expected);
  EXPECT_EQ(std::memcmp(first_key, expected, 8), 0);
  // The server decrypts the field with the key it finds in the request.
  des_decrypt_field(reinterpret_cast<uint8_t*>(first_field), 16, reinterpret_cast<uint8_t*>(first_key));
  EXPECT_STREQ(first_field, "password123");
}

}  // namespace
}  // namespace nim::fennor
