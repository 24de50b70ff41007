/*
 * Renders a record as one line of text by walking its descriptor. RenderRecord starts with the
 * type name, and RenderFields appends the fields in descriptor order, calling itself for nested
 * records with a longer name prefix. Opaque fields, char arrays and numbers each have their own
 * helper, all of them appending to the same output string.
 */
#include "messaging/protocol/record_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace nim::vomax {
namespace {

void AppendHexByte(std::string* out, uint8_t byte) {
  static const char kDigits[] = "0123456789ABCDEF";
  out->push_back(kDigits[byte >> 4]);
  out->push_back(kDigits[byte & 15]);
}

void AppendText(std::string* out, const char* chars, uint32_t count) {
  out->push_back('"');
  // The count bounds the loop, so a text that fills its array without a terminator is not read
  // past its end.
  for (uint32_t i = 0; i < count && chars[i] != '\0'; ++i) {
    uint8_t byte = static_cast<uint8_t>(chars[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out->push_back(static_cast<char>(byte));
    } else {
      out->append("\\x");
      AppendHexByte(out, byte);
    }
  }
  out->push_back('"');
}

// The index-th element of an array of T, read from wherever it lies.
template <typename T>
long long Element(const char* at, uint32_t index) {
  T v;
  // Copying the bytes avoids an access through a misaligned or wrongly typed pointer, as at is
  // only a char address.
  std::memcpy(&v, at + sizeof(T) * index, sizeof(T));
  return v;
}

void AppendNumber(std::string* out, const FieldDescriptor& field, const char* at, uint32_t index) {
  long long value = 0;
  switch (field.kind) {
    case FieldKind::Int:
    case FieldKind::Long:
      value = Element<int32_t>(at, index);
      break;
    case FieldKind::ULong:
      value = Element<uint32_t>(at, index);
      break;
    case FieldKind::Short:
      value = Element<int16_t>(at, index);
      break;
    case FieldKind::UShort:
      value = Element<uint16_t>(at, index);
      break;
    case FieldKind::Char:
      // The cast fixes the sign whether or not plain char is signed: 0xE9 gives -23.
      value = static_cast<int8_t>(at[index]);
      break;
    // Opaque and Nested do not come here, since RenderFields handles them first.
    default:
      break;
  }
  out->append(std::to_string(value));
}

void RenderFields(std::string* out, const RecordDescriptor& record, const char* base, const std::string& prefix) {
  for (size_t i = 0; i < record.field_count; ++i) {
    const FieldDescriptor& field = record.fields[i];
    const char* at = base + field.offset;
    std::string name = prefix + field.name;
    if (field.kind == FieldKind::Nested) {
      for (uint32_t k = 0; k < field.count; ++k) {
        std::string element = field.array ? name + "[" + std::to_string(k) + "]." : name + ".";
        // Offsets in a nested descriptor count from that structure's start, so the base moves on
        // by its memory size for each element.
        RenderFields(out, *field.nested, at + k * field.nested->memory_size, element);
      }
      continue;
    }
    if (field.kind == FieldKind::Opaque) {
      out->append(" " + name + "=");
      for (uint32_t k = 0; k < field.count; ++k) AppendHexByte(out, static_cast<uint8_t>(at[k]));
      continue;
    }
    if (field.kind == FieldKind::Char && field.array) {
      out->append(" " + name + "=");
      AppendText(out, at, field.count);
      continue;
    }
    for (uint32_t k = 0; k < field.count; ++k) {
      out->append(" " + name);
      if (field.array) out->append("[" + std::to_string(k) + "]");
      out->push_back('=');
      AppendNumber(out, field, at, k);
    }
  }
}

}  // namespace

std::string RenderRecord(const RecordDescriptor& record, const void* value) {
  std::string out = record.name;
  RenderFields(&out, record, static_cast<const char*>(value), "");
  return out;
}

}  // namespace nim::vomax
