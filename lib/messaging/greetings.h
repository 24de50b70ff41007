#pragma once
// A subscriber's greeting map, and the installation of what the voice port
// recorded: a greeting under its number, a voiced name, a message
// component.
#include "messaging/fennor.h"

extern "C" {
// 0 with the map copied, or -1.
int T_vomax_get_greeting_map(ThreadData* context, int access_key, API_SUBSCRIBER_GREETING_MAP_4* greeting_map);
int vomax_get_greeting_map(int access_key, API_SUBSCRIBER_GREETING_MAP_4* greeting_map);
// greeting_nbr 1 to 9, annotation (may be null) below 64 characters. The
// server's return code whatever its error, or -1.
int T_vomax_install_greeting(ThreadData* context, int access_key, int greeting_nbr, const char* annotation);
int vomax_install_greeting(int access_key, int greeting_nbr, const char* annotation);
int T_vomax_install_name(ThreadData* context, int access_key, int subscriber_id);
int vomax_install_name(int access_key, int subscriber_id);
// component 1 voice, 2 fax, 3 text, 4 binary; operation 0 to 2. Servers of
// version 1 and 2 are sent nothing: the key's delivery draft keeps the
// message and the operation (0 kept as 3) for the next delivery, and the
// result is 0. Otherwise the return code when the server reports no
// error, else -1.
int T_vomax_install_message_component(ThreadData* context, int access_key, int msg_id, int component, int operation);
int vomax_install_message_component(int access_key, int msg_id, int component, int operation);
}
