#pragma once
// The headers of the messages in a mailbox: one at a time, or in blocks of
// up to 20 full headers or 500 summaries. Older servers (versions 1 and 2)
// know only the one-header call in an older layout: the block is walked
// from it, with the walk's end kept in the context, and the headers are
// lifted to the newest layout. Mailbox types 1 and 2 show every msg_id
// negated.
#include "messaging/fennor.h"

// Where a block starts.
enum { API_FIRST_MESSAGE = 0, API_NEXT_MESSAGE = 1 };
// What a block holds: full headers (20) or summaries (500).
enum { API_FULL_HEADER = 1, API_MAX_HEADER_SUMS = 2 };

extern "C" {
// mailbox_type 0 to 5; msg_order 0 or 1 (version 4 only). 0, or -1.
int T_vomax_get_message_header(ThreadData* context, int access_key, int mailbox_type, int message_id, int msg_order,
                               API_MESSAGE_HEADER* header);
int vomax_get_message_header(int access_key, int mailbox_type, int message_id, int msg_order,
                             API_MESSAGE_HEADER* header);
// block is an API_MESSAGE_HEADER_BLOCK_4 for API_FULL_HEADER, an
// API_MESSAGE_HEADER_BLOCK_SUMS_4 for API_MAX_HEADER_SUMS; its header_type
// byte receives header_type. 0, or -1. A walk that met the mailbox's end
// answers 0 with ERR_NO_MORE as the last error; the next API_NEXT_MESSAGE
// fails with ERR_NO_MORE without asking the server.
int T_vomax_get_message_header_block(ThreadData* context, int access_key, int mailbox_type, int operation,
                                     int msg_order, int header_type, void* block);
int vomax_get_message_header_block(int access_key, int mailbox_type, int operation, int msg_order, int header_type,
                                   void* block);
}
