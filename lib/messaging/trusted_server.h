#pragma once
// The work of a trusted server: a program that logs in under a service
// identity, locks subscribers' mailboxes, reads the queue of messages
// waiting for cross-domain delivery, delivers or synchronises messages into
// the locked mailbox, updates the state of queued messages and logs events
// on the server. Every operation needs a server of protocol version 4.
#include "messaging/fennor.h"

extern "C" {

// The new access key, or -1. passwd and ext_security (at most 15
// characters each) travel protected; relogin 1 replaces the key of the
// earlier login in the table. The server learns this host's first address.
int T_vomax_server_login(ThreadData* context, const char* login_id, const char* service_name, const char* passwd,
                         const char* ext_security, int relogin);
int vomax_server_login(const char* login_id, const char* service_name, const char* passwd, const char* ext_security,
                       int relogin);
// mailbox: 3 to 10 digits; server_status 1 to 3.
int T_vomax_server_lock_mailbox(ThreadData* context, int access_key, const char* mailbox, int server_status);
int vomax_server_lock_mailbox(int access_key, const char* mailbox, int server_status);
int T_vomax_server_unlock_mailbox(ThreadData* context, int access_key, int server_status);
int vomax_server_unlock_mailbox(int access_key, int server_status);
// 0 with the next queued message in message, or -1.
int T_vomax_server_read_queue(ThreadData* context, int access_key, API_CDD_MESSAGE* message);
int vomax_server_read_queue(int access_key, API_CDD_MESSAGE* message);
// msg_id above 0; status 1 to 4.
int T_vomax_server_update_queue(ThreadData* context, int access_key, int msg_id, int status);
int vomax_server_update_queue(int access_key, int msg_id, int status);
// The server's return code as it came, even with an error. originator and
// msg_delv_time may be null (empty originator, all-zero time).
int T_vomax_server_sync_message(ThreadData* context, int access_key, int category,
                                const API_RECIPIENT_ADDR* originator, const API_TM* msg_delv_time, int priority,
                                int privacy, int primary_media, int partial_delivery);
int vomax_server_sync_message(int access_key, int category, const API_RECIPIENT_ADDR* originator,
                              const API_TM* msg_delv_time, int priority, int privacy, int primary_media,
                              int partial_delivery);
int T_vomax_server_deliver_message(ThreadData* context, int access_key, const API_RECIPIENT_ADDR* originator,
                                   int priority, int privacy, int primary_media, int partial_delivery);
int vomax_server_deliver_message(int access_key, const API_RECIPIENT_ADDR* originator, int priority, int privacy,
                                 int primary_media, int partial_delivery);
// event_str: at most 50 characters.
int T_vomax_server_log_error(ThreadData* context, int access_key, int event_id, int uniq_number,
                             const char* event_str);
int vomax_server_log_error(int access_key, int event_id, int uniq_number, const char* event_str);

}  // extern "C"
