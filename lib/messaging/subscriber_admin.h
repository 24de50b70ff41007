#pragma once
// Administrator login and the administration of subscribers and lists.
#include "messaging/fennor.h"

extern "C" {
// The new access key, or -1.
int T_vomax_admin_login(ThreadData* context, const char* login_id, const char* password, const char* ext_security);
int vomax_admin_login(const char* login_id, const char* password, const char* ext_security);
// The new subscriber id, or -1.
int T_vomax_add_subscriber(ThreadData* context, int access_key, const char* extension, const char* msg_extension,
                           const char* username, const char* password, int community, int class_of_service);
int vomax_add_subscriber(int access_key, const char* extension, const char* msg_extension, const char* username,
                         const char* password, int community, int class_of_service);
// Exactly one of number and address; the new subscriber id, or -1.
int T_vomax_add_remote_subscriber(ThreadData* context, int access_key, const char* number, const char* username,
                                  const char* address, const char* machine_route);
int vomax_add_remote_subscriber(int access_key, const char* number, const char* username, const char* address,
                                const char* machine_route);
int T_vomax_delete_subscriber(ThreadData* context, int access_key, int subscriber_id);
int vomax_delete_subscriber(int access_key, int subscriber_id);
int T_vomax_change_password(ThreadData* context, int access_key, const char* new_password);
int vomax_change_password(int access_key, const char* new_password);
int T_vomax_create_list(ThreadData* context, int access_key, const char* list_id, int privacy, const char* annotation);
int vomax_create_list(int access_key, const char* list_id, int privacy, const char* annotation);
// address by type: 1 a 32-bit subscriber id, 2 an API_LIST_ELEMENT_DATA,
// 3 a delivery number text, 4 an API_AMIS_TWO_STEP_DATA (list "TMPLST"
// only), 5 an API_RECIPIENT_ADDR (version-4 servers only).
int T_vomax_add_to_list(ThreadData* context, int access_key, const char* list_id, int address_type,
                        const void* address);
int vomax_add_to_list(int access_key, const char* list_id, int address_type, const void* address);
int T_vomax_delete_list(ThreadData* context, int access_key, const char* list_id);
int vomax_delete_list(int access_key, const char* list_id);
}
