#include "admin/security/scrambler.h"

#include <gtest/gtest.h>

#include <string>

namespace nim::admin {
namespace {

TEST(CScramblerTest, FieldsOfAnyBytesRoundTripAndEmptyStaysEmpty) {
  const std::string fields[] = {std::string("\x00\x00\xFF\xFF\x00", 5), std::string(300, '\xFF'),
                                std::string(300, '\0'), "admin", ""};
  for (const std::string& field : fields) {
    std::string stored = field;
    CScrambler().Scramble(stored);
    EXPECT_EQ(stored.size(), field.size());
    if (!field.empty()) {
      EXPECT_NE(stored, field);
    }
    CScrambler().Unscramble(stored);
    EXPECT_EQ(stored, field);
  }
}

TEST(CScramblerTest, KeyStreamDependsOnlyOnPosition) {
  // Equal beginnings store equal bytes; a byte scrambled alone matches the first of a field.
  EXPECT_EQ(ScrambleField("secret-one").substr(0, 7), ScrambleField("secret-two").substr(0, 7));
  unsigned char byte = 'A';
  CScrambler scrambler;
  EXPECT_EQ(scrambler.ScrambleByte(&byte), &byte);
  EXPECT_EQ(static_cast<char>(byte), ScrambleField("A")[0]);
  // The register moves: a run of one value is not stored as one repeated byte.
  const std::string run = ScrambleField(std::string(16, 'x'));
  EXPECT_NE(run.find_first_not_of(run[0]), std::string::npos);
}

}  // namespace
}  // namespace nim::admin
