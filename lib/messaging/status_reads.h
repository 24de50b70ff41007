#pragma once
// Reading state from the server: the mailbox of a login, the table of API
// sessions, the counters of API calls, a subscriber's outcalling settings,
// the session's voice port and a subscriber's e-mail address (which the
// same operation can also replace). All give 0 or -1 and lift the answers
// of older servers to the newest layouts.
#include "messaging/fennor.h"

extern "C" {
int T_vomax_get_mailbox_status(ThreadData* context, int access_key, API_MAILBOX_STATUS* status);
int vomax_get_mailbox_status(int access_key, API_MAILBOX_STATUS* status);
int T_vomax_get_session_data(ThreadData* context, int access_key, API_SESSIONS* sessions);
int vomax_get_session_data(int access_key, API_SESSIONS* sessions);
int T_vomax_get_usage_data(ThreadData* context, int access_key, API_USAGE_DATA* usage);
int vomax_get_usage_data(int access_key, API_USAGE_DATA* usage);
int T_vomax_get_outcall_data(ThreadData* context, int access_key, API_OUTCALL_DATA* outcall);
int vomax_get_outcall_data(int access_key, API_OUTCALL_DATA* outcall);
int T_vomax_get_voice_port_status(ThreadData* context, int access_key, API_PORT_STATUS* status);
int vomax_get_voice_port_status(int access_key, API_PORT_STATUS* status);
// update 1 stores email_address (at most 64 characters) for the subscriber
// s_id, 0 only reads it; on success the server's address is copied into
// email_address, which must hold 65 bytes.
int T_vomax_get_update_email_address(ThreadData* context, int access_key, int s_id, unsigned char update,
                                     char* email_address);
int vomax_get_update_email_address(int access_key, int s_id, unsigned char update, char* email_address);
}

namespace nim::fennor {

// Older answers in the newest layouts, the defaults of missing fields set.
void LiftMailboxStatus(const API_MAILBOX_STATUS_1& from, API_MAILBOX_STATUS* to);
void LiftMailboxStatus(const API_MAILBOX_STATUS_4_0& from, API_MAILBOX_STATUS* to);

}  // namespace nim::fennor
