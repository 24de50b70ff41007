/*
 * Prints protocol records as XML by walking their field descriptors. RenderRecord opens an element
 * for the record and one for each field, and RenderContent chooses the leaf by the field's kind,
 * coming back to RenderRecord for nested records. Numbers and ordinary opaque bytes go through the
 * library's xdr routines, which reach xml_trace_putlong and xml_trace_putbytes by the operation
 * table; text and masked bytes are printed directly. The stream carries the shared state:
 * x_private points to the holder of the file, and x_handy is the depth that leaves read for their
 * indentation.
 */
#include "messaging/trace/xml_trace_stream.h"

#include <cstring>
#include <initializer_list>

namespace nim::dravik {
namespace {

std::FILE* TraceFile(const XDR* xdrs) {
  // A stream without a holder and a holder without a file both give null, which callers take as
  // "write nothing".
  auto* holder = static_cast<std::FILE**>(xdrs->x_private);
  return holder == nullptr ? nullptr : *holder;
}

void SetDepth(XDR* xdrs, int depth) { xdrs->x_handy = static_cast<u_int>(depth); }

// depth × 4 spaces; a single space at depth 0, as "%*c" gives.
void Indent(std::FILE* file, int depth) { std::fprintf(file, "%*c", depth * 4, ' '); }

void OpenLine(std::FILE* file, int depth, const char* name) {
  Indent(file, depth);
  std::fprintf(file, "<%s>\n", name);
}

void CloseLine(std::FILE* file, int depth, const char* name) {
  Indent(file, depth);
  std::fprintf(file, "</%s>\n", name);
}

// Fixed ranges instead of isalnum, so the locale has no say. Quotes, "<" and "&" fall outside, so
// text shown in an attribute needs no escaping.
bool IsPrintable(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ';
}

// A binary element of the bytes, or of as many "**" when the bytes are
// secret.
void BinaryLeaf(std::FILE* file, int depth, const char* bytes, u_int length, bool masked) {
  Indent(file, depth);
  // Above 256 bytes only the length is printed, masked or not.
  if (length > 256) {
    std::fprintf(file, "<binary-data len=\"%d\"/>\n", static_cast<int>(length));
    return;
  }
  std::fputs("<binary value=\"", file);
  for (u_int i = 0; i < length; ++i) {
    if (i > 0) std::fputc(' ', file);
    if (masked) {
      std::fputs("**", file);
    } else {
      // Without the step through uint8_t a negative char would be sign-extended, and the byte FF
      // would print as FFFFFFFF.
      std::fprintf(file, "%2.2X", static_cast<unsigned>(static_cast<uint8_t>(bytes[i])));
    }
  }
  std::fputs("\"/>\n", file);
}

// The call key, the protected passwords and the security block of the
// requests: opaque bytes that a trace must not show.
bool IsSecretBytes(const vomax::FieldDescriptor& field) {
  // Masking goes by exact field name, so a new secret field shows its bytes until its name is
  // listed here.
  for (const char* name : {"des_key", "passwd", "new_passwd", "ext_security"}) {
    if (std::strcmp(field.name, name) == 0) return true;
  }
  return false;
}

// The key and the encrypted password of the administration and
// trusted-server records: side by side they give the password back.
bool IsSecretText(const vomax::FieldDescriptor& field) {
  return std::strcmp(field.name, "des_key") == 0 || std::strcmp(field.name, "passwd") == 0;
}

void RenderText(XDR* xdrs, std::FILE* file, const vomax::FieldDescriptor& field, const char* at) {
  // A fixed word, so not even the length of the text is shown.
  if (IsSecretText(field)) {
    Indent(file, TraceDepth(xdrs));
    std::fputs("<string value=\"masked\"/>\n", file);
    return;
  }
  // A copy, because xml_trace_string may cut the text in place and the caller's record must stay
  // unchanged.
  char buffer[kLongestText];
  const uint32_t size = field.count <= kLongestText ? field.count : kLongestText;
  std::strncpy(buffer, at, size);
  // A full field has no terminator: 8 characters "ABCDEFGH" become "ABCDEFG", which leaves a run
  // shorter than the size and so is shown. The field's count must be at least 1.
  buffer[size - 1] = '\0';
  xml_trace_string(file, static_cast<int>(size), buffer, xdrs);
}

void RenderContent(XDR* xdrs, std::FILE* file, const vomax::FieldDescriptor& field, const char* at) {
  using vomax::FieldKind;
  switch (field.kind) {
    case FieldKind::Int:
    case FieldKind::Long:
      // Int and Long share this branch, so the record must hold both as 32-bit values. Array
      // elements become one number line each.
      for (uint32_t i = 0; i < field.count; ++i) xdr_int(xdrs, const_cast<int*>(reinterpret_cast<const int*>(at) + i));
      return;
    case FieldKind::ULong:
      for (uint32_t i = 0; i < field.count; ++i) {
        xdr_u_int(xdrs, const_cast<u_int*>(reinterpret_cast<const u_int*>(at) + i));
      }
      return;
    case FieldKind::Short:
      for (uint32_t i = 0; i < field.count; ++i) {
        xdr_short(xdrs, const_cast<short*>(reinterpret_cast<const short*>(at) + i));
      }
      return;
    case FieldKind::UShort:
      for (uint32_t i = 0; i < field.count; ++i) {
        xdr_u_short(xdrs, const_cast<u_short*>(reinterpret_cast<const u_short*>(at) + i));
      }
      return;
    case FieldKind::Char:
      if (field.array) {
        RenderText(xdrs, file, field, at);
      } else {
        // The protocol's char is signed whatever the compiler's char is.
        int wide = static_cast<int8_t>(*at);
        xdr_int(xdrs, &wide);
      }
      return;
    case FieldKind::Opaque:
      if (IsSecretBytes(field)) {
        // Masked bytes bypass xdr_opaque, so its padding to a multiple of 4 is repeated here: a
        // count of 6 gives six "**" and then a leaf "00 00", a count of 8 gives no second leaf.
        static const char kZeros[4] = {0, 0, 0, 0};
        BinaryLeaf(file, TraceDepth(xdrs), at, field.count, true);
        if (field.count % 4 != 0) BinaryLeaf(file, TraceDepth(xdrs), kZeros, 4 - field.count % 4, false);
      } else {
        xdr_opaque(xdrs, const_cast<char*>(at), field.count);
      }
      return;
    case FieldKind::Nested:
      for (uint32_t i = 0; i < field.count; ++i) RenderRecord(xdrs, *field.nested, at + i * field.nested->memory_size);
      return;
  }
}

}  // namespace

bool_t xml_trace_putlong(XDR* xdrs, const long* value) {
  std::FILE* file = TraceFile(xdrs);
  // Success even without a file, so that the xdr routine calling this does not report an error.
  if (file == nullptr) return TRUE;
  Indent(file, TraceDepth(xdrs));
  // The value is cut to 32 bits and read as signed, so an unsigned 4294967295 prints as -1.
  std::fprintf(file, "<number value=\"%ld\"/>\n", static_cast<long>(static_cast<int32_t>(*value)));
  return TRUE;
}

bool_t xml_trace_putbytes(XDR* xdrs, const char* bytes, u_int length) {
  std::FILE* file = TraceFile(xdrs);
  if (file != nullptr) BinaryLeaf(file, TraceDepth(xdrs), bytes, length, false);
  return TRUE;
}

const XdrOperations xml_trace_ops = {
    nullptr, xml_trace_putlong, nullptr, xml_trace_putbytes, nullptr, nullptr, nullptr, nullptr, nullptr,
};

const XDR xml_trace_stream = {XDR_ENCODE, &xml_trace_ops, nullptr, nullptr, nullptr, 0};

void MakeTraceStream(XDR* xdrs, std::FILE** holder, int depth) {
  *xdrs = xml_trace_stream;
  xdrs->x_private = holder;
  SetDepth(xdrs, depth);
}

bool IsTraceStream(const XDR* xdrs) { return xdrs->x_ops->x_getlong == nullptr; }

int TraceDepth(const XDR* xdrs) { return static_cast<int>(xdrs->x_handy); }

void xml_trace_string(std::FILE* file, int size, char* text, XDR* xdrs) {
  int run = 0;
  while (run < size && IsPrintable(text[run])) ++run;
  const char* shown = "unprintable";
  // The run ends at the first other character, the terminator included: "AB-1" is shown as "AB". A
  // run that fills all positions leaves no room for a terminator and is not shown.
  if (run > 0 && run < size) {
    text[run] = '\0';
    shown = text;
  }
  if (file == nullptr) return;
  Indent(file, TraceDepth(xdrs));
  std::fprintf(file, "<string value=\"%s\"/>\n", shown);
}

bool_t RenderRecord(XDR* xdrs, const vomax::RecordDescriptor& record, const void* value) {
  std::FILE* file = TraceFile(xdrs);
  if (file == nullptr) return TRUE;
  // Kept in a local, since the stream's depth changes with each field and inside nested records.
  const int depth = TraceDepth(xdrs);
  const char* base = static_cast<const char*>(value);
  OpenLine(file, depth, record.name);
  for (size_t i = 0; i < record.field_count; ++i) {
    const vomax::FieldDescriptor& field = record.fields[i];
    OpenLine(file, depth + 1, field.name);
    // Leaves stand one level below the field's own line; a nested record takes this as its
    // starting depth.
    SetDepth(xdrs, depth + 2);
    RenderContent(xdrs, file, field, base + field.offset);
    SetDepth(xdrs, depth + 1);
    CloseLine(file, depth + 1, field.name);
  }
  SetDepth(xdrs, depth);
  CloseLine(file, depth, record.name);
  return TRUE;
}

}  // namespace nim::dravik
