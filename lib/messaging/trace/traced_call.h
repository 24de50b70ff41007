#pragma once
// The trace target of the trace build and the frame of one traced RPC
// call: the call number, the request element before the call, the failure
// line on standard error, the response element after it.
#include <rpc/rpc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "messaging/protocol/vomax_clnt.h"

namespace nim::dravik {

using TraceLockOperation = int (*)(long*);

// Sets the whole trace target: the file (null: no trace), the lock object
// (null: no locking) and its lock and unlock operations. It waits for an
// element being written under the old target's lock, so that a caller may
// close the stream it replaced as soon as this returns.
void xml_trace_set(std::FILE* file, long* lock, TraceLockOperation lock_operation,
                   TraceLockOperation unlock_operation);

// The trace's own lock variable, the object vomax_xml_trace installs.
extern long xml_trace_lock;

// The process-wide call counter: every stub call, traced or not, takes the
// next number. Atomic, so calls on several threads never share a number.
extern std::atomic<int32_t> xml_trace_counter;

// The stub frame of the trace build (every stub goes through it).
void* TracedCall(const vomax::StubEntry& entry, void* request, void* result, CLIENT* client);

// The four element lines around a record; request or response is rendered
// inside at depth 1 (a failed response has nothing inside: pass null).
void WriteRequestElement(std::FILE* file, const vomax::StubEntry& entry, int32_t unique, const void* client,
                         std::time_t when, void* request);
void WriteResponseElement(std::FILE* file, const vomax::StubEntry& entry, int32_t unique, int status,
                          const void* client, std::time_t when, void* response);

// The library's unload for the stream it opened at load: the target is
// cleared under the trace lock first, so that no later call writes into
// the closed stream, then the closing line is written and the stream closed.
void CloseLoadTimeTrace(std::FILE* file);

// Test seam: the clock the elements' times are taken from (null: time()).
void SetTraceClock(std::time_t (*clock)());

}  // namespace nim::dravik
