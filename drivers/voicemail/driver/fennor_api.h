#pragma once
// The messaging API client library, bound by name when first needed: the
// plug-in loads "libfennor.so" (from the driver folders, else by the
// loader's rules) and takes the functions it calls from it.

#include <string>

#include "messaging/event_notification.h"
#include "messaging/fennor.h"

namespace nim::voicemail {

struct FennorApi {
  ThreadData* (*mallocThreadData)();
  void (*freeThreadData)(ThreadData*);
  int (*T_vomax_connect)(ThreadData*, const char*, API_VERSION*);
  int (*T_vomax_disconnect)(ThreadData*);
  int (*T_vomax_admin_login)(ThreadData*, const char*, const char*, const char*);
  int (*T_vomax_logout)(ThreadData*, int);
  int (*T_vomax_put_event_tag)(ThreadData*, int, const char*);
  int (*T_vomax_get_last_error)(ThreadData*, int*);
  int (*T_vomax_server_login)(ThreadData*, const char*, const char*, const char*, const char*, int);
  int (*T_vomax_get_subscriber_id_by_number)(ThreadData*, int, const char*);
  int (*T_vomax_get_subscriber_id_by_name)(ThreadData*, int, const char*, API_SUBSCRIBER_MATCHES*);
  int (*T_vomax_get_admin_data)(ThreadData*, int, unsigned char, int, void*);
  int (*T_vomax_put_admin_data)(ThreadData*, int, unsigned char, const void*, int16_t*);
  int (*T_vomax_add_subscriber)(ThreadData*, int, const char*, const char*, const char*, const char*, int, int);
  int (*T_vomax_delete_subscriber)(ThreadData*, int, int);
  int (*T_vomax_get_local_subscriber_list)(ThreadData*, int, const char*, API_MAILBOX_LIST*);
  int (*T_vomax_register_event_notification)(ThreadData*, int, const FenlibEventMailboxList*, int, short*);
  int (*T_vomax_check_event)(ThreadData*, FenlibEventRecord*);
  // What the thread's last failure ran into beyond its error number; null
  // for a library without it.
  int (*vomax_get_error_detail)(char*, int);
};

// The bound library, or null with *error saying why it could not be bound.
// The library stays loaded for the life of the process.
const FennorApi* BindFennor(std::string* error);

}  // namespace nim::voicemail
