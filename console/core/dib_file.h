#pragma once
// Bitmap files (".bmp") as the console's pictures come: a 14-byte file
// header, a 40-byte info header with its colour table, then the pixel rows.
// Reading checks every size the file states against the bytes it holds
// before anything is allocated, so a hostile file cannot make the console
// reserve more than the file's own length. No Qt here, so the fuzz build
// can take it alone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nim::varnel {

constexpr size_t kDibFileHeaderSize = 14;
constexpr size_t kDibInfoHeaderSize = 40;
constexpr uint16_t kDibSignature = 0x4D42;  // "BM"
constexpr uint32_t kDibMaxColours = 256;

// The fields of the info header the console uses.
struct DibInfo {
  uint32_t size = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint16_t planes = 0;
  uint16_t bitCount = 0;
  uint32_t compression = 0;
  uint32_t sizeImage = 0;
  uint32_t clrUsed = 0;
};

// A packed bitmap: the 40-byte info header followed by its colour table
// (4 bytes per colour: blue, green, red, 0), and the pixel rows apart.
struct PackedDib {
  std::vector<uint8_t> header;
  std::vector<uint8_t> bits;
};

enum class DibReadResult {
  kOk,
  kShort,       // fewer than 14 bytes: "DIB read error 1"
  kNotBitmap,   // no "BM" signature: "Invalid bitmap file"
  kInvalid,     // sizes that do not fit the file or each other: "Invalid bitmap file"
};

// The info header's fields from its first 40 bytes (little-endian).
DibInfo ParseDibInfo(const uint8_t* header);

// The colour count: the header's used colours when not zero, else 2, 16 or
// 256 for 1, 4 or 8 bits a pixel, 0 for more.
uint32_t DibColourCount(const DibInfo& info);

// The bytes of one row (a whole number of 32-bit words) times the height;
// 64 bits wide so that no stated size can wrap.
uint64_t DibComputedImageSize(const DibInfo& info);

// The header's image size when not zero, else the computed one.
uint64_t DibImageSize(const DibInfo& info);

// Reads a whole bitmap file. On success `out` holds a 40-byte info header
// (a longer header is cut to its first 40 bytes), the colour table and
// exactly the image size's bytes of rows.
DibReadResult ReadDibFile(const uint8_t* data, size_t size, PackedDib* out);

// Checks a packed bitmap (info header, colour table, then rows) held in
// memory; the same rules as a file without its file header.
DibReadResult SplitPackedDib(const uint8_t* data, size_t size, PackedDib* out);

// The file for a packed bitmap: "BM", both reserved words 0, rows at 54 plus
// 4 bytes a colour, then the header with its colour table and the rows.
std::string WriteDibFile(const PackedDib& dib);

}  // namespace nim::varnel
