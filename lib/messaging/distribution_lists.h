#pragma once
// Reading distribution lists: one list with its members, and the ids of a
// subscriber's lists, 25 at a time.
#include "messaging/fennor.h"

extern "C" {
int T_vomax_get_list(ThreadData* context, int access_key, int subscriber_id, const char* list_id,
                     API_DISTRIBUTION_LIST* list);
int vomax_get_list(int access_key, int subscriber_id, const char* list_id, API_DISTRIBUTION_LIST* list);
// list_ids: nbr_lists, overflow at offset 4, then 25 ids of 7 bytes from
// offset 5. A null start_list starts at the first list.
int T_vomax_get_list_ids(ThreadData* context, int access_key, int subscriber_id, const char* start_list,
                         API_LIST_RECD_4* list_ids);
int vomax_get_list_ids(int access_key, int subscriber_id, const char* start_list, API_LIST_RECD_4* list_ids);
}
