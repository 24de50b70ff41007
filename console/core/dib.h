#pragma once
// CDib: a device-independent bitmap the console's windows draw into the
// rectangle of a placeholder, read from and written to bitmap files.

#include <QImage>
#include <QVector>
#include <cstdint>
#include <string>

#include "dib_file.h"
#include "ports.h"

class QPainter;

namespace nim::varnel {

// What Serialize reads from or writes to: a whole file's bytes.
struct DibArchive {
  bool storing = false;
  std::string bytes;
};

class CDib {
 public:
  CDib() = default;
  virtual ~CDib() = default;

  // Takes a copy of a packed bitmap (info header, colour table, rows);
  // false, leaving the object empty, when its sizes do not hold together.
  bool AttachBitmap(const uint8_t* packed, size_t size);
  // A whole bitmap file, as a resource holds it; no box is shown.
  DibReadResult LoadFile(const std::string& bytes);

  // Loading: the file in `archive.bytes`; storing: the file is written there.
  // Failures are shown with texts 1318, 1315 or 1321 and answer false.
  virtual bool Serialize(DibArchive& archive, UserPrompt& prompt);

  // The number of palette entries made ready (the colour count), 0 without
  // a palette. Qt draws in true colour, so nothing is selected anywhere.
  int RealizePalette(bool background = false) const;
  // Stretches the whole picture onto the rectangle; false when empty.
  bool Draw(QPainter& painter, int x, int y, int width, int height) const;

  bool IsEmpty() const { return dib_.header.empty(); }
  uint32_t colourCount() const { return colourCount_; }
  uint64_t imageSize() const { return dib_.bits.size(); }
  int width() const { return info_.width; }
  int height() const { return info_.height; }
  int bitCount() const { return info_.bitCount; }
  // The colour table as Qt colours, in table order; empty without colours.
  const QVector<QRgb>& palette() const { return palette_; }
  // The picture in true colour (a null image when empty).
  const QImage& image() const { return image_; }
  const PackedDib& packed() const { return dib_; }

 private:
  void Free();
  void Adopt(PackedDib dib);

  PackedDib dib_;
  DibInfo info_;
  uint32_t colourCount_ = 0;
  QVector<QRgb> palette_;
  QImage image_;
};

}  // namespace nim::varnel
