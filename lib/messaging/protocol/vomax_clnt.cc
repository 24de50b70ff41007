/*
 * Expands stubs.def into an index, a table of call descriptions and one typed function per entry,
 * so that adding a stub means adding one line there. Each function passes its table row to
 * CallStub, which makes the RPC call, logs a failure and lets StubResult turn the status into the
 * returned pointer. With FENLIB_XML_TRACE defined, CallStub hands the whole call to
 * dravik::TracedCall instead.
 */
#include "messaging/protocol/vomax_clnt.h"

#include <cstdint>
#include <cstring>
#include <iterator>

#include "messaging/api_log.h"
#include "process/signals.h"
#ifdef FENLIB_XML_TRACE
#include "messaging/trace/traced_call.h"
#endif

namespace nim::vomax {
namespace {

// The operation name carries no generation, so each api_connect row gets the flag, whatever its
// version.
bool IsConnectStub(const char* operation) { return std::strcmp(operation, "api_connect") == 0; }

// An entry's position in stubs.def. kStubTable expands the same list, so index and row stay in
// step only while both read that file unfiltered.
enum StubIndex : size_t {
#define NIM_STUB(procedure, op, generation, Request, Response) kIndex_##op##_##generation,
#include "messaging/protocol/stubs.def"
#undef NIM_STUB
};

}  // namespace

const StubEntry kStubTable[] = {
#define NIM_STUB(procedure, op, generation, Request, Response)                                      \
  {procedure,                                                                                      \
   #op "_" #generation,                                                                            \
   #op,                                                                                            \
   generation,                                                                                     \
   &Request##_descriptor,                                                                          \
   &Response##_descriptor,                                                                         \
   reinterpret_cast<xdrproc_t>(&xdr_##Request),                                                    \
   reinterpret_cast<xdrproc_t>(&xdr_##Response),                                                   \
   IsConnectStub(#op)},
#include "messaging/protocol/stubs.def"
#undef NIM_STUB
};
const size_t kStubCount = std::size(kStubTable);

clnt_stat CallProcedure(const StubEntry& entry, void* request, void* result, CLIENT* client) {
  // Clears err_no in a response that begins with it, so a call that fails leaves no stale value
  // there. The result must hold at least four bytes; the rest keeps what the caller put in it.
  std::memset(result, 0, 4);
  timeval timeout{kStubTimeoutSeconds, 0};
  // A call that writes to a connection the server has closed must fail
  // with its status, not end the calling program.
  process::BrokenPipeHold hold;
  return clnt_call(client, entry.procedure, entry.encode_request, static_cast<caddr_t>(request),
                   entry.decode_response, static_cast<caddr_t>(result), timeout);
}

// With RPC_TIMEDOUT, which is 5, a connect stub returns its record with err_no -5, while the other
// stubs return null.
void* StubResult(const StubEntry& entry, clnt_stat status, void* result) {
  if (status == RPC_SUCCESS) return result;
  if (!entry.connect) return nullptr;
  // Both connect responses begin with err_no; connect retries or falls back
  // to a lower version on the negated status.
  int32_t negated = -static_cast<int32_t>(status);
  std::memcpy(result, &negated, sizeof negated);
  return result;
}

void* CallStub(const StubEntry& entry, void* request, void* result, CLIENT* client) {
#ifdef FENLIB_XML_TRACE
  // The trace build reports a failure on standard error, not in the API log.
  return dravik::TracedCall(entry, request, result, client);
#else
  const clnt_stat status = CallProcedure(entry, request, result, client);
  if (status != RPC_SUCCESS) {
    rpc_err error{};
    // The error detail lives in the client handle, so it is fetched before another call on that
    // handle can replace it.
    clnt_geterr(client, &error);
    fennor::api_log_printf(__LINE__, __FILE__, "vomax_clnt:%s - rc=%d WSAerrno=0x%d WSAerrno=0x%x\n",
                           entry.operation, static_cast<int>(status), error.re_errno, error.re_errno);
  }
  return StubResult(entry, status, result);
#endif
}

#define NIM_STUB(procedure, op, generation, Request, Response)                          \
  Response* op##_##generation(Request* request, Response* result, CLIENT* client) {     \
    return static_cast<Response*>(CallStub(kStubTable[kIndex_##op##_##generation], request, result, client)); \
  }
#include "messaging/protocol/stubs.def"
#undef NIM_STUB

}  // namespace nim::vomax
