#pragma once
// Finding subscribers: the paged list of local mailboxes, the id behind a
// number, name, touch-tone name or address, and directory entries.
#include <cstdint>

#include "messaging/fennor.h"

extern "C" {
// Up to 250 mailboxes after last_extension ("" from the first); 0 or -1.
int T_vomax_get_local_subscriber_list(ThreadData* context, int access_key, const char* last_extension,
                                      API_MAILBOX_LIST* list);
int vomax_get_local_subscriber_list(int access_key, const char* last_extension, API_MAILBOX_LIST* list);
// The subscriber id; -1 with the last error 0 when no subscriber has it.
int T_vomax_get_subscriber_id_by_number(ThreadData* context, int access_key, const char* number);
int vomax_get_subscriber_id_by_number(int access_key, const char* number);
int T_vomax_get_subscriber_id_by_name(ThreadData* context, int access_key, const char* sub_name,
                                      API_SUBSCRIBER_MATCHES* matches);
int vomax_get_subscriber_id_by_name(int access_key, const char* sub_name, API_SUBSCRIBER_MATCHES* matches);
int T_vomax_get_subscriber_id_by_ttname(ThreadData* context, int access_key, const char* tt_name,
                                        API_SUBSCRIBER_MATCHES* matches);
int vomax_get_subscriber_id_by_ttname(int access_key, const char* tt_name, API_SUBSCRIBER_MATCHES* matches);
int T_vomax_get_subscriber_id_by_address(ThreadData* context, int access_key, const API_RECIPIENT_ADDR* address,
                                         API_SUBSCRIBER_MATCHES* matches);
int vomax_get_subscriber_id_by_address(int access_key, const API_RECIPIENT_ADDR* address,
                                       API_SUBSCRIBER_MATCHES* matches);
int T_vomax_get_subscriber_directory_entry(ThreadData* context, int access_key, int subscriber_id,
                                           API_SUBSCRIBER_ENTRY* entry);
int vomax_get_subscriber_directory_entry(int access_key, int subscriber_id, API_SUBSCRIBER_ENTRY* entry);
int T_vomax_get_subscriber_directory_block(ThreadData* context, int access_key, int nbr_in_list,
                                           const int32_t* subscriber_ids, API_SUBSCRIBER_BLOCK* block);
int vomax_get_subscriber_directory_block(int access_key, int nbr_in_list, const int32_t* subscriber_ids,
                                         API_SUBSCRIBER_BLOCK* block);
}
