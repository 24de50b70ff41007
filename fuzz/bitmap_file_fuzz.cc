// Bitmap files: every size the file states is checked against its length
// before anything is allocated, and a file read whole writes back readable.
#include <cstdint>
#include <cstdlib>

#include "dib_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nim::varnel::PackedDib dib;
  if (nim::varnel::ReadDibFile(data, size, &dib) != nim::varnel::DibReadResult::kOk) return 0;
  if (dib.header.size() + dib.bits.size() > size) std::abort();
  const std::string again = nim::varnel::WriteDibFile(dib);
  nim::varnel::PackedDib reread;
  if (nim::varnel::ReadDibFile(reinterpret_cast<const uint8_t*>(again.data()), again.size(), &reread) !=
          nim::varnel::DibReadResult::kOk ||
      reread.header != dib.header || reread.bits != dib.bits)
    std::abort();
  return 0;
}
