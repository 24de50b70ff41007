#pragma once
// Changing a subscriber, the subscriber's own login and the reservation of
// recording space.
#include "messaging/fennor.h"

extern "C" {
// password: up to 15 digits, or "e". The server's return code, or -1.
int T_vomax_update_subscriber(ThreadData* context, int access_key, int subscriber_id, const char* number,
                              const char* msg_extension, const char* username, const char* password, int community,
                              int class_of_service);
int vomax_update_subscriber(int access_key, int subscriber_id, const char* number, const char* msg_extension,
                            const char* username, const char* password, int community, int class_of_service);
// The new access key, or -1; password_status (when given) receives the
// server's word on the password. relogin 1 replaces the subscriber's
// earlier session.
int T_vomax_subscriber_login(ThreadData* context, const char* extension, const char* password,
                             const char* new_password, int relogin, char* password_status);
int vomax_subscriber_login(const char* extension, const char* password, const char* new_password, int relogin,
                           char* password_status);
// 0 with the space the server reserved in space, or -1.
int T_vomax_reserve_space(ThreadData* context, int access_key, int* space);
int vomax_reserve_space(int access_key, int* space);
}
