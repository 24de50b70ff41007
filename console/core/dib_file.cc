/*
 * Reads and writes bitmaps as plain bytes, with one set of checks for both forms of input.
 * ReadDibFile finds the rows by the offset in the file header, SplitPackedDib by adding up the
 * info header and colour table; both then pass the two regions with their sizes to Take, which
 * alone fills the result. Sizes are compared in 64 bits, because the 32-bit fields they come from
 * could wrap when added or multiplied. WriteDibFile relies on the header layout that Take leaves.
 */
#include "dib_file.h"

#include <limits>

namespace nim::varnel {
namespace {

uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t U32(const uint8_t* p) {
  // Each byte is widened before its shift, so that a top byte of 0x80 or more does not shift into
  // the sign bit of an int.
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>(v >> 8));
}
void Put32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool SupportedDepth(uint16_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

// Checks the info header at `header` (with `headerRoom` bytes before the
// rows begin) and the rows at `rows` (`rowRoom` bytes to the end), and fills
// `out` when they agree. Nothing is allocated before every check passed.
DibReadResult Take(const uint8_t* header, uint64_t headerRoom, const uint8_t* rows, uint64_t rowRoom,
                   PackedDib* out) {
  if (headerRoom < kDibInfoHeaderSize) return DibReadResult::kInvalid;
  const DibInfo info = ParseDibInfo(header);
  if (info.size < kDibInfoHeaderSize || info.size > headerRoom) return DibReadResult::kInvalid;
  // Only plain uncompressed rows are drawn; bottom-up as the console's own pictures are.
  if (info.width <= 0 || info.height <= 0 || !SupportedDepth(info.bitCount) || info.compression != 0)
    return DibReadResult::kInvalid;
  const uint32_t colours = DibColourCount(info);
  // The count may come straight from the header, at any depth, so it is bounded before the table
  // is measured: at most 256 * 4 = 1024 bytes.
  if (colours > kDibMaxColours) return DibReadResult::kInvalid;
  const uint64_t table = 4ull * colours;
  if (info.size + table > headerRoom) return DibReadResult::kInvalid;
  const uint64_t computed = DibComputedImageSize(info);
  const uint64_t image = DibImageSize(info);
  // A stated image size may exceed what the rows need, and the extra bytes are then kept, but it
  // may not fall short: CDib walks the rows by width and height and relies on finding them all.
  if (image < computed || image > rowRoom) return DibReadResult::kInvalid;

  out->header.assign(header, header + kDibInfoHeaderSize);
  // The size field is rewritten to 40 because the rest of a longer header is dropped. The colour
  // table is still taken from behind the original header, at info.size, and so ends up directly
  // after the 40 bytes.
  out->header[0] = static_cast<uint8_t>(kDibInfoHeaderSize);
  out->header[1] = out->header[2] = out->header[3] = 0;
  out->header.insert(out->header.end(), header + info.size, header + info.size + table);
  out->bits.assign(rows, rows + image);
  return DibReadResult::kOk;
}

}  // namespace

DibInfo ParseDibInfo(const uint8_t* h) {
  DibInfo info;
  info.size = U32(h);
  info.width = static_cast<int32_t>(U32(h + 4));
  info.height = static_cast<int32_t>(U32(h + 8));
  info.planes = U16(h + 12);
  info.bitCount = U16(h + 14);
  info.compression = U32(h + 16);
  info.sizeImage = U32(h + 20);
  info.clrUsed = U32(h + 32);
  return info;
}

uint32_t DibColourCount(const DibInfo& info) {
  if (info.clrUsed != 0) return info.clrUsed;
  switch (info.bitCount) {
    case 1: return 2;
    case 4: return 16;
    case 8: return 256;
    default: return 0;
  }
}

uint64_t DibComputedImageSize(const DibInfo& info) {
  const uint64_t width = info.width > 0 ? static_cast<uint64_t>(info.width) : 0;
  const uint64_t height = info.height > 0 ? static_cast<uint64_t>(info.height) : 0;
  // Rounds up to whole 32-bit words: 33 pixels of 1 bit give (33 + 31) / 32 * 4 = 8 bytes. A
  // 16-bit depth times a 31-bit width cannot overflow 64 bits.
  const uint64_t rowBytes = (info.bitCount * width + 31) / 32 * 4;
  uint64_t total = 0;
  // The largest value stands for an overflow; Take then refuses the bitmap, as no stated size or
  // room for rows reaches it.
  if (__builtin_mul_overflow(rowBytes, height, &total)) return std::numeric_limits<uint64_t>::max();
  return total;
}

uint64_t DibImageSize(const DibInfo& info) {
  return info.sizeImage != 0 ? info.sizeImage : DibComputedImageSize(info);
}

DibReadResult ReadDibFile(const uint8_t* data, size_t size, PackedDib* out) {
  if (size < kDibFileHeaderSize) return DibReadResult::kShort;
  if (U16(data) != kDibSignature) return DibReadResult::kNotBitmap;
  const uint64_t offBits = U32(data + 10);
  // The rows can start at byte 54 at the earliest. A gap between the colour table and the rows is
  // accepted, since Take gets everything up to the offset as header room.
  if (offBits < kDibFileHeaderSize + kDibInfoHeaderSize || offBits > size) return DibReadResult::kInvalid;
  return Take(data + kDibFileHeaderSize, offBits - kDibFileHeaderSize, data + offBits, size - offBits, out);
}

DibReadResult SplitPackedDib(const uint8_t* data, size_t size, PackedDib* out) {
  if (size < kDibInfoHeaderSize) return DibReadResult::kInvalid;
  const DibInfo info = ParseDibInfo(data);
  const uint64_t headerBytes = static_cast<uint64_t>(info.size) + 4ull * DibColourCount(info);
  // Tested before the rows' address is formed, so that the pointer and the remaining size passed
  // to Take stay within the data.
  if (info.size < kDibInfoHeaderSize || headerBytes > size) return DibReadResult::kInvalid;
  return Take(data, headerBytes, data + headerBytes, size - headerBytes, out);
}

std::string WriteDibFile(const PackedDib& dib) {
  const uint32_t colours = dib.header.size() >= kDibInfoHeaderSize ? DibColourCount(ParseDibInfo(dib.header.data())) : 0;
  // A 4-bit picture with no stated colour count has 16 colours, so its rows start at 54 + 64 =
  // 118. This matches the bytes written only while the header holds exactly 40 bytes and its
  // table, as Take leaves it.
  const uint32_t offBits = static_cast<uint32_t>(kDibFileHeaderSize + kDibInfoHeaderSize + 4 * colours);
  std::string out;
  out.reserve(offBits + dib.bits.size());
  Put16(&out, kDibSignature);
  Put32(&out, static_cast<uint32_t>(offBits + dib.bits.size()));
  Put16(&out, 0);
  Put16(&out, 0);
  Put32(&out, offBits);
  out.append(dib.header.begin(), dib.header.end());
  out.append(dib.bits.begin(), dib.bits.end());
  return out;
}

}  // namespace nim::varnel
