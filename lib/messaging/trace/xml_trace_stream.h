#pragma once
// The trace stream of the trace build: an XDR handle whose operations write
// XML leaves into a trace file instead of coding. The record routines run
// on it exactly as on the RPC client's streams; they tell it apart by its
// missing get-long operation, and render where a real stream would code.
#include <rpc/rpc.h>

#include <cstdint>
#include <cstdio>

#include "messaging/protocol/record_descriptors.h"

namespace nim::dravik {

// Put-long: one number element, the value's 32 bits in signed decimal.
bool_t xml_trace_putlong(XDR* xdrs, const long* value);
// Put-bytes: one binary element, "binary-data" with the length for more
// than 256 bytes.
bool_t xml_trace_putbytes(XDR* xdrs, const char* bytes, u_int length);

// No get-long (that marks the trace stream), put-long, no get-bytes,
// put-bytes, nothing else.
using XdrOperations = __rpc_xdr::xdr_ops;
extern const XdrOperations xml_trace_ops;

// The template each rendering copies: encode, xml_trace_ops, no trace file
// holder yet and depth 0. A copy gets its holder and depth from
// MakeTraceStream; a copy without a holder writes nothing.
extern const XDR xml_trace_stream;

// A copy of the template writing into *holder (which must stay the same
// file for the whole rendering) at the depth given.
void MakeTraceStream(XDR* xdrs, std::FILE** holder, int depth);

bool IsTraceStream(const XDR* xdrs);
int TraceDepth(const XDR* xdrs);

// The text leaf: shows the leading run of letters, digits and spaces of
// text, or "unprintable" when that run is empty or fills all size
// positions; may end text early in place.
void xml_trace_string(std::FILE* file, int size, char* text, XDR* xdrs);

// Renders value, a structure of the described type, as one element with
// one child per field at the stream's depth; the depth on return is the
// depth on entry and value is left as it was. Key material and passwords
// are masked.
bool_t RenderRecord(XDR* xdrs, const vomax::RecordDescriptor& record, const void* value);

// The longest text field of any record.
constexpr uint32_t kLongestText = 8192;

}  // namespace nim::dravik
