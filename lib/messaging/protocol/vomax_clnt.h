#pragma once
// The client stubs of the messaging RPC program: one function per
// procedure and record-layout generation, made from the stub table. A stub
// takes the filled request, the caller's result record and the context's
// client handle, and returns the result record, or null when the call
// failed (the failure is written to the API log). The two connect stubs
// always return the result record and give a transport failure as the
// negated status in its err_no.
#include <rpc/rpc.h>

#include <cstddef>

#include "messaging/protocol/record_coding.h"

namespace nim::vomax {

constexpr u_long kVomaxProgram = 101957;  // VOMAX_INTERACTIONS

#define NIM_STUB(procedure, op, generation, Request, Response) \
  Response* op##_##generation(Request* request, Response* result, CLIENT* client);
#include "messaging/protocol/stubs.def"
#undef NIM_STUB

struct StubEntry {
  u_long procedure;
  const char* name;  // the stub's name, with its generation
  const char* operation;  // without the generation: the name the log shows
  int generation;
  const RecordDescriptor* request;
  const RecordDescriptor* response;
  xdrproc_t encode_request;
  xdrproc_t decode_response;
  bool connect;  // returns the record with the negated status on failure
};

// Every stub, in the order of the procedures.
extern const StubEntry kStubTable[];
extern const size_t kStubCount;

// The call every stub makes: clears the first word of result, calls the
// entry's procedure on the handle's own version with 25 seconds unless the
// handle has a time-out of its own, and logs a failure.
void* CallStub(const StubEntry& entry, void* request, void* result, CLIENT* client);

// The two halves of a stub's call: the RPC call itself (clears the first
// word of result), and the stub's result for the call's status (null on
// failure; the connect stubs' record with the negated status instead).
clnt_stat CallProcedure(const StubEntry& entry, void* request, void* result, CLIENT* client);
void* StubResult(const StubEntry& entry, clnt_stat status, void* result);

// The call time-out used when the handle has none of its own.
constexpr long kStubTimeoutSeconds = 25;

}  // namespace nim::vomax
