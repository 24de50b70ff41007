#pragma once
// The small writes on messages, lists and subscriber settings: a message's
// annotation, status and printing, removal from a list, the broadcast
// settings, the greeting map and the outcalling settings. Each returns the
// server's return code, or -1 (the broadcast its error number).
#include "messaging/fennor.h"

extern "C" {
// annotation: at most 63 characters. On servers below version 4 a msg_id of
// 0 keeps the annotation with the key for its next delivery and sends
// nothing.
int T_vomax_put_annotation(ThreadData* context, int access_key, int msg_id, const char* annotation);
int vomax_put_annotation(int access_key, int msg_id, const char* annotation);
// service '$' or '%', dial_through and msg_wait_notification 0 or 1,
// retention 0 to 365 days (0 goes as 2). Version-4 servers only.
int T_vomax_put_broadcast(ThreadData* context, int access_key, int service, int dial_through,
                          int msg_wait_notification, int retention);
int vomax_put_broadcast(int access_key, int service, int dial_through, int msg_wait_notification, int retention);
// call_type 1 to 6; greeting_map: three greeting numbers, each 0 to 9.
int T_vomax_put_greeting_map(ThreadData* context, int access_key, int call_type, const short* greeting_map);
int vomax_put_greeting_map(int access_key, int call_type, const short* greeting_map);
// oc_state '0', '1' or '2'; oc_time 'a', 'p' or 'r'; oc_start and oc_stop
// seconds of the day; oc_dial (may be null) up to 60 digits, '*' or '#'.
int T_vomax_put_outcall_data(ThreadData* context, int access_key, int oc_state, int oc_time, int oc_start,
                             int oc_stop, const char* oc_dial);
int vomax_put_outcall_data(int access_key, int oc_state, int oc_time, int oc_start, int oc_stop,
                           const char* oc_dial);
// dest_number (may be null): up to 24 characters, digits after an optional
// leading '!'. Version-4 servers only.
int T_vomax_print_message(ThreadData* context, int access_key, int msg_id, const char* dest_number);
int vomax_print_message(int access_key, int msg_id, const char* dest_number);
// msg_id above 0, status 1 to 3.
int T_vomax_update_message_status(ThreadData* context, int access_key, int msg_id, int status);
int vomax_update_message_status(int access_key, int msg_id, int status);
int T_vomax_remove_from_list(ThreadData* context, int access_key, const char* list_id, int subscriber_id);
int vomax_remove_from_list(int access_key, const char* list_id, int subscriber_id);
}
