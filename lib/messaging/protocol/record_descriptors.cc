/*
 * Turns the one record definition into tables that can be walked at run time. Including
 * records.def yields a static field table per type and a descriptor that points to it;
 * each_record.h then gathers the descriptors' addresses, which FindRecord searches by name.
 * WireSize walks the same tables to get a record's encoded length without encoding anything.
 */
#include "messaging/protocol/record_descriptors.h"

#include <cstring>
#include <iterator>

namespace nim::vomax {
namespace {

constexpr FieldKind KindOf_int = FieldKind::Int;
constexpr FieldKind KindOf_long = FieldKind::Long;
constexpr FieldKind KindOf_u_long = FieldKind::ULong;
constexpr FieldKind KindOf_short = FieldKind::Short;
constexpr FieldKind KindOf_u_short = FieldKind::UShort;
constexpr FieldKind KindOf_char = FieldKind::Char;
constexpr FieldKind KindOf_opaque = FieldKind::Opaque;

}  // namespace

#define NIM_RECORD(T) static const FieldDescriptor T##_fields[] = {
#define NIM_FIELD(T, kind, name) {#name, KindOf_##kind, false, 1, offsetof(T, name), nullptr},
#define NIM_ARRAY(T, kind, name, count) {#name, KindOf_##kind, true, count, offsetof(T, name), nullptr},
#define NIM_NESTED(T, U, name) {#name, FieldKind::Nested, false, 1, offsetof(T, name), &U##_descriptor},
#define NIM_NESTED_ARRAY(T, U, name, count) {#name, FieldKind::Nested, true, count, offsetof(T, name), &U##_descriptor},
// Expands to nothing, so such a field has a place in the structure but no descriptor: it is
// neither counted by WireSize nor rendered.
#define NIM_MEMORY_ONLY(T, kind, name)
#define NIM_END(T) \
  };               \
  const RecordDescriptor T##_descriptor = {#T, sizeof(T), T##_fields, std::size(T##_fields)};
#include "messaging/protocol/records.def"
#undef NIM_RECORD
#undef NIM_FIELD
#undef NIM_ARRAY
#undef NIM_NESTED
#undef NIM_NESTED_ARRAY
#undef NIM_MEMORY_ONLY
#undef NIM_END

#define NIM_EACH_RECORD(T) &T##_descriptor,
const RecordDescriptor* const kAllRecords[] = {
#include "messaging/protocol/each_record.h"
};
const size_t kAllRecordCount = std::size(kAllRecords);

const RecordDescriptor* FindRecord(const char* name) {
  for (const RecordDescriptor* record : kAllRecords) {
    if (std::strcmp(record->name, name) == 0) return record;
  }
  return nullptr;
}

size_t WireSize(const RecordDescriptor& record) {
  size_t total = 0;
  for (size_t i = 0; i < record.field_count; ++i) {
    const FieldDescriptor& field = record.fields[i];
    switch (field.kind) {
      case FieldKind::Opaque:
        // Opaque bytes are packed and padded to a multiple of four: 8 stay 8, while 65 take 68.
        total += (field.count + 3) / 4 * 4;
        break;
      case FieldKind::Nested:
        total += WireSize(*field.nested) * field.count;
        break;
      default:
        // Each element fills a word of its own, even a char: an array of 11 chars takes 44 bytes.
        total += 4 * field.count;
        break;
    }
  }
  return total;
}

}  // namespace nim::vomax
