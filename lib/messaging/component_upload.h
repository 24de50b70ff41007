#pragma once
// Uploads of the message being composed, one component (voice, fax, text
// or binary) from a local file, and of prompts. The file goes in blocks of
// 8,192 bytes; a file not in the format the server stores is converted by
// the server (after asking it), by this library while sending, or by this
// library into a temporary file first (older servers, and a server on this
// host, which is instead named the file to read).
#include "messaging/fennor.h"
#include "messaging/message_components.h"

extern "C" {
// convert_location 0 none, 1 the server, 2 this library, 3 the server with
// this library as fall-back. loc_file: at most 256 characters; null or
// empty sends an empty component. component 1 voice (formats 1, 2, 3, 4,
// 5, 10, 12, 14, 15, 17; only 1 without conversion; 10, a WAVE-wrapped
// voice stream, always goes unconverted), 2 fax (format 9, nbr_fax_pages
// 0 or more), 3 text (formats 6, 7, 8; text_type the format stored), 4
// binary (no conversion; binary_filename up to 32 characters). The
// progress callback (may be null) sees code 1 with the bytes sent so far
// after every accepted block, and a final call; a nonzero answer stops the
// upload after that block. The last answer's return code, or -1.
int T_vomax_put_message_component_streamed(ThreadData* context, int access_key, int convert_location,
                                           const char* loc_file, int user_data, FenlibStreamProgress callback,
                                           int component, int comp_format, int nbr_fax_pages,
                                           const char* binary_filename, int text_type);
int vomax_put_message_component_streamed(int access_key, int convert_location, const char* loc_file, int user_data,
                                         FenlibStreamProgress callback, int component, int comp_format,
                                         int nbr_fax_pages, const char* binary_filename, int text_type);
int T_vomax_put_message_component(ThreadData* context, int access_key, int convert_location, const char* loc_file,
                                  int component, int comp_format, int nbr_fax_pages, const char* binary_filename,
                                  int text_type);
int vomax_put_message_component(int access_key, int convert_location, const char* loc_file, int component,
                                int comp_format, int nbr_fax_pages, const char* binary_filename, int text_type);
// prompt_format 1, 2, 3, 4, 5, 10, 12, 14 or 15, the file at most 61,440
// bytes (1, 10), 240,000 (4, 5, 15), 330,000 (2), 480,000 (14) or 660,000
// (3, 12). The last answer's return code, or -1.
int T_vomax_put_prompt(ThreadData* context, int access_key, int convert_location, const char* loc_file,
                       int prompt_format);
int vomax_put_prompt(int access_key, int convert_location, const char* loc_file, int prompt_format);
}

namespace nim::fennor {

// The call time-out of the last block when the server converts the upload
// (it answers once it has converted the whole file); tests shorten it. The
// time-out of the other calls is connect's.
struct UploadTimings {
  long converted_last_block_ms = 90000;
};
void SetUploadTimings(const UploadTimings& timings);
UploadTimings CurrentUploadTimings();

// The file_size sent while this library converts a file of `size` bytes
// in `source_format` into the voice stream: the server's estimate of the
// converted size. False for a format not converted while sending.
bool EstimatedStreamSize(int source_format, long long size, long long* estimate);

}  // namespace nim::fennor
