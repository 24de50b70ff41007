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
// What the calling thread's last operation ran into where its error number
// alone does not say it (for example "no free local port in 7000-7199"),
// copied into `detail` (`size` bytes, always terminated, cut short when
// longer); empty when nothing was noted. Answers the length of the whole
// text, or -1 when `detail` is null or `size` is not positive. The
// context's last error is left as it is.
int vomax_get_error_detail(char* detail, int size);
}

namespace nim::fennor {

// Ends a session the server opened but this process cannot keep (its key
// found no place in the access-key table), without logging or touching the
// context's last error.
void EndOrphanSession(ThreadData* context, int32_t access_key);

}  // namespace nim::fennor
