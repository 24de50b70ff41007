#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <vector>

#include "config_lines.h"
#include "support/temp_dir.h"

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

// Comments of a sample file never reach the service: they would be stored
// as configuration and quoted in warnings, and may name a password or a
// placeholder that is not set.
TEST(ReadConfigLinesTest, CommentLinesAreLeftOut) {
  nim::test::TempDir dir;
  const std::string path = dir.path() + "/L.ini";
  std::FILE* out = std::fopen(path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  std::fputs("; the root password is \"secret\", port ${UNSET}\r\n[_Root_]\n  # indented\nDSMID=${ID}\n"
             "\t;tab\nNote=a;b\n",
             out);
  std::fclose(out);
  const auto lookup = [](const std::string& name, std::string* value) {
    if (name != "ID") return false;
    *value = "L";
    return true;
  };
  std::vector<std::string> lines;
  std::string reason;
  ASSERT_TRUE(ReadConfigLines(path, lookup, &lines, &reason)) << reason;
  EXPECT_EQ(lines, (std::vector<std::string>{"[_Root_]", "DSMID=L", "Note=a;b"}));
}

}  // namespace
}  // namespace nim::sim
