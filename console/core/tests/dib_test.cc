/*
 * Checks CDib by building bitmap files byte by byte in memory and comparing what the class
 * reports, draws and writes back. MakeBmp turns a BmpSpec into a complete file; the spec's deltas,
 * or bytes patched into the result, make the header disagree with what follows it. Files reach
 * CDib through Serialize, whose archive flag picks reading or writing and whose failures appear as
 * boxes in the RecordingPrompt, or directly through LoadFile and AttachBitmap. Since table entry 1
 * is red and the others are grey, a test can tell which index and byte order was used.
 */
#include "dib.h"

#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>

#include "recording_prompt.h"

namespace nim::varnel {
namespace {

// Low byte first, whatever the host's byte order: 0x1234 becomes 34 12. Bits above the sixteenth
// are dropped.
void Put16(std::string* s, uint32_t v) {
  s->push_back(static_cast<char>(v & 0xff));
  s->push_back(static_cast<char>((v >> 8) & 0xff));
}
void Put32(std::string* s, uint32_t v) {
  Put16(s, v & 0xffff);
  Put16(s, v >> 16);
}

// The defaults describe a consistent 24-bit file of 3 x 2 pixels, so a test sets only the fields
// it is about.
struct BmpSpec {
  int bits = 24;
  int32_t width = 3;
  int32_t height = 2;
  uint32_t clrUsed = 0;
  uint32_t sizeImage = 0;         // 0: the header leaves it to the formula
  int64_t offBitsDelta = 0;       // added to the true offset
  int64_t rowBytesDelta = 0;      // added to the rows written
  uint32_t tableEntries = ~0u;    // ~0: as the colour count says
};

// A bitmap file as a paint program writes it; rows filled with a pattern.
std::string MakeBmp(const BmpSpec& spec) {
  uint32_t colours = spec.clrUsed ? spec.clrUsed : (spec.bits <= 8 ? 1u << spec.bits : 0u);
  // Changes the entries written but not the count stated in the header, so a file can claim 2^31
  // colours without this function building them.
  if (spec.tableEntries != ~0u) colours = spec.tableEntries;
  // Rounds a row up to whole 32-bit words: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 = 4
  // words, 16 bytes. The 64-bit cast keeps the product from overflowing.
  const uint64_t stride = (static_cast<uint64_t>(spec.bits) * spec.width + 31) / 32 * 4;
  const int64_t rows = static_cast<int64_t>(stride * spec.height) + spec.rowBytesDelta;
  // 54 is the 14-byte file header plus the 40-byte info header. Only this stated offset moves with
  // offBitsDelta; the table and rows are still written at their true places.
  const uint32_t offBits = static_cast<uint32_t>(54 + 4 * colours + spec.offBitsDelta);
  std::string s = "BM";
  Put32(&s, static_cast<uint32_t>(54 + 4 * colours + rows));
  Put32(&s, 0);
  Put32(&s, offBits);
  Put32(&s, 40);
  Put32(&s, static_cast<uint32_t>(spec.width));
  Put32(&s, static_cast<uint32_t>(spec.height));
  Put16(&s, 1);
  Put16(&s, static_cast<uint32_t>(spec.bits));
  Put32(&s, 0);
  Put32(&s, spec.sizeImage);
  Put32(&s, 2835);
  Put32(&s, 2835);
  Put32(&s, spec.clrUsed);
  Put32(&s, 0);
  for (uint32_t i = 0; i < colours; ++i) {
    // blue, green, red, 0: entry i is a grey of level i, entry 1 pure red.
    const uint8_t level = static_cast<uint8_t>(i == 1 ? 0 : i);
    s.push_back(static_cast<char>(level));
    s.push_back(static_cast<char>(level));
    s.push_back(static_cast<char>(i == 1 ? 255 : level));
    s.push_back(0);
  }
  // Padding bytes get the pattern too, so a reader that cleared them would fail the byte
  // comparison of the round trip.
  for (int64_t i = 0; i < rows; ++i) s.push_back(static_cast<char>(i % 2 ? 0x55 : 0xaa));
  return s;
}

TEST(Dib, DepthsGiveTheirColourCountsAndFormulaImageSizes) {
  struct Case {
    int bits;
    uint32_t colours;
    uint64_t imageSize;  // 5 x 3 pixels, rows padded to 32 bits
  } cases[] = {{1, 2, 12}, {4, 16, 12}, {8, 256, 24}, {24, 0, 48}};
  for (const Case& c : cases) {
    BmpSpec spec;
    spec.bits = c.bits;
    spec.width = 5;
    spec.height = 3;
    CDib dib;
    testing::RecordingPrompt prompt;
    DibArchive archive{false, MakeBmp(spec)};
    ASSERT_TRUE(dib.Serialize(archive, prompt)) << c.bits;
    EXPECT_TRUE(prompt.asked.empty());
    EXPECT_EQ(dib.colourCount(), c.colours) << c.bits;
    EXPECT_EQ(dib.imageSize(), c.imageSize) << c.bits;
    EXPECT_EQ(dib.RealizePalette(), static_cast<int>(c.colours)) << c.bits;
    EXPECT_EQ(dib.palette().size(), static_cast<int>(c.colours));
  }
}

TEST(Dib, UsedColoursAndStatedImageSizeTakePrecedence) {
  BmpSpec spec;
  spec.bits = 8;
  spec.clrUsed = 3;
  spec.width = 2;
  spec.height = 2;
  spec.sizeImage = 12;  // more than the formula's 8: padding the writer chose
  // Two padded rows of 4 bytes make 8; 4 more bring the data to the 12 that sizeImage states, so
  // the file really holds them.
  spec.rowBytesDelta = 4;
  CDib dib;
  ASSERT_EQ(dib.LoadFile(MakeBmp(spec)), DibReadResult::kOk);
  EXPECT_EQ(dib.colourCount(), 3u);
  EXPECT_EQ(dib.imageSize(), 12u);
  EXPECT_EQ(dib.palette()[1], qRgb(255, 0, 0));  // stored blue, green, red
}

TEST(Dib, TrueColourDrawsWithoutAPaletteAndEmptyDrawsNothing) {
  BmpSpec spec;
  spec.width = 2;
  spec.height = 1;
  std::string file = MakeBmp(spec);
  // The bottom row's first pixel blue, second white.
  file.replace(54, 6, std::string("\xff\x00\x00\xff\xff\xff", 6));
  CDib dib;
  ASSERT_EQ(dib.LoadFile(file), DibReadResult::kOk);
  EXPECT_EQ(dib.RealizePalette(true), 0);
  QImage canvas(4, 2, QImage::Format_RGB32);
  canvas.fill(Qt::black);
  QPainter painter(&canvas);
  EXPECT_TRUE(dib.Draw(painter, 0, 0, 4, 2));
  // Ends the first painter before the pixels are read and before another one opens on the same
  // canvas, as a paint device takes one painter at a time.
  painter.end();
  // The 2 x 1 image is stretched to 4 x 2, so the left half is blue and the right half white;
  // opposite corners show that both directions were scaled.
  EXPECT_EQ(canvas.pixel(0, 0), qRgb(0, 0, 255));
  EXPECT_EQ(canvas.pixel(3, 1), qRgb(255, 255, 255));

  CDib empty;
  QPainter again(&canvas);
  EXPECT_FALSE(empty.Draw(again, 0, 0, 4, 2));
  EXPECT_EQ(empty.RealizePalette(), 0);
}

TEST(Dib, IndexedRowsAreReadBottomUpThroughTheColourTable) {
  BmpSpec spec;
  spec.bits = 1;
  spec.width = 2;
  spec.height = 2;
  std::string file = MakeBmp(spec);
  // Two table entries of 4 bytes follow the headers. Each row is padded to 4 bytes, and the
  // highest bit is the leftmost pixel, so 0x40 reads as 0 1.
  const size_t rows = 54 + 8;
  file[rows] = static_cast<char>(0x40);      // bottom row: 0 1
  file[rows + 4] = static_cast<char>(0x80);  // top row: 1 0
  CDib dib;
  ASSERT_EQ(dib.LoadFile(file), DibReadResult::kOk);
  EXPECT_EQ(dib.image().pixel(0, 0), qRgb(255, 0, 0));
  EXPECT_EQ(dib.image().pixel(1, 0), qRgb(0, 0, 0));
  EXPECT_EQ(dib.image().pixel(1, 1), qRgb(255, 0, 0));
}

TEST(Dib, WrittenThenReadGivesTheSameBytes) {
  for (int bits : {1, 4, 8, 24}) {
    BmpSpec spec;
    spec.bits = bits;
    spec.width = 7;
    spec.height = 3;
    const std::string file = MakeBmp(spec);
    CDib dib;
    testing::RecordingPrompt prompt;
    DibArchive in{false, file};
    ASSERT_TRUE(dib.Serialize(in, prompt));
    DibArchive out{true, ""};
    ASSERT_TRUE(dib.Serialize(out, prompt));
    // Equality covers the header as well: the image size was stated as 0 and must be written back
    // as 0, not filled in.
    EXPECT_EQ(out.bytes, file) << bits;
    CDib again;
    out.storing = false;
    ASSERT_TRUE(again.Serialize(out, prompt));
    EXPECT_EQ(again.packed().header, dib.packed().header);
    EXPECT_EQ(again.packed().bits, dib.packed().bits);
  }
  CDib empty;
  testing::RecordingPrompt prompt;
  DibArchive out{true, ""};
  EXPECT_FALSE(empty.Serialize(out, prompt));
  ASSERT_EQ(prompt.asked.size(), 1u);
  EXPECT_EQ(prompt.asked[0].text, "DIB write error");
}

TEST(Dib, BadFilesAreRefusedWithTheirTextBeforeAnyLargeAllocation) {
  struct Case {
    const char* what;
    std::string file;
    const char* text;
  };
  // Each spec starts as a good 8-bit 4 x 4 file: 256 table entries end at 54 + 1024 = 1078, and 16
  // bytes of rows follow.
  auto spec = [](auto change) {
    BmpSpec s;
    s.bits = 8;
    s.width = 4;
    s.height = 4;
    change(s);
    return MakeBmp(s);
  };
  std::string notBm = spec([](BmpSpec&) {});
  notBm[0] = 'P';
  std::string bigWidth = spec([](BmpSpec& s) { s.rowBytesDelta = 0; });
  // Patched in afterwards, so MakeBmp never builds such rows. In 32-bit arithmetic 2^30 pixels of
  // 8 bits would wrap to 0 bits and the row would seem to fit.
  bigWidth.replace(18, 4, std::string("\x00\x00\x00\x40", 4));  // 2^30 pixels a row
  std::string shortHeader = spec([](BmpSpec&) {});
  shortHeader.replace(14, 4, std::string("\x0c\x00\x00\x00", 4));  // a 12-byte header
  std::string hugeImage = spec([](BmpSpec&) {});
  hugeImage.replace(34, 4, std::string("\xff\xff\xff\x7f", 4));
  // The offset cases follow from the table's end at 1078: -1030 gives 48, inside the 54 header
  // bytes, and -8 gives 1070, inside the table. The 8 extra row bytes there leave enough data
  // after the offset, so the overlap is the only fault. 2^31 entries of 4 bytes would wrap to 0 in
  // 32 bits, and 257 is one more than 8 bits can index.
  const Case cases[] = {
      {"ten bytes", std::string("BM\x10\x00\x00\x00\x00\x00\x00\x00", 10), "DIB read error 1"},
      {"empty", "", "DIB read error 1"},
      {"not BM", notBm, "Invalid bitmap file"},
      {"offset past the end", spec([](BmpSpec& s) { s.offBitsDelta = 1 << 20; }), "Invalid bitmap file"},
      {"offset inside the header", spec([](BmpSpec& s) { s.offBitsDelta = -1030; }), "Invalid bitmap file"},
      {"width 2^30", bigWidth, "Invalid bitmap file"},
      {"2^31 colours", spec([](BmpSpec& s) { s.clrUsed = 0x80000000u; s.tableEntries = 0; }), "Invalid bitmap file"},
      {"257 colours", spec([](BmpSpec& s) { s.clrUsed = 257; }), "Invalid bitmap file"},
      {"colour table past the offset", spec([](BmpSpec& s) { s.offBitsDelta = -8; s.rowBytesDelta = 8; }),
       "Invalid bitmap file"},
      {"rows cut short", spec([](BmpSpec& s) { s.rowBytesDelta = -1; }), "Invalid bitmap file"},
      {"stated image size below the rows", spec([](BmpSpec& s) { s.sizeImage = 4; }), "Invalid bitmap file"},
      {"stated image size past the end", hugeImage, "Invalid bitmap file"},
      {"info header under 40 bytes", shortHeader, "Invalid bitmap file"},
      {"12 bits a pixel", spec([](BmpSpec& s) { s.bits = 12; s.tableEntries = 0; }), "Invalid bitmap file"},
      {"zero height", spec([](BmpSpec& s) { s.height = 0; }), "Invalid bitmap file"},
  };
  for (const Case& c : cases) {
    CDib dib;
    // What was held before goes, whatever the new file holds.
    ASSERT_EQ(dib.LoadFile(MakeBmp(BmpSpec())), DibReadResult::kOk);
    testing::RecordingPrompt prompt;
    DibArchive archive{false, c.file};
    EXPECT_FALSE(dib.Serialize(archive, prompt)) << c.what;
    ASSERT_EQ(prompt.asked.size(), 1u) << c.what;
    EXPECT_EQ(prompt.asked[0].text, c.text) << c.what;
    EXPECT_EQ(prompt.asked[0].buttons, PromptButtons::kOk);
    EXPECT_TRUE(dib.IsEmpty()) << c.what;
  }
}

TEST(Dib, AttachedPackedBitmapIsCheckedLikeAFile) {
  BmpSpec spec;
  spec.bits = 4;
  const std::string file = MakeBmp(spec);
  // A packed bitmap is the file without its 14-byte file header. The pointer looks into file's own
  // bytes, so file must outlive its use.
  const auto* packed = reinterpret_cast<const uint8_t*>(file.data()) + 14;
  CDib dib;
  ASSERT_TRUE(dib.AttachBitmap(packed, file.size() - 14));
  EXPECT_EQ(dib.colourCount(), 16u);
  EXPECT_EQ(dib.width(), 3);
  // Header 40, table 16 x 4 = 64, then 3 of the 8 row bytes needed: 3 pixels of 4 bits pad to 4
  // bytes, twice.
  EXPECT_FALSE(dib.AttachBitmap(packed, 40 + 64 + 3));  // rows cut short
  EXPECT_TRUE(dib.IsEmpty());
  // 20 bytes cannot hold even the 40-byte info header.
  EXPECT_FALSE(dib.AttachBitmap(packed, 20));
}

}  // namespace
}  // namespace nim::varnel
