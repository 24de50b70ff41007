#pragma once
// Copies one component of a stored message (voice, fax, text or binary)
// from the server into a file of the caller, in the format asked for,
// converted by the server, by this library, or by the server with this
// library as the fall-back. Newest servers send blocks (or, on the same
// host, write the file themselves); older servers send blocks of the
// native coding that are converted once the transfer is done.
#include "messaging/fennor.h"

// Progress of a transfer: code 0 after bytes converted here were written,
// 4 after bytes written as the server sent them; total counts the data
// bytes written so far (headers not counted); last is 1 on the final call,
// which carries no data. A nonzero answer before the final call ends the
// transfer with the file as it stands (a WAVE header completed).
typedef int (*FenlibStreamProgress)(int user_data, int code, int total, int last, const char* data, int length);
enum { API_STRMPRG_DECODED = 0, API_STRMPRG_TO_SERVER = 1, API_STRMPRG_FROM_SERVER = 4 };

extern "C" {
// convert_location 0 none, 1 the server, 2 this library, 3 the server
// with this library as fall-back. filename: at most 256 characters; on the
// local transfer an empty name lets the server choose one, which is copied
// back (the buffer must hold 257 bytes). Files are created with mode 0666
// under the process's file-creation mask. comp_properties may be null.
// 0, or -1; a failed transfer leaves no file.
int T_vomax_get_message_component_streamed(ThreadData* context, int access_key, int convert_location, char* filename,
                                           int user_data, FenlibStreamProgress progress, int msg_id, int component,
                                           int comp_format, API_COMPONENT_PROPERTIES* comp_properties);
int vomax_get_message_component_streamed(int access_key, int convert_location, char* filename, int user_data,
                                         FenlibStreamProgress progress, int msg_id, int component, int comp_format,
                                         API_COMPONENT_PROPERTIES* comp_properties);
int T_vomax_get_message_component(ThreadData* context, int access_key, int convert_location, char* filename,
                                  int msg_id, int component, int comp_format,
                                  API_COMPONENT_PROPERTIES* comp_properties);
int vomax_get_message_component(int access_key, int convert_location, char* filename, int msg_id, int component,
                                int comp_format, API_COMPONENT_PROPERTIES* comp_properties);
}
