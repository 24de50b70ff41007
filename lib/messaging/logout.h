#pragma once
// Logout of an access key and the reading of the last error.
#include "messaging/fennor.h"

extern "C" {
int T_vomax_logout(ThreadData* context, int access_key);
int vomax_logout(int access_key);
// Hands over the context's last error and clears it; 26 without a context.
// 0, or -1 when error_no is null (nothing is read or cleared then).
int T_vomax_get_last_error(ThreadData* context, int* error_no);
int vomax_get_last_error(int* error_no);
}

namespace nim::fennor {

// Ends a session the server opened but this process cannot keep (its key
// found no place in the access-key table), without logging or touching the
// context's last error.
void EndOrphanSession(ThreadData* context, int32_t access_key);

}  // namespace nim::fennor
