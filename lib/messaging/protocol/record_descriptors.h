#pragma once
// What the coder, the stubs and the text rendering know of each record: its
// fields in wire order with their kinds, counts and places in the C
// structure. One descriptor per type, made from the one record definition.
#include <cstddef>
#include <cstdint>

#include "messaging/protocol/records.h"

namespace nim::vomax {

enum class FieldKind : uint8_t { Int, Long, ULong, Short, UShort, Char, Opaque, Nested };

struct RecordDescriptor;

struct FieldDescriptor {
  const char* name;
  FieldKind kind;
  bool array;      // declared with a count (a char array is a text)
  uint32_t count;  // 1 for a single value
  size_t offset;   // within the C structure
  const RecordDescriptor* nested;  // for FieldKind::Nested
};

struct RecordDescriptor {
  const char* name;
  size_t memory_size;  // sizeof the C structure
  const FieldDescriptor* fields;
  size_t field_count;
};

#define NIM_EACH_RECORD(T) extern const RecordDescriptor T##_descriptor;
#include "messaging/protocol/each_record.h"

// Every type, nested types first, in the order of the definition.
extern const RecordDescriptor* const kAllRecords[];
extern const size_t kAllRecordCount;

// The descriptor of the type with this name, or null.
const RecordDescriptor* FindRecord(const char* name);

// Bytes the record takes on the wire (every record has one fixed size).
size_t WireSize(const RecordDescriptor& record);

}  // namespace nim::vomax
