/*
 * Checks the record definition, the wire coding and the text rendering against each other and
 * against fixed expectations. Some tests walk kAllRecords and treat records as raw memory laid out
 * by their descriptors, so a newly defined type is covered without a new test. Others fill one
 * concrete structure and compare exact bytes or text. The helpers at the top encode with a check,
 * build byte vectors and compare two records field by field.
 */
#include "messaging/protocol/record_coding.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "messaging/protocol/record_text.h"

namespace nim::vomax {
namespace {

struct WireSizeCase {
  const char* type;
  size_t size;
};

// One row per record type with its expected wire size, kept apart from the descriptors so that
// WireSize is not checked against itself.
const WireSizeCase kWireSizes[] = {
#include "wire_sizes.inc"
};

std::vector<uint8_t> Encode(const RecordDescriptor& record, const void* value) {
  std::vector<uint8_t> wire;
  // A non-fatal check, because gtest's fatal assertions cannot be used in a function that returns
  // a value. After a failure the caller goes on with whatever wire holds.
  EXPECT_TRUE(EncodeRecord(record, value, &wire)) << record.name;
  return wire;
}

std::vector<uint8_t> Bytes(std::initializer_list<int> values) {
  std::vector<uint8_t> out;
  for (int v : values) out.push_back(static_cast<uint8_t>(v));
  return out;
}

// Size of one element in the C structure, not on the wire: a Short is 2 bytes here but fills a
// 4-byte word when encoded.
size_t ElementSize(const FieldDescriptor& field) {
  switch (field.kind) {
    case FieldKind::Int:
    case FieldKind::Long:
    case FieldKind::ULong:
      return 4;
    case FieldKind::Short:
    case FieldKind::UShort:
      return 2;
    case FieldKind::Char:
    case FieldKind::Opaque:
      return 1;
    case FieldKind::Nested:
      return field.nested->memory_size;
  }
  return 0;
}

// Compares the fields of two values, never their padding; names the first
// field that differs.
std::string FirstDifference(const RecordDescriptor& record, const char* a, const char* b) {
  for (size_t i = 0; i < record.field_count; ++i) {
    const FieldDescriptor& field = record.fields[i];
    if (field.kind == FieldKind::Nested) {
      for (uint32_t k = 0; k < field.count; ++k) {
        size_t at = field.offset + k * field.nested->memory_size;
        std::string inner = FirstDifference(*field.nested, a + at, b + at);
        // The path is built on the way back from the recursion, as in return_data.server; the
        // index of an array element is not part of it.
        if (!inner.empty()) return std::string(field.name) + "." + inner;
      }
    } else if (std::memcmp(a + field.offset, b + field.offset, ElementSize(field) * field.count) != 0) {
      return field.name;
    }
  }
  return "";
}

TEST(RecordDefinition, EveryTypeHasItsWireSize) {
  // The two equal counts, together with the lookup and the uniqueness check below, make the table
  // and the descriptors cover the same set of types. Adding a type means changing both numbers and
  // the table.
  ASSERT_EQ(std::size(kWireSizes), 289u);
  ASSERT_EQ(kAllRecordCount, 289u);
  std::set<std::string> seen;
  for (const WireSizeCase& c : kWireSizes) {
    SCOPED_TRACE(c.type);
    const RecordDescriptor* record = FindRecord(c.type);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(seen.insert(c.type).second);
    // Contents do not matter for the size, so zeroed memory will do for any type.
    std::vector<char> zero(record->memory_size, 0);
    EXPECT_EQ(Encode(*record, zero.data()).size(), c.size);
    EXPECT_EQ(WireSize(*record), c.size);
  }
}

TEST(RecordDefinition, SessionBlockKeepsItsSizeWithOneSessionActive) {
  auto response = std::make_unique<get_session_data_4_RESP>();
  std::memset(response.get(), 0, sizeof *response);
  // Only one session is filled in, yet the whole session array is encoded: the count in
  // active_connections does not shorten the record.
  response->return_data.active_connections = 1;
  response->return_data.api_sessions[0].access_key = 77;
  std::strcpy(response->return_data.api_sessions[0].extension, "4711");
  EXPECT_EQ(Encode(get_session_data_4_RESP_descriptor, response.get()).size(), 96776u);
}

TEST(RecordCoding, DecodingWhatWasEncodedGivesTheRecordBackForEveryType) {
  // The constant seed makes each run use the same bytes, so a failure can be reproduced.
  std::mt19937 random(20261212);
  for (size_t r = 0; r < kAllRecordCount; ++r) {
    const RecordDescriptor& record = *kAllRecords[r];
    SCOPED_TRACE(record.name);
    std::vector<char> original(record.memory_size);
    // Random bytes also put terminators at odd places in texts and leave some texts with none.
    for (char& c : original) c = static_cast<char>(random());
    std::vector<uint8_t> wire = Encode(record, original.data());
    // Filled with 0x55 so that a field the decoder leaves untouched shows up as a difference.
    std::vector<char> decoded(record.memory_size, 0x55);
    ASSERT_TRUE(DecodeRecord(record, wire.data(), wire.size(), decoded.data()));
    // Texts travel up to their terminator and zeros after it.
    ClearAfterTerminators(record, original.data());
    // Compared by field, because padding and memory-only fields do not travel and still differ.
    EXPECT_EQ(FirstDifference(record, original.data(), decoded.data()), "");
    // Encoding the decoded record again must give the same bytes, which also covers what lies
    // after the terminators.
    EXPECT_EQ(Encode(record, decoded.data()), wire);
  }
}

TEST(RecordCoding, ShortInputDoesNotDecode) {
  for (size_t r = 0; r < kAllRecordCount; ++r) {
    const RecordDescriptor& record = *kAllRecords[r];
    // One byte less than needed is the tightest failing length. This relies on each record having
    // at least one field, since a wire size of zero would wrap around here.
    std::vector<uint8_t> wire(WireSize(record) - 1, 0);
    std::vector<char> value(record.memory_size);
    EXPECT_FALSE(DecodeRecord(record, wire.data(), wire.size(), value.data())) << record.name;
  }
}

TEST(RecordCoding, ItemsTravelAsTheProtocolSays) {
  subscriber_login_RQST login{};
  // A single char is widened with its sign: 0xE9 is -23, so its word is FF FF FF E9. Decoding must
  // bring back the same low byte.
  login.relogin = static_cast<char>(0xE9);
  std::vector<uint8_t> wire = Encode(subscriber_login_RQST_descriptor, &login);
  EXPECT_EQ(std::vector<uint8_t>(wire.end() - 4, wire.end()), Bytes({0xFF, 0xFF, 0xFF, 0xE9}));
  subscriber_login_RQST back{};
  ASSERT_TRUE(DecodeRecord(subscriber_login_RQST_descriptor, wire.data(), wire.size(), &back));
  EXPECT_EQ(static_cast<uint8_t>(back.relogin), 0xE9);

  check_new_messages_RQST check{};
  std::strcpy(check.extension, "12345");
  wire = Encode(check_new_messages_RQST_descriptor, &check);
  ASSERT_EQ(wire.size(), 44u);
  std::vector<uint8_t> expected(44, 0);
  // Each char takes a big-endian word, so its value sits in the last of the four bytes: '1' at
  // index 3, '2' at 7, up to '5' at 19.
  for (int i = 0; i < 5; ++i) expected[4 * i + 3] = static_cast<uint8_t>('1' + i);
  EXPECT_EQ(wire, expected);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + 4), Bytes({0, 0, 0, 0x31}));

  put_property_RESP property{};
  // Above the largest signed 32-bit value, so a signed conversion on the way would show; in
  // hexadecimal it is EE6B2800.
  property.instance = 4000000000u;
  wire = Encode(put_property_RESP_descriptor, &property);
  size_t at = 0;
  // Finds the wire offset of instance by counting 4 bytes for each field before it, which holds
  // only while those fields are single values and not arrays or nested records.
  for (size_t i = 0; i < put_property_RESP_descriptor.field_count; ++i) {
    if (std::strcmp(put_property_RESP_descriptor.fields[i].name, "instance") == 0) break;
    at += 4;
  }
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + at, wire.begin() + at + 4), Bytes({0xEE, 0x6B, 0x28, 0x00}));

  register_event_notification_RESP event{};
  // A negative value must keep all its bits: -2 is FF FF FF FE in the second word.
  event.data_ptr = -2;
  wire = Encode(register_event_notification_RESP_descriptor, &event);
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + 4, wire.begin() + 8), Bytes({0xFF, 0xFF, 0xFF, 0xFE}));
  register_event_notification_RESP event_back{};
  ASSERT_TRUE(DecodeRecord(register_event_notification_RESP_descriptor, wire.data(), wire.size(), &event_back));
  EXPECT_EQ(event_back.data_ptr, -2);

  server_login_RQST server{};
  // Fills the array completely, with no terminator, to show that all 65 bytes travel.
  std::memset(server.service_name, 'S', sizeof server.service_name);
  wire = Encode(server_login_RQST_descriptor, &server);
  // des_key 8, login_id 65 words, relogin 1 word, then service_name.
  size_t service = 8 + 65 * 4 + 4;
  // The field starts at 8 + 260 + 4 = 272. Being opaque, it is packed one byte per char, unlike
  // login_id, and three zero bytes pad 65 to 68.
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + service, wire.begin() + service + 65), std::vector<uint8_t>(65, 'S'));
  EXPECT_EQ(std::vector<uint8_t>(wire.begin() + service + 65, wire.begin() + service + 68), Bytes({0, 0, 0}));
}

TEST(RecordCoding, ResponsesThatDepartFromTheCommonShape) {
  const RecordDescriptor& ca = deliver_ca_message_RESP_descriptor;
  ASSERT_EQ(ca.field_count, 4u);
  EXPECT_STREQ(ca.fields[2].name, "err_no");
  // Four different values, so that two swapped fields cannot pass unnoticed.
  std::vector<uint8_t> wire = Bytes({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 30, 0, 0, 0, 4});
  deliver_ca_message_RESP response{};
  ASSERT_TRUE(DecodeRecord(ca, wire.data(), wire.size(), &response));
  EXPECT_EQ(response.delivery_slot, 1);
  EXPECT_EQ(response.client_id, 2);
  EXPECT_EQ(response.err_no, 30);
  EXPECT_EQ(response.return_code, 4);

  ASSERT_EQ(disconnect_RESP_descriptor.field_count, 1u);
  EXPECT_STREQ(disconnect_RESP_descriptor.fields[0].name, "return_code");
  EXPECT_EQ(sizeof(disconnect_RESP), 4u);
}

// Requests built in reused memory: every position after a text's
// terminator goes out as zero, never as what the memory held before.
TEST(RecordCoding, NothingAfterATerminatorReachesTheWire) {
  for (size_t r = 0; r < kAllRecordCount; ++r) {
    const RecordDescriptor& record = *kAllRecords[r];
    SCOPED_TRACE(record.name);
    // 0xAA stands for stale memory. Each text then becomes "x" with a terminator, leaving 0xAA
    // from its third position on.
    std::vector<char> value(record.memory_size, static_cast<char>(0xAA));
    std::vector<char> cleared(value);
    for (size_t i = 0; i < record.field_count; ++i) {
      const FieldDescriptor& field = record.fields[i];
      // Only the record's own fields are prepared; texts inside nested records are checked when
      // the nested type has its own turn in the loop.
      if (field.kind == FieldKind::Char && field.array) {
        value[field.offset] = 'x';
        value[field.offset + 1] = '\0';
      }
    }
    std::vector<uint8_t> wire = Encode(record, value.data());
    std::vector<char> decoded(record.memory_size, 0);
    ASSERT_TRUE(DecodeRecord(record, wire.data(), wire.size(), decoded.data()));
    for (size_t i = 0; i < record.field_count; ++i) {
      const FieldDescriptor& field = record.fields[i];
      // Fields that carry bytes are coded whole, so their 0xAA bytes rightly survive the
      // terminator.
      if (field.kind != FieldKind::Char || !field.array || CarriesBytes(field)) continue;
      EXPECT_EQ(decoded[field.offset], 'x') << field.name;
      for (uint32_t k = 1; k < field.count; ++k) ASSERT_EQ(decoded[field.offset + k], '\0') << field.name << k;
    }
  }
}

TEST(RecordText, RendersEveryFieldOnOneLine) {
  logout_RQST logout{};
  logout.access_key = 7;
  EXPECT_EQ(RenderRecord(logout_RQST_descriptor, &logout), "logout_RQST access_key=7");

  connect_RESP connect{};
  connect.err_no = -9;
  // The quotes and the newline must come out as \x22 and \x0A, while the space and the dot stay as
  // they are.
  std::strcpy(connect.return_data.server, "V4.0 \"beta\"\n");
  connect.version_minor = 2;
  EXPECT_EQ(RenderRecord(connect_RESP_descriptor, &connect),
            "connect_RESP err_no=-9 return_data.server=\"V4.0 \\x22beta\\x22\\x0A\" return_data.client_library=\"\""
            " version_minor=2 version_issue=0");

  put_event_tag_RQST tag{};
  tag.access_key = 3;
  // The byte is outside ASCII; it must be rendered as E9 and not sign-extended to more digits.
  tag.appl_tag[0] = static_cast<char>(0xE9);
  EXPECT_EQ(RenderRecord(put_event_tag_RQST_descriptor, &tag), "put_event_tag_RQST access_key=3 appl_tag=\"\\xE9\"");

  get_subscriber_directory_block_RQST block{};
  block.subscriber_ids[1] = -1;
  std::string line = RenderRecord(get_subscriber_directory_block_RQST_descriptor, &block);
  EXPECT_NE(line.find(" subscriber_ids[0]=0 subscriber_ids[1]=-1 "), std::string::npos);
  EXPECT_EQ(line.find('\n'), std::string::npos);

  admin_login_RQST admin{};
  // Opaque bytes are rendered whole, zeros included: 8 bytes give 16 digits.
  admin.des_key[0] = static_cast<char>(0xAB);
  EXPECT_NE(RenderRecord(admin_login_RQST_descriptor, &admin).find(" des_key=AB00000000000000 "), std::string::npos);
}

}  // namespace
}  // namespace nim::vomax
