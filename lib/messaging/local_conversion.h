#pragma once
// The library's own audio conversion: whole files between the compressed
// voice stream (format 1) and the sample formats, and single buffers for
// the streamed component operations. Every conversion holds the codec's
// lock for its length, so conversions on different threads never mix.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "messaging/convert_format.h"

namespace nim::fennor {

// Converts the source file into the target file: a copy for equal formats,
// the decoder from format 1 to 2, 3, 4, 5, 13, 14 or 15, the encoder from
// those to format 1. 0, ERR_NO_SUPPORT for any other pair (formats 10, 11,
// 12 and 17 included), ERR_CLIENT_SYSTEM when a file cannot be opened,
// created or written, a WAVE source is not the format named, or nothing was
// produced; ERR_INV_FILE when source and target are one file. The target
// is written beside its place and renamed there only when complete, so a
// failure leaves an existing target as it was. The callback (may be null)
// sees phases 2 and 3.
int convert_file_locally(const char* source, int source_format, const char* target, int target_format,
                         void* user_data, FenlibConvertCallback callback);

// The same over open files (the target must allow seeking back to its
// header); no copy between equal formats.
int convert_stream_locally(std::FILE* source, int source_format, std::FILE* target, int target_format,
                           void* user_data, FenlibConvertCallback callback);

// Copies the file in blocks of 32768 bytes and reports the callback once
// (phase 2 for format 1, else 3) with the target's size; ERR_CLIENT_SYSTEM
// when the copy fails, ERR_INV_FILE when both name one file. Written
// beside the target and renamed like a conversion.
int copy_voice_file(const char* source, int format, const char* target, void* user_data,
                    FenlibConvertCallback callback);

// Held for the whole of a conversion that runs through the process codec
// in several calls (a streamed transfer) and by each whole-file conversion,
// so that no conversion resets or feeds the codec in the middle of another.
// Taken before the codec's own lock, never while holding it.
std::recursive_mutex& ConversionSessionLock();

// Converts one buffer between format 1 and the formats 2, 3, 4, 5, 13, 14,
// 15 with the process codec, continuing the conversion the last
// reset_codec started; reports the bytes written and consumed. 0, or
// ERR_NO_SUPPORT for any other pair. Format 1 to format 1 does nothing.
int convert_buffer(const uint8_t* source, int source_format, size_t source_length, uint8_t* target,
                   int target_format, size_t target_capacity, size_t* written, size_t* consumed);

}  // namespace nim::fennor
