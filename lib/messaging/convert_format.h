#pragma once
// The format conversion operations: on the server (the file streamed up
// and the result streamed back), locally with the library's codec, or on
// the server with a local fall-back.
#include "messaging/fennor.h"

extern "C" {

// Progress of a conversion: phase 1 after a block sent, 4 after a block
// received, 2 and 3 after output of the local decoder and encoder; total,
// last and the output block as each phase defines. A nonzero answer in
// phase 2 or 3 ends the local conversion early.
typedef int (*FenlibConvertCallback)(void* user_data, int phase, int total, int last, const void* data, int count);

// Modes: 1 on the server, 2 locally, 3 on the server or locally when the
// server does not convert the pair. 0, a server's return code, or -1 with
// the context's last error set.
int T_vomax_convert_format_streamed(ThreadData* context, int access_key, int mode, const char* source_file,
                                    int source_format, const char* target_file, int target_format, void* user_data,
                                    FenlibConvertCallback callback);
int vomax_convert_format_streamed(int access_key, int mode, const char* source_file, int source_format,
                                  const char* target_file, int target_format, void* user_data,
                                  FenlibConvertCallback callback);
int T_vomax_convert_format(ThreadData* context, int access_key, int mode, const char* source_file, int source_format,
                           const char* target_file, int target_format);
int vomax_convert_format(int access_key, int mode, const char* source_file, int source_format,
                         const char* target_file, int target_format);

}  // extern "C"
