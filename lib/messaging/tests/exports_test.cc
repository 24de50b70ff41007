#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace nim::fennor {
namespace {

// The shared library exports the API and its helpers only: nothing of what
// it is made of, and above all no function named like the RPC library's
// own, which would replace them in every program that loads it.
TEST(SharedLibrary, ExportsOnlyTheApiAndItsHelpers) {
  const std::string command = std::string("nm -D --defined-only ") + FENNOR_LIBRARY;
  std::FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::vector<std::string> names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    const size_t last = text.find_last_of(' ');
    std::string name = text.substr(last + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    names.push_back(name);
  }
  ASSERT_EQ(pclose(pipe), 0);
  ASSERT_FALSE(names.empty());
  const std::regex allowed(
      "_?(mallocThreadData|freeThreadData|(T_)?vomax_[a-z_0-9]+|FenlibStrAddr|fenlib_mutex_(un)?lock|set_mulaw_scale|VB_mailbox_event_notification)");
  for (const std::string& name : names) {
    EXPECT_TRUE(std::regex_match(name, allowed)) << name;
    EXPECT_EQ(name.find("clnt_create"), std::string::npos);
    EXPECT_EQ(name.find("bindresvport"), std::string::npos);
  }
  for (const char* needed : {"mallocThreadData", "freeThreadData", "T_vomax_set_last_error", "_vomax_set_last_error",
                             "T_vomax_put_message_property", "_T_vomax_stop_play", "vomax_get_greeting_map"}) {
    EXPECT_NE(std::find(names.begin(), names.end(), needed), names.end()) << needed;
  }
}

}  // namespace
}  // namespace nim::fennor
