/*
 * Copies a record from one layout to another by walking the source's fields and looking up each
 * name in the target. CopyByName handles a whole record and CopyField one matched pair; a nested
 * record goes back through CopyByName. Numbers pass through int64_t so that they can change width,
 * while texts and opaque data move as bytes.
 */
#include "messaging/record_generations.h"

#include <algorithm>
#include <cstring>

namespace nim::fennor {

namespace {

using vomax::FieldDescriptor;
using vomax::FieldKind;
using vomax::RecordDescriptor;

const FieldDescriptor* Named(const RecordDescriptor& record, const char* name) {
  for (size_t i = 0; i < record.field_count; ++i) {
    if (std::strcmp(record.fields[i].name, name) == 0) return &record.fields[i];
  }
  return nullptr;
}

// Bytes of one element in memory, used to step through arrays; both long kinds are held in 32
// bits. Nested and opaque fields never get here, since CopyField returns before its number loop.
size_t Width(FieldKind kind) {
  switch (kind) {
    case FieldKind::Int:
    case FieldKind::Long:
    case FieldKind::ULong: return 4;
    case FieldKind::Short:
    case FieldKind::UShort: return 2;
    default: return 1;
  }
}

// The kind decides the sign: the bytes FF FF give 65535 as UShort and -1 as Short. A single byte
// is read as signed whatever the compiler's char is, so 0xE9 gives -23.
int64_t ReadNumber(FieldKind kind, const char* at) {
  switch (kind) {
    case FieldKind::Int:
    case FieldKind::Long: { int32_t v; std::memcpy(&v, at, 4); return v; }
    case FieldKind::ULong: { uint32_t v; std::memcpy(&v, at, 4); return v; }
    case FieldKind::Short: { int16_t v; std::memcpy(&v, at, 2); return v; }
    case FieldKind::UShort: { uint16_t v; std::memcpy(&v, at, 2); return v; }
    default: return static_cast<int8_t>(*at);
  }
}

// Keeps only the low bits when the target is narrower: 70000 written to a UShort becomes 4464.
void WriteNumber(FieldKind kind, char* at, int64_t value) {
  switch (kind) {
    case FieldKind::Int:
    case FieldKind::Long:
    case FieldKind::ULong: { const auto v = static_cast<uint32_t>(value); std::memcpy(at, &v, 4); break; }
    case FieldKind::Short:
    case FieldKind::UShort: { const auto v = static_cast<uint16_t>(value); std::memcpy(at, &v, 2); break; }
    default: *at = static_cast<char>(value); break;
  }
}

void CopyField(const FieldDescriptor& from, const char* source, const FieldDescriptor& to, char* target) {
  // A nested record and a plain field of the same name have nothing to convert, so the target
  // keeps its value.
  if ((from.kind == FieldKind::Nested) != (to.kind == FieldKind::Nested)) return;
  if (from.kind == FieldKind::Nested) {
    const uint32_t count = std::min(from.count, to.count);
    for (uint32_t i = 0; i < count; ++i) {
      CopyByName(*from.nested, source + i * from.nested->memory_size, *to.nested,
                 target + i * to.nested->memory_size);
    }
    return;
  }
  if (from.kind == FieldKind::Char && to.kind == FieldKind::Char && from.array && to.array) {
    // A text: whole when the target is as wide, else cut and terminated.
    std::memset(target, 0, to.count);
    // A char[16] going into a char[11] gives at most 10 characters and a zero. With equal widths
    // all bytes are copied, so a source without a terminator gives a target without one.
    const size_t length = to.count >= from.count ? from.count : strnlen(source, to.count - 1);
    std::memcpy(target, source, length);
    return;
  }
  if (from.kind == FieldKind::Opaque || to.kind == FieldKind::Opaque) {
    if (from.kind != to.kind) return;
    std::memset(target, 0, to.count);
    std::memcpy(target, source, std::min(from.count, to.count));
    return;
  }
  // Elements beyond the shorter array keep what the target held, unlike texts and opaque data,
  // which are cleared first.
  const uint32_t count = std::min(from.count, to.count);
  for (uint32_t i = 0; i < count; ++i) {
    WriteNumber(to.kind, target + i * Width(to.kind), ReadNumber(from.kind, source + i * Width(from.kind)));
  }
}

}  // namespace

void CopyByName(const RecordDescriptor& from, const void* source, const RecordDescriptor& to, void* target) {
  // The same descriptor means the same layout, so the record moves as one block; memmove also
  // allows source and target to overlap.
  if (&from == &to) {
    std::memmove(target, source, to.memory_size);
    return;
  }
  const char* in = static_cast<const char*>(source);
  char* out = static_cast<char*>(target);
  for (size_t i = 0; i < from.field_count; ++i) {
    const FieldDescriptor& field = from.fields[i];
    if (const FieldDescriptor* same = Named(to, field.name)) CopyField(field, in + field.offset, *same, out + same->offset);
  }
}

}  // namespace nim::fennor
