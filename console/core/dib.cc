/*
 * Turns checked bitmap bytes into a true-colour image that can be stretched onto a painter.
 * AttachBitmap and LoadFile both empty the object first, have the bytes checked and split into a
 * local PackedDib, and hand that to Adopt only on success. Adopt derives the palette and the image
 * from the packed form, which is kept because storing writes from it and not from the image.
 */
#include "dib.h"

#include <QPainter>

#include "res_strings.h"

namespace nim::varnel {
namespace {

constexpr int kReadErrorText = 1318;
constexpr int kInvalidFileText = 1315;
constexpr int kWriteErrorText = 1321;

void Tell(UserPrompt& prompt, int id) {
  std::string text;
  LoadResString(&text, id);
  prompt.Show(text, "", PromptButtons::kOk, PromptIcon::kNone);
}

// Index `i` of a row of 1, 4 or 8 bits a pixel.
uint32_t IndexAt(const uint8_t* row, int bits, int x) {
  // The leftmost pixel sits in the highest bits of its byte: at 1 bit, x = 10 reads byte 1 shifted
  // down by 5; at 4 bits, x = 3 reads the low half of byte 1.
  switch (bits) {
    case 1: return (row[x / 8] >> (7 - x % 8)) & 1u;
    case 4: return (row[x / 2] >> (x % 2 ? 0 : 4)) & 0xfu;
    default: return row[x];
  }
}

}  // namespace

void CDib::Free() {
  dib_ = PackedDib();
  info_ = DibInfo();
  colourCount_ = 0;
  palette_.clear();
  image_ = QImage();
}

// Needs an object just emptied by Free, since the palette is appended to, and a bitmap that passed
// the reader's checks, since nothing is bounds-checked here.
void CDib::Adopt(PackedDib dib) {
  dib_ = std::move(dib);
  info_ = ParseDibInfo(dib_.header.data());
  colourCount_ = DibColourCount(info_);
  const uint8_t* table = dib_.header.data() + kDibInfoHeaderSize;
  for (uint32_t i = 0; i < colourCount_; ++i) {
    const uint8_t* e = table + 4 * i;
    palette_.push_back(qRgb(e[2], e[1], e[0]));
  }
  // Rows are stored bottom-up, each padded to whole 32-bit words; the
  // reader has checked that every row lies inside the bits.
  const int w = info_.width;
  const int h = info_.height;
  // At 24 bits and width 3 this gives (72 + 31) / 32 * 4 = 12 bytes: 9 of pixels and 3 of padding.
  const size_t stride = (static_cast<size_t>(info_.bitCount) * w + 31) / 32 * 4;
  image_ = QImage(w, h, QImage::Format_RGB32);
  // The packed form stays, so IsEmpty is false while there is no picture; Draw therefore tests the
  // image as well.
  if (image_.isNull()) return;
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = dib_.bits.data() + stride * (h - 1 - y);
    auto* out = reinterpret_cast<QRgb*>(image_.scanLine(y));
    for (int x = 0; x < w; ++x) {
      switch (info_.bitCount) {
        case 16: {
          const unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
          out[x] = qRgb(((v >> 10) & 31) << 3, ((v >> 5) & 31) << 3, (v & 31) << 3);
          break;
        }
        case 24: out[x] = qRgb(row[3 * x + 2], row[3 * x + 1], row[3 * x]); break;
        case 32: out[x] = qRgb(row[4 * x + 2], row[4 * x + 1], row[4 * x]); break;
        default: {
          const uint32_t index = IndexAt(row, info_.bitCount, x);
          // A header may state fewer colours than its depth can index; a pixel beyond the table is
          // drawn black.
          out[x] = index < static_cast<uint32_t>(palette_.size()) ? palette_[index] : qRgb(0, 0, 0);
        }
      }
    }
  }
}

bool CDib::AttachBitmap(const uint8_t* packed, size_t size) {
  Free();
  PackedDib dib;
  if (SplitPackedDib(packed, size, &dib) != DibReadResult::kOk) return false;
  Adopt(std::move(dib));
  return true;
}

DibReadResult CDib::LoadFile(const std::string& bytes) {
  Free();
  PackedDib dib;
  const DibReadResult result = ReadDibFile(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &dib);
  if (result == DibReadResult::kOk) Adopt(std::move(dib));
  return result;
}

bool CDib::Serialize(DibArchive& archive, UserPrompt& prompt) {
  if (archive.storing) {
    if (IsEmpty()) {
      Tell(prompt, kWriteErrorText);
      return false;
    }
    archive.bytes = WriteDibFile(dib_);
    return true;
  }
  switch (LoadFile(archive.bytes)) {
    case DibReadResult::kOk: return true;
    case DibReadResult::kShort: Tell(prompt, kReadErrorText); return false;
    case DibReadResult::kNotBitmap:
    case DibReadResult::kInvalid: Tell(prompt, kInvalidFileText); return false;
  }
  return false;
}

int CDib::RealizePalette(bool) const { return palette_.isEmpty() ? 0 : palette_.size(); }

bool CDib::Draw(QPainter& painter, int x, int y, int width, int height) const {
  if (IsEmpty() || image_.isNull()) return false;
  painter.drawImage(QRect(x, y, width, height), image_);
  return true;
}

}  // namespace nim::varnel
