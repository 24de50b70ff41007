/*
 * Codes records to and from XDR by walking their field descriptors, so one routine serves every
 * record type. CodeRecord steps through the fields, CodeField picks the XDR form for each kind,
 * and nested records come back to CodeRecord. The xdr_ functions, EncodeRecord and DecodeRecord
 * are thin entries to that walk. CarriesBytes decides, for coding and clearing alike, which char
 * arrays are not text ending at a terminator.
 */
#include "messaging/protocol/record_coding.h"

#include <cstring>

#ifdef FENLIB_XML_TRACE
#include "messaging/trace/xml_trace_stream.h"
#endif

namespace nim::vomax {
namespace {

// The protocol's char is a signed byte whatever the compiler's char is, so
// 0xE9 travels as FF FF FF E9 (libtirpc's xdr_char would follow the
// compiler's signedness).
bool_t CodeChars(XDR* xdrs, char* chars, uint32_t count, bool text) {
  bool ended = false;
  for (uint32_t i = 0; i < count; ++i) {
    int wide = 0;
    if (xdrs->x_op == XDR_ENCODE) {
      // Each char takes four bytes on the wire. In text, whatever follows the first terminator
      // goes out as zeros, so leftover memory is not sent: 'a', 'b', 0, 'x' travels as 97, 98, 0,
      // 0.
      wide = ended ? 0 : static_cast<int8_t>(chars[i]);
      if (text && chars[i] == '\0') ended = true;
    }
    if (!xdr_int(xdrs, &wide)) return FALSE;
    if (xdrs->x_op == XDR_DECODE) chars[i] = static_cast<char>(static_cast<uint8_t>(wide));
  }
  return TRUE;
}

bool_t CodeField(XDR* xdrs, const FieldDescriptor& field, char* at) {
  switch (field.kind) {
    case FieldKind::Int:
    // Long is coded as an int too, so its elements must be int-sized in memory even where the
    // platform's long is wider.
    case FieldKind::Long:
      for (uint32_t i = 0; i < field.count; ++i) {
        if (!xdr_int(xdrs, reinterpret_cast<int*>(at) + i)) return FALSE;
      }
      return TRUE;
    case FieldKind::ULong:
      for (uint32_t i = 0; i < field.count; ++i) {
        if (!xdr_u_int(xdrs, reinterpret_cast<u_int*>(at) + i)) return FALSE;
      }
      return TRUE;
    case FieldKind::Short:
      for (uint32_t i = 0; i < field.count; ++i) {
        if (!xdr_short(xdrs, reinterpret_cast<short*>(at) + i)) return FALSE;
      }
      return TRUE;
    case FieldKind::UShort:
      for (uint32_t i = 0; i < field.count; ++i) {
        if (!xdr_u_short(xdrs, reinterpret_cast<u_short*>(at) + i)) return FALSE;
      }
      return TRUE;
    case FieldKind::Char:
      return CodeChars(xdrs, at, field.count, field.array && !CarriesBytes(field));
    case FieldKind::Opaque:
      // XDR pads opaque bytes to a multiple of four, so 5 bytes take 8 on the wire.
      return xdr_opaque(xdrs, at, field.count);
    case FieldKind::Nested:
      for (uint32_t i = 0; i < field.count; ++i) {
        if (!CodeRecord(xdrs, *field.nested, at + i * field.nested->memory_size)) return FALSE;
      }
      return TRUE;
  }
  return FALSE;
}

}  // namespace

// Decides by field name alone. A new char array of raw bytes needs its name here, or everything
// after its first zero byte would be sent as zeros.
bool CarriesBytes(const FieldDescriptor& field) {
  // A property's data holds its name, its packed attributes and value
  // bytes one after the other, each at its own index.
  return std::strcmp(field.name, "des_key") == 0 || std::strcmp(field.name, "passwd") == 0 ||
         std::strcmp(field.name, "data") == 0;
}

bool_t CodeRecord(XDR* xdrs, const RecordDescriptor& record, void* value) {
#ifdef FENLIB_XML_TRACE
  // The same routine renders the record on the trace stream.
  if (dravik::IsTraceStream(xdrs)) return dravik::RenderRecord(xdrs, record, value);
#endif
  // Records hold no pointers, so there is nothing to free.
  if (xdrs->x_op == XDR_FREE) return TRUE;
  char* base = static_cast<char*>(value);
  for (size_t i = 0; i < record.field_count; ++i) {
    if (!CodeField(xdrs, record.fields[i], base + record.fields[i].offset)) return FALSE;
  }
  return TRUE;
}

// Gives each record type an xdr_ function of its own, bound to the descriptor named after the
// type.
#define NIM_EACH_RECORD(T) \
  bool_t xdr_##T(XDR* xdrs, T* value) { return CodeRecord(xdrs, T##_descriptor, value); }
#include "messaging/protocol/each_record.h"

bool EncodeRecord(const RecordDescriptor& record, const void* value, std::vector<uint8_t>* wire) {
  // Sized exactly to the record, so the position test below also fails a record whose coded length
  // differs from WireSize.
  wire->assign(WireSize(record), 0);
  XDR xdrs;
  xdrmem_create(&xdrs, reinterpret_cast<char*>(wire->data()), static_cast<u_int>(wire->size()), XDR_ENCODE);
  // Encoding only reads the record.
  bool ok = CodeRecord(&xdrs, record, const_cast<void*>(value)) && xdr_getpos(&xdrs) == wire->size();
  xdr_destroy(&xdrs);
  return ok;
}

bool DecodeRecord(const RecordDescriptor& record, const uint8_t* data, size_t size, void* value) {
  XDR xdrs;
  xdrmem_create(&xdrs, reinterpret_cast<char*>(const_cast<uint8_t*>(data)), static_cast<u_int>(size), XDR_DECODE);
  // Bytes left over after the last field are not an error. Too few make this false, with the
  // earlier fields already written to value.
  bool ok = CodeRecord(&xdrs, record, value);
  xdr_destroy(&xdrs);
  return ok;
}

void ClearAfterTerminators(const RecordDescriptor& record, void* value) {
  char* base = static_cast<char*>(value);
  for (size_t i = 0; i < record.field_count; ++i) {
    const FieldDescriptor& field = record.fields[i];
    char* at = base + field.offset;
    if (field.kind == FieldKind::Char && field.array && !CarriesBytes(field)) {
      // An array without a terminator is left as it is. With 'a', 'b', 0, 'x', 'y' the terminator
      // is at index 2, so the last 5 - 2 = 3 bytes are set to 0.
      char* end = static_cast<char*>(std::memchr(at, '\0', field.count));
      if (end != nullptr) std::memset(end, 0, field.count - (end - at));
    } else if (field.kind == FieldKind::Nested) {
      for (uint32_t k = 0; k < field.count; ++k) ClearAfterTerminators(*field.nested, at + k * field.nested->memory_size);
    }
  }
}

}  // namespace nim::vomax
