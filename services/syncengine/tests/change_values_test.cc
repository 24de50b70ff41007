// Parsing a change's value lines once for all the steps of propagation.
#include "router/change_values.h"

#include <gmock/gmock.h>

#include <string>
#include <utility>
#include <vector>

namespace nim::lumbra::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

Nim::SeqStr Seq(const std::vector<std::string>& lines) {
  Nim::SeqStr seq;
  seq.length(static_cast<CORBA::ULong>(lines.size()));
  for (CORBA::ULong i = 0; i < seq.length(); ++i) seq[i] = lines[i].c_str();
  return seq;
}

TEST(ChangeValuesTest, ParseReadsRootOperationAndValuesInOnePass) {
  const ChangeValues values = ChangeValues::Parse(
      Seq({";User.cn=a", "user.OPTYPE=x=y", "User.opType=second", "bare", "User.dn=cn=A,ou=B", "User.dn=later"}));
  EXPECT_FALSE(values.empty());
  EXPECT_TRUE(values.dotted());
  EXPECT_EQ(values.root(), "User");
  // The first line whose path is the root's opType in any case.
  EXPECT_EQ(values.operation(), "x=y");
  EXPECT_THAT(values.values(), ElementsAre(Pair(";User.cn", "a"), Pair("User.dn", "cn=A,ou=B"),
                                           Pair("User.opType", "second"), Pair("bare", "bare"),
                                           Pair("user.OPTYPE", "x=y")));
}

TEST(ChangeValuesTest, FirstLineWithoutPointOrNoLines) {
  const ChangeValues plain = ChangeValues::Parse(Seq({";nodot=1", "nodot=1.opType=ADD"}));
  EXPECT_FALSE(plain.dotted());
  // Without a point the line is the root as it stands, ";" included.
  EXPECT_EQ(plain.root(), ";nodot=1");
  EXPECT_EQ(plain.operation(), "DEFAULT");

  const ChangeValues none = ChangeValues::Parse(Seq({}));
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.root(), "");
  EXPECT_EQ(none.operation(), "DEFAULT");
  EXPECT_TRUE(none.values().empty());
}

// What the rules answer is taken as it will read once written back: the
// same root, operation and values as parsing the written lines.
TEST(ChangeValuesTest, FromValuesAgreesWithParsingTheWrittenLines) {
  const std::vector<ChangeValues::Values> cases = {
      {{"User.cn", "a"}, {"User.opType", "DELETE"}},
      {{"User.a", "_xrz_PRESERVE_"}, {"User.b", "1"}, {"user.optype", "SUPPRESS"}},
      {{"bare", "x.y"}, {"z.opType", "MOD"}},
      {{"a=b.c", "d"}, {"a=b.opType", "e"}},
      {{"only", "_XRZ_PRESERVE_"}},
      {},
  };
  for (const ChangeValues::Values& values : cases) {
    Nim::ChangeDescriptor cd;
    ChangeValues::WriteTo(cd, values);
    const ChangeValues read = ChangeValues::Parse(cd.valStrings);
    const ChangeValues built = ChangeValues::FromValues(values);
    EXPECT_EQ(built.empty(), read.empty());
    EXPECT_EQ(built.dotted(), read.dotted());
    EXPECT_EQ(built.root(), read.root());
    EXPECT_EQ(built.operation(), read.operation());
    EXPECT_EQ(built.values(), read.values());
    EXPECT_EQ(built.plain(), read.plain());
  }
}

// Only lines that the map holds exactly may be read from it: a repeated
// path (the first counts in the map) or a line without "=" (kept as its
// own value) makes the map differ from the lines.
TEST(ChangeValuesTest, PlainOnlyWhenTheValuesHoldTheLinesExactly) {
  const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
      {{"User.cn=a", "User.sn=b=c"}, true},
      {{}, true},
      {{"User.cn=a", "User.cn=b"}, false},
      {{"User.cn=a", "bare"}, false},
      {{"User.cn=a", "user.CN=b"}, true},
  };
  for (const auto& [lines, plain] : cases) {
    EXPECT_EQ(ChangeValues::Parse(Seq(lines)).plain(), plain) << ::testing::PrintToString(lines);
  }
}

TEST(ChangeValuesTest, WriteToLeavesOutPreservedValuesInPathOrder) {
  Nim::ChangeDescriptor cd;
  ChangeValues::WriteTo(cd, {{"b.x", "2"}, {"a.x", "1"}, {"c.x", "_Xrz_Preserve_"}});
  ASSERT_EQ(cd.valStrings.length(), 2u);
  EXPECT_STREQ(cd.valStrings[0].in(), "a.x=1");
  EXPECT_STREQ(cd.valStrings[1].in(), "b.x=2");
}

}  // namespace
}  // namespace nim::lumbra::testing
