/*
 * Checks the reversible form in which texts are stored: a printable character is shifted by its
 * position, folded back into the printable range, combined with one key by XOR and written as two
 * hex digits. StoredByte picks single bytes out of that form to pin the arithmetic, while other
 * tests send texts through ScrambleText and UnscrambleText and compare the result. The last test
 * takes the same form through CWinConfigEx, so the store and the scrambler have to agree on it.
 */
#include "protocol/text_scrambler.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/win_config.h"
#include "protocol/win_config_scramble.h"
#include "support/temp_dir.h"

namespace nim::protocol {
namespace {

// The byte the scrambler stores for one character, read back from its hex.
unsigned StoredByte(const std::string& text, size_t position) {
  // Two hex digits stand for one character, so position 31 is read from offset 62. The position
  // must lie inside the text.
  const std::string hex = ScrambleText(text);
  return HexDigitsValue(std::string_view(hex).substr(position * 2, 2));
}

// The shift runs from 1 to 32 and then starts again, so 'a' becomes 'b' at positions 0 and 32. At
// position 31 it is 97 + 32 = 129, and folding takes off 95, which gives 34, the double quote.
TEST(TextScramblerTest, PositionShiftsAndFolding) {
  const unsigned key = kTextScrambleKey;
  struct Case {
    std::string text;
    size_t position;
    unsigned before_key;  // the shifted character before the key is applied
  } cases[] = {
      {"a", 0, 'b'},
      {std::string(31, 'x') + "a", 31, '"'},  // 'a' + 32 passes 126 and folds
      {std::string(32, 'x') + "a", 32, 'b'},
      {"~", 0, ' '},  // 126 + 1 folds to the space
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StoredByte(c.text, c.position), c.before_key ^ key) << c.text;
    EXPECT_EQ(UnscrambleText(ScrambleText(c.text)), c.text);
  }
  EXPECT_EQ(ScrambleText(""), "");
  EXPECT_EQ(UnscrambleText(""), "");
}

TEST(TextScramblerTest, FormIsLowerHexTwoDigitsPerCharacterAndUpperCaseReads) {
  const std::string text = "Secret pass ~!";
  const std::string form = ScrambleText(text);
  ASSERT_EQ(form.size(), 2 * text.size());
  EXPECT_EQ(form.find_first_not_of("0123456789abcdef"), std::string::npos) << form;
  std::string upper = form;
  for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(UnscrambleText(upper), text);
}

TEST(TextScramblerTest, EveryPrintableAtEveryPositionRoundTrips) {
  for (int c = 32; c <= 126; ++c) {
    const std::string text(255, static_cast<char>(c));
    EXPECT_EQ(UnscrambleText(ScrambleText(text)), text) << c;
  }
  std::string mixed;
  // 7 and 95 share no factor, so the first 95 steps already produce each printable character once.
  for (int i = 0; i < 255; ++i) mixed += static_cast<char>(32 + (i * 7) % 95);
  EXPECT_EQ(UnscrambleText(ScrambleText(mixed)), mixed);
}

TEST(TextScramblerTest, BytesOutsidePrintableRoundTripAtAnyLength) {
  // Every non-zero byte at every residue of the position shift.
  std::string all;
  // One round is 255 bytes, which moves the next round by 31 positions modulo 32. After 32 rounds
  // each byte value has therefore met each of the 32 shifts.
  for (int round = 0; round < 33; ++round) {
    for (int c = 1; c < 256; ++c) all += static_cast<char>(c);
  }
  const std::string form = ScrambleText(all);
  EXPECT_EQ(form.size(), 2 * all.size());
  EXPECT_EQ(UnscrambleText(form), all);
  const std::string utf8 = "P\xC3\xA4ssw\xC3\xB6rt \xE2\x82\xAC \xF0\x9F\x94\x91";
  EXPECT_EQ(UnscrambleText(ScrambleText(utf8)), utf8);
  // The text ends at its first NUL, as the stored texts do.
  EXPECT_EQ(UnscrambleText(ScrambleText(std::string("ab\0cd", 5))), "ab");
}

// Reading stops at the first character that is no digit ("1z" gives 1) and after four digits. '*'
// and '?' count as digits, with the low four bits of 0x2A and 0x3F, A and F.
TEST(TextScramblerTest, HexReadingFollowsTheDigitRules) {
  struct Case {
    const char* digits;
    unsigned value;
  } cases[] = {{"", 0}, {"0", 0}, {"7f", 0x7F}, {"7F", 0x7F}, {"ab", 0xAB}, {"1z", 1}, {"z1", 0},
               {"*?", 0xAF}, {"12345", 0x1234}, {"fFfF", 0xFFFF}};
  for (const Case& c : cases) EXPECT_EQ(HexDigitsValue(c.digits), c.value) << c.digits;
  EXPECT_EQ(HexDecode("41004a"), "AJ");  // a 00 pair adds nothing
  EXPECT_EQ(HexDecode("414"), "A\x04");  // a last single digit is read alone
  // The length is passed because the literal starts with a NUL, which would otherwise end it at
  // once.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(TextScramblerTest, SettingsStoreReadsWhatTheScramblerWrote) {
  nim::test::TempDir dir;
  const std::string path = dir.File("c.ini");
  const std::string secret = "pa\xC3\x9F word~";
  {
    CWinConfigEx raw(path.c_str(), 0);
    // With automatic encryption off the hex goes into the file as it is. Left on, the '@' key
    // would be scrambled a second time.
    raw.AutoEncryption(0);
    ASSERT_EQ(raw.PutString("s", "@pwd", ScrambleText(secret).c_str()), 1);
  }
  CWinConfigEx store(path.c_str(), 0);
  EXPECT_EQ(store.GetString("s", "@pwd", ""), secret);
  std::string plain;
  EXPECT_TRUE(config::UnscrambleValue(config::ScrambleValue(secret), &plain));
  EXPECT_EQ(plain, secret);
  EXPECT_EQ(config::ScrambleValue(secret), ScrambleText(secret));
}

}  // namespace
}  // namespace nim::protocol
