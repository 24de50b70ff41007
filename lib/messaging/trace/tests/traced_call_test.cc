// The frame of a traced call: its elements, its number, its failure line,
// against the stand-in program, from one thread and from eight.
#include "messaging/trace/traced_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "messaging/fennor.h"
#include "messaging/trace/tests/trace_capture.h"
#include "net/rpc_tcp.h"
#include "support/temp_dir.h"
#include "support/vmsim_process.h"

namespace nim::dravik {
namespace {

// Looks the entry up by exact name. An unknown name fails the test, yet the first entry is still
// returned, because a reference must refer to something; the table must therefore not be empty.
const vomax::StubEntry& Stub(const char* name) {
  for (size_t i = 0; i < vomax::kStubCount; ++i) {
    if (std::strcmp(vomax::kStubTable[i].name, name) == 0) return vomax::kStubTable[i];
  }
  // ADD_FAILURE rather than FAIL: a fatal assertion returns without a value, which this function
  // cannot do.
  ADD_FAILURE() << "no stub " << name;
  return vomax::kStubTable[0];
}

// The elements print local time, so their expected text holds only in a fixed zone. The variable
// stays set for the rest of the process.
class UtcZone : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    // localtime_r need not read TZ again by itself; tzset makes the new zone take effect.
    tzset();
  }
};

constexpr std::time_t kMarch14At092653 = 984562013;  // 03/14/2001 09:26:53 UTC
// Never dereferenced: the writers print only the address, padded to 16 digits, so 0x00A81F30
// becomes 0000000000A81F30.
const void* const kClient = reinterpret_cast<const void*>(0x00A81F30);

using TracedElements = UtcZone;

TEST_F(TracedElements, CheckNewMessagesAsTheWorkedExample) {
  check_new_messages_RQST request{};
  std::strcpy(request.extension, "4711");
  // The members are filled in order: err_no 0, then return_code 3.
  check_new_messages_RESP response{0, 3};
  MemoryTrace trace;
  const vomax::StubEntry& stub = Stub("api_check_new_messages_1");
  WriteRequestElement(trace.file(), stub, 12, kClient, kMarch14At092653, &request);
  // One second later than the request, so the expected text shows 09:26:53 and then 09:26:54: each
  // element prints the time it was given.
  WriteResponseElement(trace.file(), stub, 12, 0, kClient, kMarch14At092653 + 1, &response);
  // Compares the whole text, so an extra or missing line fails too. The frame lines start at
  // column 0; the record stands at depth 1, its fields at 2 and the leaves at 3, four spaces for
  // each step.
  EXPECT_EQ(trace.Text(),
            Lines({{0, "<request_api_check_new_messages_VOMAX_INTERACTIONS name=\"api_check_new_messages_1\" "
                       "time=\"03/14/2001 09:26:53\" unique=\"12\" CLIENT=\"0000000000A81F30\">"},
                   {4, "<check_new_messages_RQST>"},
                   {8, "<extension>"},
                   {12, "<string value=\"4711\"/>"},
                   {8, "</extension>"},
                   {4, "</check_new_messages_RQST>"},
                   {0, "</request_api_check_new_messages_VOMAX_INTERACTIONS>"},
                   {0, "<response_api_check_new_messages_VOMAX_INTERACTIONS name=\"api_check_new_messages_1\" "
                       "time=\"03/14/2001 09:26:54\" unique=\"12\" rc=\"0\" CLIENT=\"0000000000A81F30\">"},
                   {4, "<check_new_messages_RESP>"},
                   {8, "<err_no>"},
                   {12, "<number value=\"0\"/>"},
                   {8, "</err_no>"},
                   {8, "<return_code>"},
                   {12, "<number value=\"3\"/>"},
                   {8, "</return_code>"},
                   {4, "</check_new_messages_RESP>"},
                   {0, "</response_api_check_new_messages_VOMAX_INTERACTIONS>"}}));
}

// Covers a record inside a record: return_data holds an API_VERSION element at 12 spaces whose own
// leaves stand at 20. The next field, version_minor, is back at 8, which shows that the depth is
// restored after the nested record.
TEST_F(TracedElements, ConnectAsTheWorkedExample) {
  connect_RQST request{};
  request.version_nbr = 4;
  std::strcpy(request.client_host_name, "CLIENT1");
  request.client_process_id = 1288;
  // Zeroed, so the members left alone, err_no and version_issue, appear as number 0 and are not
  // left out.
  connect_RESP response{};
  std::strcpy(response.return_data.server, "S1");
  std::strcpy(response.return_data.client_library, "C1");
  response.version_minor = 1;
  MemoryTrace trace;
  const vomax::StubEntry& stub = Stub("api_connect_4");
  WriteRequestElement(trace.file(), stub, 1, kClient, kMarch14At092653, &request);
  WriteResponseElement(trace.file(), stub, 1, 0, kClient, kMarch14At092653, &response);
  // Both elements get the same time and number here, so they share this text.
  const std::string head = "time=\"03/14/2001 09:26:53\" unique=\"1\"";
  EXPECT_EQ(trace.Text(),
            Lines({{0, ("<request_api_connect_VOMAX_INTERACTIONS name=\"api_connect_4\" " + head +
                        " CLIENT=\"0000000000A81F30\">").c_str()},
                   {4, "<connect_RQST>"},
                   {8, "<version_nbr>"},
                   {12, "<number value=\"4\"/>"},
                   {8, "</version_nbr>"},
                   {8, "<client_host_name>"},
                   {12, "<string value=\"CLIENT1\"/>"},
                   {8, "</client_host_name>"},
                   {8, "<client_process_id>"},
                   {12, "<number value=\"1288\"/>"},
                   {8, "</client_process_id>"},
                   {4, "</connect_RQST>"},
                   {0, "</request_api_connect_VOMAX_INTERACTIONS>"},
                   {0, ("<response_api_connect_VOMAX_INTERACTIONS name=\"api_connect_4\" " + head +
                        " rc=\"0\" CLIENT=\"0000000000A81F30\">").c_str()},
                   {4, "<connect_RESP>"},
                   {8, "<err_no>"},
                   {12, "<number value=\"0\"/>"},
                   {8, "</err_no>"},
                   {8, "<return_data>"},
                   {12, "<API_VERSION>"},
                   {16, "<server>"},
                   {20, "<string value=\"S1\"/>"},
                   {16, "</server>"},
                   {16, "<client_library>"},
                   {20, "<string value=\"C1\"/>"},
                   {16, "</client_library>"},
                   {12, "</API_VERSION>"},
                   {8, "</return_data>"},
                   {8, "<version_minor>"},
                   {12, "<number value=\"1\"/>"},
                   {8, "</version_minor>"},
                   {8, "<version_issue>"},
                   {12, "<number value=\"0\"/>"},
                   {8, "</version_issue>"},
                   {4, "</connect_RESP>"},
                   {0, "</response_api_connect_VOMAX_INTERACTIONS>"}}));
}

TEST_F(TracedElements, OneProcedureNamesItsElementsAlikeInEveryVersion) {
  // Each writer reads this memory through the record descriptor of its stub entry, so the object
  // must fit the request layout of all three stubs.
  get_admin_data_RQST request{};
  MemoryTrace trace;
  WriteRequestElement(trace.file(), Stub("api_get_admin_data_old_4"), 1, kClient, 0, &request);
  WriteRequestElement(trace.file(), Stub("api_get_admin_data_old_1"), 2, kClient, 0, &request);
  WriteRequestElement(trace.file(), Stub("api_get_admin_data_4"), 3, kClient, 0, &request);
  const std::string text = trace.Text();
  // The element is named after the operation, which lacks the version suffix, while the name
  // attribute keeps it. The "_old" belongs to the operation, so versions 4 and 1 of the old
  // procedure share an element name and the plain one differs.
  EXPECT_NE(text.find("<request_api_get_admin_data_old_VOMAX_INTERACTIONS name=\"api_get_admin_data_old_4\""),
            std::string::npos);
  EXPECT_NE(text.find("<request_api_get_admin_data_old_VOMAX_INTERACTIONS name=\"api_get_admin_data_old_1\""),
            std::string::npos);
  EXPECT_NE(text.find("<request_api_get_admin_data_VOMAX_INTERACTIONS name=\"api_get_admin_data_4\""),
            std::string::npos);
}

// One traced element as read back from a trace.
struct Element {
  // True for a request element, false for a response element.
  bool request;
  // The procedure without its version, as it stands between the prefix and _VOMAX_INTERACTIONS.
  std::string operation;
  std::string name;
  long unique;
  // Kept as text, so that a request, which has no rc, gives an empty string and not a number.
  std::string rc;
  // The lines between the opening and the closing line, with their indentation.
  std::vector<std::string> body;
};

// Splits a trace into its elements; fails the test on a line outside an
// element, an element that is not closed before the next begins, or a body
// line without indentation.
std::vector<Element> Elements(const std::string& text) {
  // Static, so the pattern is built once. It is used with regex_match, so it must cover the entire
  // line; rc is optional because a request lacks it.
  static const std::regex open(
      "<(request|response)_([a-z_]+)_VOMAX_INTERACTIONS name=\"([a-z_0-9]+)\" time=\"[0-9/: ]+\" "
      "unique=\"([0-9]+)\"(?: rc=\"(-?[0-9]+)\")? CLIENT=\"[0-9A-F]{16}\">");
  std::vector<Element> elements;
  std::istringstream in(text);
  std::string line;
  // The element being read, or null between elements. It points into the vector and stays valid
  // because the vector grows only while it is null.
  Element* current = nullptr;
  while (std::getline(in, line)) {
    std::smatch m;
    if (current == nullptr) {
      if (!std::regex_match(line, m, open)) {
        ADD_FAILURE() << "outside an element: " << line;
        continue;
      }
      // An unmatched fifth group converts to an empty string, which becomes the rc of a request.
      elements.push_back({m[1] == "request", m[2], m[3], std::stol(m[4]), m[5], {}});
      current = &elements.back();
    } else if (line == "</" + std::string(current->request ? "request_" : "response_") + current->operation +
                           "_VOMAX_INTERACTIONS>") {
      // Only the closing line of this very kind and operation ends the element.
      current = nullptr;
    } else {
      // If two threads mixed their output, the opening or closing line of the other element would
      // land here and fail, since it begins with "<". The line is kept all the same, so that
      // reading goes on.
      EXPECT_EQ(line.compare(0, 4, "    "), 0) << "inside " << current->name << ": " << line;
      current->body.push_back(line);
    }
  }
  EXPECT_EQ(current, nullptr) << "the last element is not closed";
  return elements;
}

// The stand-in program for the whole suite: the library under test is the
// trace build, which cannot share a process with the stand-in's library.
class TracedCalls : public ::testing::Test {
 protected:
  // Runs once for each suite, not for each test. A derived fixture counts as a suite of its own
  // and so starts a process of its own.
  static void SetUpTestSuite() { vm_ = new test::VmsimProcess(VMSIM_PROGRAM, "G4.3"); }
  static void TearDownTestSuite() {
    delete vm_;
    vm_ = nullptr;
  }
  // The process outlives a single test, and tests give it answers and delays, so each test begins
  // by clearing it.
  void SetUp() override { ASSERT_EQ(vm_->Control("clear"), "ok"); }
  void TearDown() override {
    // A test that left early through an ASSERT may leave the target set to a stream whose owner is
    // already destroyed. Clearing it here keeps the calls of the next test from writing there.
    vomax_xml_trace(nullptr);
    for (CLIENT* client : clients_) clnt_destroy(client);
  }
  // Handles are collected for TearDown to destroy, so tests must not destroy them. A null handle
  // is reported but not collected, and the caller has to stop by itself.
  CLIENT* NewClient() {
    CLIENT* client = vm_->NewClient(4);
    EXPECT_NE(client, nullptr);
    if (client != nullptr) clients_.push_back(client);
    return client;
  }
  // Returns what the stub returns: the given response on success, null on a failure. It touches
  // only its arguments and locals, so several threads may call it with different handles.
  static check_new_messages_RESP* CheckNewMessages(CLIENT* client, check_new_messages_RESP* response) {
    check_new_messages_RQST request{};
    std::strcpy(request.extension, "4711");
    return vomax::api_check_new_messages_1(&request, response, client);
  }

  static test::VmsimProcess* vm_;
  // Changed without a lock, so NewClient belongs on the test's own thread.
  std::vector<CLIENT*> clients_;
  // A member of the fixture, which is built anew for each test, so the tests can use the same file
  // name.
  test::TempDir dir_;
};
test::VmsimProcess* TracedCalls::vm_ = nullptr;

TEST_F(TracedCalls, EveryCallTakesANumberAndTracedOnesShowIt) {
  CLIENT* client = NewClient();
  ASSERT_NE(client, nullptr);
  // The counter serves the whole process and earlier tests have moved it, so the numbers are
  // checked relative to this value. With 7 here, the untraced call takes 8 and both elements of
  // the traced call show 9.
  const int32_t before = xml_trace_counter.load();
  check_new_messages_RESP response{};
  ASSERT_NE(CheckNewMessages(client, &response), nullptr);
  ASSERT_EQ(vm_->Control("answer 9 0 3 1"), "ok");
  MemoryTrace trace;
  vomax_xml_trace(trace.file());
  // A fresh record, so the 3 expected below cannot be left over from the first call.
  check_new_messages_RESP answered{};
  ASSERT_EQ(CheckNewMessages(client, &answered), &answered);
  EXPECT_EQ(answered.return_code, 3);
  vomax_xml_trace(nullptr);
  const std::vector<Element> elements = Elements(trace.Text());
  ASSERT_EQ(elements.size(), 2u) << trace.Text();
  for (const Element& e : elements) {
    EXPECT_EQ(e.unique, before + 2) << "the untraced call took a number too";
    EXPECT_EQ(e.name, "api_check_new_messages_1");
  }
  EXPECT_EQ(elements[1].rc, "0");
  EXPECT_EQ(elements[1].body[0], "    <check_new_messages_RESP>");
  // Index 0 opens the record, 1 to 3 are err_no, 4 opens return_code and 5 is its value.
  EXPECT_EQ(elements[1].body[5], "            <number value=\"3\"/>");
}

// What a call that the stand-in answers too late leaves: the handle gives
// up after 300 ms.
struct LateCall {
  // What the stub returned: null for get_list, the response record for connect.
  void* result;
  // Everything written to standard error during the call, so a second line would break an exact
  // comparison.
  std::string error_output;
  std::vector<Element> elements;
};

// The call comes as a callable, so stubs with different record types can share these steps.
// Timeout, delay and trace must be in place before it runs; the elements are parsed into strings
// of their own and outlive the local trace.
template <typename Call>
LateCall CallAnsweredLate(CLIENT* client, const test::VmsimProcess& vm, uint32_t procedure, Call call) {
  net::SetRpcCallTimeout(client, 300);
  EXPECT_EQ(vm.Control("delay " + std::to_string(procedure) + " 3000 1"), "ok");
  MemoryTrace trace;
  vomax_xml_trace(trace.file());
  // The capture spans only the call, and each capture must be ended by GetCapturedStderr before
  // another may start.
  testing::internal::CaptureStderr();
  LateCall late;
  late.result = call();
  late.error_output = testing::internal::GetCapturedStderr();
  // Must come before the return, as the local trace and its stream end with this function.
  vomax_xml_trace(nullptr);
  late.elements = Elements(trace.Text());
  return late;
}

TEST_F(TracedCalls, ATimedOutCallWritesItsFailureLineAndAnEmptyResponse) {
  CLIENT* client = NewClient();
  ASSERT_NE(client, nullptr);
  get_list_RQST request{};
  get_list_RESP response{};
  // The number given must be that of the procedure the lambda calls, or the delay would not meet
  // this call.
  const LateCall late =
      CallAnsweredLate(client, *vm_, 23, [&] { return vomax::api_get_list_1(&request, &response, client); });
  EXPECT_EQ(late.result, nullptr);
  // The line carries the operation without its version, and 5 is RPC_TIMEDOUT.
  EXPECT_EQ(late.error_output, "vomax_clnt:api_get_list - rc=5\n");
  ASSERT_EQ(late.elements.size(), 2u);
  EXPECT_TRUE(late.elements[0].request);
  EXPECT_EQ(late.elements[0].body.front(), "    <get_list_RQST>");
  EXPECT_EQ(late.elements[1].rc, "5");
  // The frame passes a null response after a failure, so only the opening and closing lines are
  // written; they still count as an element.
  EXPECT_TRUE(late.elements[1].body.empty());
}

TEST_F(TracedCalls, AFailedConnectGivesItsRecordWithTheNegatedStatus) {
  CLIENT* client = NewClient();
  ASSERT_NE(client, nullptr);
  connect_RQST request{};
  request.version_nbr = 4;
  connect_RESP response{};
  response.version_minor = 77;
  const LateCall late =
      CallAnsweredLate(client, *vm_, 10, [&] { return vomax::api_connect_4(&request, &response, client); });
  // Unlike get_list, connect hands back its record on failure, with the status in err_no as a
  // negative number: 5 becomes -5.
  EXPECT_EQ(late.result, &response);
  EXPECT_EQ(late.error_output, "vomax_clnt:api_connect - rc=5\n");
  EXPECT_EQ(response.err_no, -5);
  ASSERT_EQ(late.elements.size(), 2u);
  EXPECT_EQ(late.elements[1].rc, "5");
  // Empty although the stub returned a record: the frame goes by the status, not by the returned
  // pointer.
  EXPECT_TRUE(late.elements[1].body.empty());
}

// Eight threads, each on its own connection, calling into one trace.
class EightThreads : public TracedCalls {
 protected:
  static constexpr int kThreads = 8;

  // Runs the calls; `during` runs on this thread once `after` calls have
  // started.
  void Run(int calls_each, int after, const std::function<void()>& during) {
    // All connections are made here before any thread starts, because NewClient appends to a
    // shared list without a lock.
    std::vector<CLIENT*> clients;
    for (int t = 0; t < kThreads; ++t) clients.push_back(NewClient());
    // A fatal assertion leaves only Run. It is used while no thread exists yet, since destroying a
    // thread that is not joined ends the process.
    for (CLIENT* client : clients) ASSERT_NE(client, nullptr);
    std::atomic<int> started{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (CLIENT* client : clients) {
      // The handle is captured by value, as the loop variable changes with each round. The rest is
      // captured by reference and lives until the joins below.
      threads.emplace_back([&, client] {
        for (int i = 0; i < calls_each; ++i) {
          // Counted before the call, so when the count reaches `after`, some of those calls may
          // still be under way.
          ++started;
          check_new_messages_RESP response{};
          if (CheckNewMessages(client, &response) == nullptr) ++failures;
        }
      });
    }
    while (started.load() < after) std::this_thread::yield();
    // Reached only if `after` is at most the total number of calls; with 150 calls each the total
    // is 1200, and 400 is well inside it. With 0 it runs without waiting.
    during();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
  }
};

TEST_F(EightThreads, EveryElementIsWholeAndEveryNumberComesOnce) {
  const std::string path = dir_.path() + "/trace.xml";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // The number the first call of this test will take.
  const int32_t first = xml_trace_counter.load() + 1;
  vomax_xml_trace(file);
  Run(500, 0, [] {});
  // Returns only when no element is being written, so the file can be closed next.
  vomax_xml_trace(nullptr);
  std::fclose(file);
  const std::vector<Element> elements = Elements(test::ReadFile(path));
  // Count of elements by call number. The maps are ordered, so their first and last keys are the
  // lowest and highest numbers.
  std::map<long, int> requests, responses;
  for (const Element& e : elements) {
    ++(e.request ? requests : responses)[e.unique];
    // Fatal, because front() and back() need at least one line.
    ASSERT_FALSE(e.body.empty());
    EXPECT_EQ(e.body.front(), e.request ? "    <check_new_messages_RQST>" : "    <check_new_messages_RESP>");
    EXPECT_EQ(e.body.back(), e.request ? "    </check_new_messages_RQST>" : "    </check_new_messages_RESP>");
  }
  // 8 threads with 500 calls each. With 4000 distinct numbers from first to first + 3999, none is
  // skipped: if first were 10, the last would be 4009.
  ASSERT_EQ(requests.size(), 4000u);
  ASSERT_EQ(responses.size(), 4000u);
  EXPECT_EQ(requests.begin()->first, first);
  EXPECT_EQ(requests.rbegin()->first, first + 3999);
  for (const auto& [unique, count] : requests) EXPECT_EQ(count, 1) << unique;
  for (const auto& [unique, count] : responses) EXPECT_EQ(count, 1) << unique;
}

TEST_F(EightThreads, SwitchingTheTraceOffStopsTheWritingAtOnce) {
  const std::string path = dir_.path() + "/trace.xml";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  vomax_xml_trace(file);
  // No file position is -1, so the comparison below fails if the switch never ran.
  long size_when_off = -1;
  Run(150, 400, [&] {
    vomax_xml_trace(nullptr);
    // No element is being written now, and none will be into this file.
    std::fflush(file);
    size_when_off = std::ftell(file);
  });
  std::fflush(file);
  // All threads have been joined by now, so the remaining calls have run and left the file as it
  // was.
  EXPECT_EQ(std::ftell(file), size_when_off);
  std::fclose(file);
  const std::vector<Element> elements = Elements(test::ReadFile(path));
  EXPECT_FALSE(elements.empty());
  // 2400 elements would mean that every call was traced to its end.
  EXPECT_LT(elements.size(), 2u * 8 * 150);
}

TEST_F(EightThreads, AfterUnloadNoCallWritesIntoTheClosedStream) {
  const std::string path = dir_.path() + "/trace.xml";
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  // The opening line is written here because CloseLoadTimeTrace writes only the closing one.
  std::fputs("<FENLIB51_DLL_PROCESS_ATTACH>\n", file);
  vomax_xml_trace(file);
  // CloseLoadTimeTrace also closes the file, so this test must not.
  Run(150, 400, [&] { CloseLoadTimeTrace(file); });
  const std::string text = test::ReadFile(path);
  const std::string head = "<FENLIB51_DLL_PROCESS_ATTACH>\n";
  const std::string tail = "</FENLIB51_DLL_PROCESS_ATTACH>\n";
  ASSERT_EQ(text.compare(0, head.size(), head), 0);
  // Makes sure that head and tail do not overlap, so the subtraction below cannot wrap around.
  ASSERT_GE(text.size(), head.size() + tail.size());
  ASSERT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0) << "written after the closing line";
  // The two outer lines are cut off because Elements fails on a line outside an element. What
  // remains must hold at least one element, written before the close.
  EXPECT_FALSE(Elements(text.substr(head.size(), text.size() - head.size() - tail.size())).empty());
}

}  // namespace
}  // namespace nim::dravik
