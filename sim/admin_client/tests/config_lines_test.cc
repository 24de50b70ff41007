#include <gtest/gtest.h>

#include <map>

#include "config_lines.h"

namespace nim::sim {
namespace {

TEST(ExpandLineTest, NamesBecomeTheirValues) {
  const std::map<std::string, std::string> values = {{"HOME", "/srv/road"}, {"EMPTY", ""}};
  const auto lookup = [&](const std::string& name, std::string* value) {
    auto it = values.find(name);
    if (it == values.end()) return false;
    *value = it->second;
    return true;
  };
  const struct {
    const char* line;
    bool ok;
    const char* result;  // or the missing name
  } cases[] = {
      {"home=${HOME}", true, "home=/srv/road"},
      {"Path=${HOME}/a.txt|${HOME}", true, "Path=/srv/road/a.txt|/srv/road"},
      {"x=${EMPTY}y", true, "x=y"},
      {"plain=$HOME {x}", true, "plain=$HOME {x}"},
      {"x=${NOPE}", false, "NOPE"},
      {"x=${}", false, ""},
      {"x=${HOME", false, "${HOME"},
  };
  for (const auto& c : cases) {
    std::string out;
    std::string missing;
    EXPECT_EQ(ExpandLine(c.line, lookup, &out, &missing), c.ok) << c.line;
    EXPECT_EQ(c.ok ? out : missing, c.result) << c.line;
  }
}

}  // namespace
}  // namespace nim::sim
