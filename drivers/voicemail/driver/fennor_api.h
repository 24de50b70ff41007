#pragma once
// The messaging API client library, bound by name when first needed: the
// plug-in loads "libfennor.so" (from the driver folders, else by the
// loader's rules) and takes the functions it calls from it.

#include <string>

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
};

// The bound library, or null with *error saying why it could not be bound.
// The library stays loaded for the life of the process.
const FennorApi* BindFennor(std::string* error);

}  // namespace nim::voicemail
