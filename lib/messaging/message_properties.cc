/*
 * Reads, lists, commits and writes named properties by calling the server's version-4 procedures.
 * Each T_ function describes itself in an OperationSpec, adds argument-check and call steps as
 * lambdas, and leaves the running of them to RunOperation; the call steps use pointers and ranges
 * without testing them again, so they depend on the check having passed. Names, attributes and
 * values share one data area and are found by index and size: reads check those pairs before
 * touching the bytes, while writes lay the parts out one behind the other. Long values take
 * several calls, with the request changed between them so that later blocks carry only the value.
 */
#include "messaging/message_properties.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "messaging/api_log.h"
#include "messaging/error_table.h"
#include "messaging/operation_frame.h"
#include "messaging/property_attributes.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/text_rules.h"

using namespace nim::fennor;

namespace {

// Size of the data area that the index and size pairs point into. Both the bounds check on answers
// and the splitting of a written value go by it, so it has to match the array in the protocol's
// structures.
constexpr long kDataBytes = 8192;
constexpr size_t kNameCharacters = 128;
// Names the server is sent: the name and its terminator in 128 bytes.
constexpr size_t kPutNameCharacters = 127;
// Upper bound for the loops over a property block. The count in an answer comes from the server,
// so it is cut to this number before it is used to index records.
constexpr int kBlockProperties = 64;

// Bits, not consecutive numbers: they are combined in property_parts to say what an answer should
// bring, and tested again when the answer is taken apart.
enum PropertyParts : char { kPartName = 1, kPartAttributes = 2, kPartValue = 4 };
enum WhichProperty { kExactProperty = 3 };

bool ValidObjectType(int object_type) { return object_type >= 1 && object_type <= 4; }

// A part lies inside the answer's data: a negative index or size, or one
// that runs past the end, means the answer cannot be read.
bool InsideData(long index, long size) { return index >= 0 && size >= 0 && index <= kDataBytes - size; }

// Selections 1 and 4 find a property without a name; the other six of the range 1 to 8 need one.
// The same test decides whether a name is checked and whether the caller's name is cleared.
bool NeedsName(int which) { return which != 1 && which != 4; }
bool NeedsInstance(int which) { return which == 3 || which == 6; }

// The zero-terminated name of at most 128 characters in size bytes at
// index (both checked by the caller).
template <size_t N>
void TakeName(char (&name)[N], const char* data, long index, long size) {
  // The name need not be terminated within its size: the length stops at the first zero byte, at
  // size or at 128, whichever comes first. For a size of 4 holding "abc" and a zero, n is 3; for a
  // size of 0, n is 0 and the name becomes empty. The terminator comes from the memset, so N must
  // be greater than the longest name copied.
  const size_t n = strnlen(data + index, std::min<size_t>(static_cast<size_t>(size), kNameCharacters));
  std::memset(name, 0, N);
  std::memcpy(name, data + index, n);
}

const uint8_t* Bytes(const char* data, long index) { return reinterpret_cast<const uint8_t*>(data + index); }

// Runs before the parts of an answer are checked, so it prints the raw indexes and sizes and must
// not follow them into the data. The one data byte it reads is at the fixed position 0.
void LogAnswer(const char* tag, const API_PROPERTY_DATA& d) {
  api_log_int(__LINE__, tag, "  name_idx ", d.name_idx);
  api_log_int(__LINE__, tag, "  name_size ", d.name_size);
  api_log_int(__LINE__, tag, "  instance ", d.instance);
  api_log_int(__LINE__, tag, "  attr_idx ", d.attr_idx);
  api_log_int(__LINE__, tag, "  attr_size ", d.attr_size);
  api_log_int(__LINE__, tag, "  value_idx ", d.value_idx);
  api_log_int(__LINE__, tag, "  value_size ", d.value_size);
  api_log_int(__LINE__, tag, "  total_value_size ", d.total_value_size);
  api_log_int(__LINE__, tag, "  last_block ", d.last_block);
  api_log_ulong(__LINE__, tag, "  address of last_block ", reinterpret_cast<uintptr_t>(&d.last_block));
  api_log_ulong(__LINE__, tag, "  address of data.data ", reinterpret_cast<uintptr_t>(d.data));
  api_log_int(__LINE__, tag, "  data[0] ", d.data[0]);
}

}  // namespace

// Reads a property in a loop of calls. The first call asks for name, attributes and value by the
// caller's selection; while the value is unfinished, further calls ask for the value alone of the
// property the first answer named, each starting where the last one stopped. The loop ends when
// max_bytes are copied, the server marks the last block, or an error comes. Only the finished read
// sets the return code to 0; a refused permission keeps its error number although name, instance
// and attributes were delivered.
extern "C" int T_vomax_get_property(ThreadData* context, int access_key, int object_type, int object_id,
                                    int which_property, API_PROPERTY_ID* property_id, int offset, int max_bytes,
                                    void* value, int* value_bytes, FenlibPropertyRecord* property) {
  OperationSpec spec{"get_prop"};
  spec.version4_only = true;
  spec.key_rule = KeyRule::kZeroAccepted;
  spec.style = ReturnStyle::kStrict;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (!ValidObjectType(object_type) || which_property < 1 || which_property > 8) return ERR_INV_ARG;
    // Has to stand before the tests of the instance and the name, which dereference property_id.
    if (property_id == nullptr || property == nullptr || offset < 0 || max_bytes < 0) return ERR_INV_ARG;
    // The offsets of the later requests stay within the protocol's numbers.
    if (int64_t{offset} + max_bytes > INT32_MAX) return ERR_INV_ARG;
    // With max_bytes 0 both value pointers may be null: the caller then gets name, instance,
    // attributes and total size, and no value byte is copied.
    if (max_bytes > 0 && (value == nullptr || value_bytes == nullptr)) return ERR_INV_ARG;
    if (NeedsInstance(which_property) && property_id->instance < 0) return ERR_INV_ARG;
    if (NeedsName(which_property) && !HasLength(property_id->name, 1, kNameCharacters)) return ERR_INV_ARG;
    return 0;
  };
  steps.call = [=](CallAnswer& answer) {
    const char* tag = spec.tag;
    const bool log = api_log_is_active();
    // Writes into the caller's property_id: for selections 1 and 4 a name left there from earlier
    // use is erased, so that it is neither sent nor logged.
    if (!NeedsName(which_property)) property_id->name[0] = '\0';
    auto request = std::make_unique<get_property_RQST>();
    request->access_key = access_key;
    request->object_type = static_cast<char>(object_type);
    // For object type 1 the caller's object_id is ignored and 0 is sent in its place.
    request->object_id = object_type == 1 ? 0 : object_id;
    request->instance = property_id->instance;
    request->max_bytes_to_send = max_bytes;
    request->offset_from_start_of_property = offset;
    request->which_property = static_cast<char>(which_property);
    request->property_parts = kPartName | kPartAttributes | kPartValue;
    request->first_block = 1;
    CopyField(request->name, property_id->name);
    if (log) {
      api_log_str(__LINE__, tag, "  name     ", request->name);
      api_log_int(__LINE__, tag, "  instance ", request->instance);
    }
    auto reply = std::make_unique<get_property_RESP>();
    char* out = static_cast<char*>(value);
    int copied = 0;
    for (bool first = true;; first = false) {
      // A null result means the call itself failed, which is reported as false. An error the
      // server answered with is different: it goes into err_no and the step returns true.
      if (nim::vomax::api_get_property_4(request.get(), reply.get(), context->client) == nullptr) return false;
      answer.err_no = reply->err_no;
      // ERR_PROP_PERM is let through here because such an answer still carries the name, instance
      // and attributes. It is caught again further down, before any value is copied.
      if (answer.err_no != 0 && answer.err_no != ERR_PROP_PERM) return true;
      const API_PROPERTY_DATA& d = reply->data;
      if (log) LogAnswer(tag, d);
      // Nothing is taken from an answer whose parts lie outside its data.
      if (!InsideData(d.name_idx, d.name_size) || !InsideData(d.attr_idx, d.attr_size) ||
          !InsideData(d.value_idx, d.value_size)) {
        return false;
      }
      // Taken from the first answer alone, so the total size belongs to the same answer as the
      // name and the attributes.
      if (first) {
        property->total_value_size = d.total_value_size;
        if (log) api_log_int(__LINE__, tag, "  total_value_size ", d.total_value_size);
      }
      // Follow-up requests ask for the value alone, so this test keeps their answers from
      // overwriting the name found first. An answer with a name_size of 0 leaves the record's name
      // as it was.
      if ((request->property_parts & kPartName) != 0 && d.name_size != 0) {
        TakeName(property->name, d.data, d.name_idx, d.name_size);
        if (log) {
          api_log_int(__LINE__, tag, "  name_size ", d.name_size);
          api_log_str(__LINE__, tag, "  copy property_id.name ", property->name);
        }
      }
      property->instance = d.instance;
      if ((request->property_parts & kPartAttributes) != 0) {
        decode_property_attributes(property->attributes, Bytes(d.data, d.attr_idx), d.attr_size);
      }
      if (answer.err_no == ERR_PROP_PERM) {
        if (value_bytes != nullptr) *value_bytes = 0;
        return true;
      }
      // What the server sends is cut to the room left in the caller's buffer. With offset 0,
      // max_bytes 10,000 and a first value part of 8,000 bytes, the next request asks for 2,000
      // bytes from offset 8,000; if they arrive, copied reaches 10,000 and the loop ends even when
      // last_block is 0.
      const int room = max_bytes - copied;
      const int n = std::min(static_cast<int>(d.value_size), room);
      if (n > 0) std::memcpy(out + copied, d.data + d.value_idx, static_cast<size_t>(n));
      copied += n;
      if (log) {
        api_log_int(__LINE__, tag, "  value_bytes_left ", max_bytes - copied);
        api_log_int(__LINE__, tag, "  data.last_block  ", d.last_block);
      }
      // Tested before the check for an empty part, so a value of length 0 that is marked as the
      // last block is a success with a count of 0, not a failure.
      if (copied == max_bytes || d.last_block != 0) {
        if (value_bytes != nullptr) *value_bytes = copied;
        answer.return_code = 0;
        return true;
      }
      // An answer that brings nothing and is not the last would repeat
      // itself for ever.
      if (n == 0) return false;
      // The rest of the value, from the property just named exactly.
      if (first) {
        // The caller's selection may have found the property without its exact name, so repeating
        // it is no sure way back to the same one. The follow-ups therefore use the name and
        // instance the server just returned.
        request->which_property = kExactProperty;
        request->property_parts = kPartValue;
        request->first_block = 0;
        CopyField(request->name, property->name);
        if (log) api_log_str(__LINE__, tag, "  request.name ", request->name);
      }
      request->instance = d.instance;
      request->max_bytes_to_send = max_bytes - copied;
      // Advances by the bytes really copied, not by the bytes asked for, so no part of the value
      // is skipped or fetched twice. The argument check on offset plus max_bytes keeps this sum
      // within 32 bits.
      request->offset_from_start_of_property += n;
    }
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_get_message_property(ThreadData* context, int access_key, int msg_id, int which_property,
                                            API_PROPERTY_ID* property_id, int offset, int max_bytes, void* value,
                                            int* value_bytes, FenlibPropertyRecord* property) {
  return T_vomax_get_property(context, access_key, 3, msg_id, which_property, property_id, offset, max_bytes, value,
                              value_bytes, property);
}

// Works in two stages: the call step fetches the answer and checks the name and attribute
// positions of each record it will use, and the deliver step then converts those records into the
// caller's block. An answer that fails the check leaves the block untouched.
extern "C" int T_vomax_get_message_property_block(ThreadData* context, int access_key, int msg_id, int operation,
                                                  const API_PROPERTY_ID* property_seed, FenlibPropertyBlock* block) {
  OperationSpec spec{"get_m_prop_blk"};
  spec.version4_only = true;
  OperationSteps steps;
  // Operations 2 and 5 continue a listing after a known property, so only they require
  // property_seed and send it.
  const bool after_seed = operation == 2 || operation == 5;
  steps.check_arguments = [=]() -> int {
    if (operation != 1 && operation != 4 && !after_seed) return ERR_INV_ARG;
    return block == nullptr || (after_seed && property_seed == nullptr) ? ERR_INV_ARG : 0;
  };
  // Both lambdas capture by copy; the shared pointer makes the copies refer to one reply, which
  // the call step fills and the deliver step reads.
  auto reply = std::make_shared<get_message_property_block_RESP>();
  steps.call = [=](CallAnswer& answer) {
    if (api_log_is_active()) api_log_int2(__LINE__, spec.tag, "  msg_id  operation ", msg_id, operation);
    get_message_property_block_RQST request{};
    request.access_key = access_key;
    request.msg_id = msg_id;
    request.operation = static_cast<char>(operation);
    if (after_seed) request.property_seed = *property_seed;
    if (nim::vomax::api_get_message_property_block_4(&request, reply.get(), context->client) == nullptr) return false;
    answer.err_no = reply->err_no;
    // Any answer but a lost login fills the block; the caller reads the
    // server's error from the last error.
    answer.return_code = answer.err_no == ERR_NO_LOGIN ? -1 : 0;
    const API_MESSAGE_PROPERTY_BLOCK_DATA& p = reply->properties;
    if (answer.return_code == 0) {
      // A negative count would pass through std::min unchanged and skip the record checks, so the
      // answer is refused outright.
      if (p.nbr_properties < 0) return false;
      const int count = std::min(p.nbr_properties, kBlockProperties);
      for (int i = 0; i < count; ++i) {
        if (!InsideData(p.property[i].name_idx, p.property[i].name_size) ||
            !InsideData(p.property[i].attr_idx, p.property[i].attr_size)) {
          return false;
        }
      }
    }
    return true;
  };
  steps.deliver = [=](const CallAnswer& answer) {
    if (answer.return_code != 0) return;
    const API_MESSAGE_PROPERTY_BLOCK_DATA& p = reply->properties;
    // Records beyond those the server returned are left as zeros, so nothing from an earlier
    // listing remains when the caller reuses the block.
    std::memset(block, 0, sizeof *block);
    block->nbr_properties = p.nbr_properties;
    block->overflow = p.overflow;
    const bool log = api_log_is_active();
    if (log) api_log_int2(__LINE__, spec.tag, "  num properties  overflow ", p.nbr_properties, p.overflow);
    const int count = std::min(p.nbr_properties, kBlockProperties);
    for (int i = 0; i < count; ++i) {
      const API_PROPERTY_BLOCK_PROPERTY_DATA& from = p.property[i];
      FenlibPropertyRecord& to = block->property[i];
      to.total_value_size = from.total_value_size;
      to.instance = from.instance;
      TakeName(to.name, p.data, from.name_idx, from.name_size);
      decode_property_attributes(to.attributes, Bytes(p.data, from.attr_idx), from.attr_size);
      if (log) api_log_str(__LINE__, spec.tag, "  property_id name ", to.name);
    }
  };
  return RunOperation(context, spec, access_key, steps);
}

namespace {

// The checks the two installations share after the key: the message, the
// server's version and the operation.
int CheckInstall(const ThreadData* context, int msg_id, int operation) {
  // The order decides which error the caller sees. A message id of 0 is an invalid argument on any
  // server; after that a server of version 3 or lower gives ERR_NOT_IMPL even if the operation is
  // also out of range.
  if (msg_id == 0) return ERR_INV_ARG;
  if (context->version <= 3) return ERR_NOT_IMPL;
  return operation >= 1 && operation <= 4 ? 0 : ERR_INV_ARG;
}

}  // namespace

extern "C" int T_vomax_install_message_property(ThreadData* context, int access_key, int msg_id,
                                                const API_PROPERTY_ID* property_id, int operation) {
  OperationSpec spec{"inst_msg_prop"};
  spec.style = ReturnStyle::kStrict;
  OperationSteps steps;
  steps.log_arguments = [=] { api_log_text(__LINE__, spec.tag, "  vomax_install_message_property"); };
  steps.check_arguments = [=]() -> int {
    // The shared checks come first, so their errors win over a null property_id or a negative
    // instance.
    if (const int error = CheckInstall(context, msg_id, operation); error != 0) return error;
    return property_id == nullptr || property_id->instance < 0 ? ERR_INV_ARG : 0;
  };
  steps.call = [=](CallAnswer& answer) {
    auto request = std::make_unique<install_message_property_RQST>();
    request->access_key = access_key;
    request->msg_id = msg_id;
    request->property_id.instance = property_id->instance;
    CopyField(request->property_id.name, property_id->name);
    request->operation = static_cast<char>(operation);
    install_message_property_RESP reply{};
    return TakeAnswer(nim::vomax::api_install_message_property_4(request.get(), &reply, context->client), answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_install_message_properties(ThreadData* context, int access_key, int msg_id, int operation) {
  OperationSpec spec{"inst_msg_props"};
  spec.style = ReturnStyle::kStrict;
  OperationSteps steps;
  steps.log_arguments = [=] { api_log_text(__LINE__, spec.tag, "  vomax_install_message_properties"); };
  steps.check_arguments = [=]() -> int { return CheckInstall(context, msg_id, operation); };
  steps.call = [=](CallAnswer& answer) {
    if (api_log_is_active()) api_log_int2(__LINE__, spec.tag, "  msg_id  operation ", msg_id, operation);
    // Filled by position: the values must stay in the order of the structure's fields, key,
    // message, operation.
    install_message_properties_RQST request{access_key, msg_id, static_cast<char>(operation)};
    install_message_properties_RESP reply{};
    return TakeAnswer(nim::vomax::api_install_message_properties_4(&request, &reply, context->client), answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

namespace {

enum PutOperation { kPutProperty = 1, kDeleteProperty = 2, kDeleteWriteable = 3, kDeleteAll = 4 };

// What the two property writes share: the checks of the operation, the
// property and the value.
int CheckPut(int operation, const FenlibPropertyRecord* property, int value_offset, int total_value_length,
             const void* value) {
  // Tested before the operation, so a negative offset gives ERR_INV_OFFSET even for the deletions,
  // which do not use the offset.
  if (value_offset < 0) return ERR_INV_OFFSET;
  if (operation < kPutProperty || operation > kDeleteAll) return ERR_INV_ARG;
  // Operations 3 and 4 name no single property, so property may be null for them. For 1 and 2 this
  // check is what allows the sending code to read the record without testing the pointer.
  if (operation == kPutProperty || operation == kDeleteProperty) {
    if (property == nullptr || BoundedLength(property->name, kPutNameCharacters) > kPutNameCharacters) {
      return ERR_INV_ARG;
    }
    // A negative length would make the block loop copy without end.
    if (total_value_length < 0) return ERR_INV_ARG;
  }
  // A put needs a value pointer even when total_value_length is 0.
  if (operation == kPutProperty && value == nullptr) return ERR_INV_ARG;
  return 0;
}

void LogPropertyRecord(const char* tag, const FenlibPropertyRecord* property) {
  // Property may be null when a deletion covers several properties; there is then no record to
  // print.
  if (property == nullptr) return;
  const char* a = property->attributes;
  api_log_ulong(__LINE__, tag, "  API_MESSAGE_PROPERTY size = ", static_cast<uint32_t>(property->total_value_size));
  api_log_ulong(__LINE__, tag, "  PROPERTY_ID instance      = ", static_cast<uint32_t>(property->instance));
  api_log_str(__LINE__, tag, "  PROPERTY_ID name          = ", property->name);
  api_log_int(__LINE__, tag, "  PROP_ATTRIBUTES Trusted_Server_readable  = ", a[0]);
  api_log_int(__LINE__, tag, "  PROP_ATTRIBUTES Trusted_Server_writeable = ", a[1]);
  api_log_int(__LINE__, tag, "  PROP_ATTRIBUTES Client_readable          = ", a[2]);
  api_log_int(__LINE__, tag, "  PROP_ATTRIBUTES Client_writeable         = ", a[3]);
  api_log_int(__LINE__, tag, "  PROP_ATTRIBUTES Server_Known             = ", a[9]);
  api_log_int(__LINE__, tag, "  PROP_ATTRIBUTES Forwardable              = ", a[10]);
  api_log_int(__LINE__, tag, "  PROP_ATTRIBUTES Version                  = ", a[11]);
  api_log_int(__LINE__, tag, "  PROP_ATTRIBUTES Type                     = ", a[12]);
}

// Fills the request's property block for the operation and sends the value
// in blocks of at most 8,192 data bytes, the first behind the name and the
// packed attributes. message_tag names the message-property operation,
// which logs what it sends; null for the other.
template <typename Request>
bool SendProperty(Request& request, put_property_RESP* (*stub)(Request*, put_property_RESP*, CLIENT*),
                  CLIENT* client, int operation, FenlibPropertyRecord* property, int value_offset,
                  int total_value_length, const char* value, int commit, unsigned int* instance,
                  const char* message_tag, CallAnswer& answer) {
  const bool log = message_tag != nullptr && api_log_is_active();
  API_PROPERTY_DATA& d = request.data;
  // The request starts out as a single, final block with the caller's commit flag. That already
  // suits the deletions, which make one pass through the loop and copy no value; a put changes
  // both settings below.
  request.commit = static_cast<char>(commit);
  d.last_block = 1;
  if (operation == kPutProperty || operation == kDeleteProperty) {
    const size_t length = strnlen(property->name, kPutNameCharacters);
    d.name_idx = 0;
    d.name_size = static_cast<int32_t>(length + 1);
    d.instance = property->instance;
    // Copies the name without its terminator, although name_size counts it. The byte behind the
    // name must already be zero, which the callers provide by creating the request
    // value-initialised.
    std::memcpy(d.data, property->name, length);
  }
  if (operation == kPutProperty) {
    request.value_offset = static_cast<uint32_t>(value_offset);
    // Name, packed attributes and value lie directly behind one another. A name of 3 characters
    // takes 4 bytes, so the attributes start at index 4 and the value at 4 plus
    // kPackedAttributeBytes.
    d.attr_idx = d.name_idx + d.name_size;
    encode_property_attributes(property->attributes, reinterpret_cast<uint8_t*>(d.data + d.attr_idx));
    d.attr_size = kPackedAttributeBytes;
    d.value_idx = d.attr_idx + d.attr_size;
    d.total_value_size = total_value_length;
    d.last_block = 0;
    // Commit is held back until the final block is prepared, so the server is not asked to keep a
    // value that has only partly arrived.
    request.commit = 0;
    if (log) api_log_str(__LINE__, message_tag, "  API_PUT_SPECIFIC_PROPERTY", property->name);
  } else if (operation == kDeleteProperty) {
    if (log) api_log_str(__LINE__, message_tag, " API_DELETE_SPECIFIC_PROPERTY", property->name);
  } else if (operation == kDeleteWriteable) {
    d.name_size = 1;
    if (log) api_log_text(__LINE__, message_tag, "  API_DELETE_WRITEABLE_PROPERTIES");
  } else if (log) {
    api_log_text(__LINE__, message_tag, " API_DELETE_ALL_PROPERTIES");
  }
  request.first_block = 1;
  long sent = 0;
  for (;;) {
    if (d.last_block == 0) {
      // The rest of the value goes out whole if it fits behind whatever precedes it in the data;
      // otherwise the block is filled to the end. With value_idx 100 and 10,000 bytes to send, the
      // first block takes 8,092 and the second, with value_idx 0, the remaining 1,908. A value of
      // length 0 still sends one block, marked as the last.
      long part = total_value_length - sent;
      if (part + d.value_idx <= kDataBytes) {
        d.last_block = 1;
        request.commit = static_cast<char>(commit);
      } else {
        part = kDataBytes - d.value_idx;
      }
      std::memcpy(d.data + d.value_idx, value + sent, static_cast<size_t>(part));
      d.value_size = static_cast<int32_t>(part);
      sent += part;
    }
    if (log) LogPropertyRecord(message_tag, property);
    put_property_RESP reply{};
    if (stub(&request, &reply, client) == nullptr) return false;
    answer.err_no = reply.err_no;
    // Stored after each answered call, before the error is looked at, so the caller's instance is
    // written even when the server refuses the block.
    if (instance != nullptr) *instance = reply.instance;
    if (answer.err_no != 0) return true;
    // Name and attributes travel in the first block only. Setting value_idx to 0 as well gives
    // later blocks the full 8,192 bytes for the value.
    d.name_idx = d.name_size = d.attr_idx = d.attr_size = d.value_idx = 0;
    request.first_block = 0;
    // The place of the next block within the property: the caller's offset plus all bytes sent so
    // far, not the position in the caller's buffer alone.
    request.value_offset = static_cast<uint32_t>(value_offset + sent);
    if (d.last_block == 1) return true;
  }
}

}  // namespace

extern "C" int T_vomax_put_message_property(ThreadData* context, int access_key, int msg_id, int operation,
                                            FenlibPropertyRecord* property, int value_offset, int total_value_length,
                                            const void* value, int commit, unsigned int* instance) {
  OperationSpec spec{"put_msg_prop"};
  spec.version4_only = true;
  spec.style = ReturnStyle::kStatus;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    return CheckPut(operation, property, value_offset, total_value_length, value);
  };
  steps.call = [=](CallAnswer& answer) {
    auto request = std::make_unique<put_message_property_RQST>();
    request->access_key = access_key;
    request->msg_id = msg_id;
    // The request type is deduced from the stub, so both writes share one sender although their
    // requests differ in how they name the object. Passing the tag turns on the logging of each
    // block.
    return SendProperty(*request, nim::vomax::api_put_message_property_4, context->client, operation, property,
                        value_offset, total_value_length, static_cast<const char*>(value), commit, instance,
                        spec.tag, answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" int T_vomax_put_property(ThreadData* context, int access_key, int object_type, int object_id,
                                    int operation, FenlibPropertyRecord* property, int value_offset,
                                    int total_value_length, const void* value, int commit, unsigned int* instance) {
  OperationSpec spec{"put_prop"};
  spec.version4_only = true;
  spec.style = ReturnStyle::kStatus;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (!ValidObjectType(object_type)) return ERR_INV_ARG;
    // Must precede the instance test below: it guarantees that property is not null for a put or a
    // single deletion.
    if (const int error = CheckPut(operation, property, value_offset, total_value_length, value); error != 0) {
      return error;
    }
    if ((operation == kPutProperty || operation == kDeleteProperty) && property->instance < 0) return ERR_INV_ARG;
    // Only a message may lose all its properties at once.
    return operation == kDeleteAll && object_type != 3 ? ERR_NO_PERM : 0;
  };
  steps.call = [=](CallAnswer& answer) {
    auto request = std::make_unique<put_property_RQST>();
    request->access_key = access_key;
    request->object_type = static_cast<char>(object_type);
    // As in the read, object type 1 is sent with an id of 0 whatever the caller passed.
    request->object_id = object_type == 1 ? 0 : object_id;
    return SendProperty(*request, nim::vomax::api_put_property_4, context->client, operation, property,
                        value_offset, total_value_length, static_cast<const char*>(value), commit, instance, nullptr,
                        answer);
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" {
// Each use lists the parameters twice, once with types and once as bare arguments, and both lists
// must keep the order of the T_ function above. Many neighbours are plain ints, so swapping two of
// them, such as offset and max_bytes, would still compile.
FENNOR_CALLING_FORMS(int, get_property,
                     (int access_key, int object_type, int object_id, int which_property, API_PROPERTY_ID* property_id,
                      int offset, int max_bytes, void* value, int* value_bytes, FenlibPropertyRecord* property),
                     (access_key, object_type, object_id, which_property, property_id, offset, max_bytes, value,
                      value_bytes, property))
FENNOR_CALLING_FORMS(int, get_message_property,
                     (int access_key, int msg_id, int which_property, API_PROPERTY_ID* property_id, int offset,
                      int max_bytes, void* value, int* value_bytes, FenlibPropertyRecord* property),
                     (access_key, msg_id, which_property, property_id, offset, max_bytes, value, value_bytes,
                      property))
FENNOR_CALLING_FORMS(int, get_message_property_block,
                     (int access_key, int msg_id, int operation, const API_PROPERTY_ID* property_seed,
                      FenlibPropertyBlock* block),
                     (access_key, msg_id, operation, property_seed, block))
FENNOR_CALLING_FORMS(int, install_message_property,
                     (int access_key, int msg_id, const API_PROPERTY_ID* property_id, int operation),
                     (access_key, msg_id, property_id, operation))
FENNOR_CALLING_FORMS(int, install_message_properties, (int access_key, int msg_id, int operation),
                     (access_key, msg_id, operation))
FENNOR_CALLING_FORMS(int, put_message_property,
                     (int access_key, int msg_id, int operation, FenlibPropertyRecord* property, int value_offset,
                      int total_value_length, const void* value, int commit, unsigned int* instance),
                     (access_key, msg_id, operation, property, value_offset, total_value_length, value, commit,
                      instance))
FENNOR_CALLING_FORMS(int, put_property,
                     (int access_key, int object_type, int object_id, int operation, FenlibPropertyRecord* property,
                      int value_offset, int total_value_length, const void* value, int commit,
                      unsigned int* instance),
                     (access_key, object_type, object_id, operation, property, value_offset, total_value_length,
                      value, commit, instance))
}
