#pragma once
// Delivery and removal of messages: the message a subscriber composed
// (its components put beforehand) sent to its recipients now or at a
// given time, a call-answer message left in a mailbox from up to four
// local files without a login of the caller's, and the removal of a
// message.
#include <string>

#include "messaging/fennor.h"

extern "C" {
// delivery_time may be null (deliver now): seconds and minutes 0 to 59,
// hour 0 to 23, day 1 to 31, month 0 to 11, year 0 to 2015. priority 0 or
// 1, privacy 1 or 2, file_cabinet 0 or 1; on version-4 servers
// primary_media 1 to 4 and partial_delivery 0 or 1. msg_ids receives the
// new message's id and its file-cabinet copy's, both negated. 0 or -1. On
// older servers the key's delivery draft (reply, operation, annotation) is
// sent and used up.
int T_vomax_deliver_message(ThreadData* context, int access_key, const API_TM* delivery_time, int priority,
                            int privacy, int file_cabinet, int primary_media, int partial_delivery, int* msg_ids);
int vomax_deliver_message(int access_key, const API_TM* delivery_time, int priority, int privacy, int file_cabinet,
                          int primary_media, int partial_delivery, int* msg_ids);
// A negative msg_id names the file-cabinet copy. The server's return code,
// or -1.
int T_vomax_delete_message(ThreadData* context, int access_key, int msg_id);
int vomax_delete_message(int access_key, int msg_id);
// Leaves a message in the mailbox delivery_ext (1 to 10 digits) from the
// given files (null or empty: none), each name at most 256 characters:
// voice in format 1, 2, 3, 4, 5, 10, 12, 14, 15 or 17, fax in format 9
// with fax_pages 0 or more, text in format and type 6, 7 or 8, binary
// under binary_name. reply_ext: absent or up to 29 digits; annotation up
// to 63 characters; privacy 1 or 2, priority 0 or 1, primary_media 1 to 4.
// The server's return code, or -1; a delivery that fails after it began
// is aborted on the server.
int T_vomax_deliver_ca_message(ThreadData* context, const char* delivery_ext, const char* reply_ext,
                               const char* annotation, int privacy, int priority, int primary_media,
                               const char* voice_file, int voice_format, const char* fax_file, int fax_format,
                               int fax_pages, const char* text_file, int text_format, int text_type,
                               const char* binary_file, const char* binary_name);
int vomax_deliver_ca_message(const char* delivery_ext, const char* reply_ext, const char* annotation, int privacy,
                             int priority, int primary_media, const char* voice_file, int voice_format,
                             const char* fax_file, int fax_format, int fax_pages, const char* text_file,
                             int text_format, int text_type, const char* binary_file, const char* binary_name);
}

namespace nim::fennor {

// The outside program that turns a mu-law voice file (formats 4 and 5) on
// its standard input into the voice stream on its standard output, for
// servers below version 4: "cnv_mulaw", looked up on PATH, unless set.
void SetMulawConverter(const std::string& program);
std::string CurrentMulawConverter();

}  // namespace nim::fennor
