// Message properties written in blocks and read back, their attributes
// packed and unpacked, listed and committed; and the small message writes.
#include <numeric>
#include <string>
#include <vector>

#include "messaging/distribution_lists.h"
#include "messaging/error_table.h"
#include "messaging/message_properties.h"
#include "messaging/message_writes.h"
#include "messaging/property_attributes.h"
#include "messaging/status_reads.h"
#include "session_fixture.h"

namespace nim::fennor {
namespace {

using vmsim::Profile;

// i * 7 alone repeats every 256 bytes, and 8192 is a multiple of 256, so two swapped blocks would
// look the same. The i / 251 term breaks that: byte 0 is 0, while byte 8192 is 32. Each byte
// depends only on its index, so a shorter pattern is a prefix of a longer one.
std::vector<char> Pattern(size_t size) {
  std::vector<char> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

// A readable and writeable property record of the name.
FenlibPropertyRecord Property(const std::string& name, int32_t instance = 0) {
  // The record starts zeroed and the copy stops one short of the array, so the name stays
  // terminated even when it is too long.
  FenlibPropertyRecord p{};
  std::strncpy(p.name, name.c_str(), sizeof p.name - 1);
  p.instance = instance;
  // Position 2 is the readable flag, which the hidden property below switches off, and position 3
  // the writeable one.
  p.attributes[2] = 1;
  p.attributes[3] = 1;
  return p;
}

class PropertiesTest : public SessionTest {
 protected:
  void OpenWithMessage() {
    Open(Profile::kG44);
    server().AddMessage(7, 100);
  }
  // Returns a copy of the properties under object type 3, id 7, so call it again after each write;
  // an earlier result doesn't change.
  std::vector<vmsim::StoredProperty> StoredOnMessage7() {
    return server().Messaging().objects[std::make_pair(3, 7)].properties;
  }
  // Puts and commits the value; the server's instance.
  unsigned int Put(FenlibPropertyRecord p, const std::vector<char>& value) {
    // Starts at 99 so that an instance the call failed to set is noticeable. The record is taken
    // by value, so changes the library makes to it don't reach the caller. EXPECT is used because
    // ASSERT needs a void function.
    unsigned int instance = 99;
    EXPECT_EQ(T_vomax_put_message_property(context_, key_, 7, 1, &p, 0, static_cast<int>(value.size()),
                                           value.empty() ? "" : value.data(), 1, &instance),
              0)
        << context_->last_error;
    return instance;
  }
};

TEST(PropertyAttributes, PackingSetsFlagsToOneAndUnpackingHonoursOlderFormats) {
  char record[kAttributePositions] = {};
  // Any nonzero flag counts as 1. Packing also writes the 1 back into the caller's record, which
  // is checked after the packed bytes.
  record[2] = 7;
  record[0] = 1;
  record[9] = 1;
  // Positions 11 and 12 are carried as whole bytes, in packed bytes 2 and 4, and so keep values
  // above 1. Byte 3 holds the format number that tells the reader how to take the rest.
  record[11] = 5;
  record[12] = 9;
  uint8_t packed[kPackedAttributeBytes];
  encode_property_attributes(record, packed);
  EXPECT_EQ(packed[0], 0x10 | 0x01 | 0x04);
  EXPECT_EQ(packed[1], 0x01);
  EXPECT_EQ(packed[2], 5);
  EXPECT_EQ(packed[3], kPackedAttributeFormat);
  EXPECT_EQ(packed[4], 9);
  EXPECT_EQ(record[2], 1);

  char back[kAttributePositions];
  decode_property_attributes(back, packed, kPackedAttributeBytes);
  // Compared with the record after packing, where the 7 has already become 1; the original record
  // would not match.
  EXPECT_EQ(std::string(back, kAttributePositions), std::string(record, kAttributePositions));

  // Format 2: positions 4, 5, 6 and 8 set and 7 cleared whatever the bits
  // say; format 1 also clears the type.
  const uint8_t older[5] = {0x00, 0x08, 3, 2, 4};
  decode_property_attributes(back, older, 5);
  for (int position : {4, 5, 6, 8}) EXPECT_EQ(back[position], 1) << position;
  EXPECT_EQ(back[7], 0);
  // The type byte is 4 in both older samples. Format 2 keeps it and format 1 drops it to 0.
  EXPECT_EQ(back[12], 4);
  const uint8_t oldest[5] = {0x00, 0x00, 3, 1, 4};
  decode_property_attributes(back, oldest, 5);
  EXPECT_EQ(back[12], 0);
  // Of two bits for one flag the second wins; bytes past the size count for nothing.
  const uint8_t two_bits[5] = {0x01, 0x01, 6, 3, 8};
  // With a size of 2, only the flag bytes are read. The 6 and the 8 further on must not show up,
  // so positions 11 and 12 come back as 0.
  decode_property_attributes(back, two_bits, 2);
  EXPECT_EQ(back[0], 0);
  EXPECT_EQ(back[9], 1);
  EXPECT_EQ(back[11], 0);
  EXPECT_EQ(back[12], 0);
}

TEST_F(PropertiesTest, LongValueGoesInBlocksOfAtMost8192DataBytes) {
  OpenWithMessage();
  const std::vector<char> value = Pattern(20000);
  FenlibPropertyRecord p = Property("abcdefghij", 4);
  // A flag of 7 goes in and the caller's own record must hold 1 afterwards, since the put packs
  // the attributes in place.
  p.attributes[2] = 7;
  unsigned int instance = 0;
  ASSERT_EQ(T_vomax_put_message_property(context_, key_, 7, 1, &p, 0, 20000, value.data(), 1, &instance), 0)
      << context_->last_error;
  EXPECT_EQ(p.attributes[2], 1);
  EXPECT_EQ(instance, 4u);
  const auto sent = Sent<put_message_property_RQST>(76);
  ASSERT_EQ(sent.size(), 3u);
  const API_PROPERTY_DATA& first = sent[0]->data;
  // The first block shares its 8192 data bytes: the name takes 0 to 10 with its terminator, the
  // attributes 11 to 15, and the value starts at 16. That leaves 8192 - 16 = 8176 bytes for the
  // value.
  EXPECT_EQ(first.name_idx, 0);
  EXPECT_EQ(first.name_size, 11);
  EXPECT_EQ(first.attr_idx, 11);
  EXPECT_EQ(first.attr_size, 5);
  EXPECT_EQ(first.value_idx, 16);
  EXPECT_EQ(first.value_size, 8176);
  EXPECT_EQ(first.total_value_size, 20000);
  EXPECT_EQ(first.last_block, 0);
  // Byte 11 is the first packed attribute byte, and 0x10 is the bit for the readable flag.
  EXPECT_EQ(first.data[11] & 0x10, 0x10);
  EXPECT_EQ(sent[0]->first_block, 1);
  // The caller asked for a commit, but only the last block may carry it. Otherwise the server
  // would be told to commit a value that is still incomplete.
  EXPECT_EQ(sent[0]->commit, 0);
  EXPECT_EQ(sent[0]->value_offset, 0u);
  const API_PROPERTY_DATA& second = sent[1]->data;
  // Later blocks carry neither name nor attributes, so the whole 8192 bytes are value and every
  // index is 0.
  EXPECT_EQ(second.name_idx + second.name_size + second.attr_idx + second.attr_size + second.value_idx, 0);
  EXPECT_EQ(second.value_size, 8192);
  EXPECT_EQ(sent[1]->value_offset, 8176u);
  EXPECT_EQ(sent[1]->first_block, 0);
  EXPECT_EQ(second.last_block, 0);
  // The rest: 20000 - 8176 - 8192 = 3632 bytes, starting at offset 8176 + 8192 = 16368.
  EXPECT_EQ(sent[2]->data.value_size, 3632);
  EXPECT_EQ(sent[2]->data.last_block, 1);
  EXPECT_EQ(sent[2]->commit, 1);
  EXPECT_EQ(sent[2]->value_offset, 16368u);
  const auto stored = StoredOnMessage7();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].name, "abcdefghij");
  EXPECT_EQ(stored[0].value, std::vector<uint8_t>(value.begin(), value.end()));

  // A value that fits goes once, as the last block with the caller's commit.
  FenlibPropertyRecord small = Property("small");
  // The general form takes an object type and id, here 2 and 55, and uses request 87. The null
  // instance pointer is accepted when the caller doesn't want the number back.
  ASSERT_EQ(T_vomax_put_property(context_, key_, 2, 55, 1, &small, 0, 100, value.data(), 1, nullptr), 0);
  const auto once = Sent<put_property_RQST>(87);
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(once[0]->data.last_block, 1);
  EXPECT_EQ(once[0]->commit, 1);
  EXPECT_EQ(once[0]->data.value_size, 100);
  EXPECT_EQ(once[0]->object_id, 55);
  // 127 characters of name are sent.
  FenlibPropertyRecord longest = Property(std::string(127, 'n'));
  ASSERT_EQ(T_vomax_put_message_property(context_, key_, 7, 1, &longest, 0, 1, value.data(), 1, nullptr), 0);
  // The size counts the terminator, so 127 characters are sent as 128.
  EXPECT_EQ(Sent<put_message_property_RQST>(76).back()->data.name_size, 128);
}

TEST_F(PropertiesTest, ReadsFetchLongValuesNamingThePropertyExactly) {
  OpenWithMessage();
  const std::vector<char> value = Pattern(20000);
  Put(Property("abcdefghij", 2), value);
  std::vector<char> got(20000, 0);
  int bytes = -1;
  // The caller asks by name with instance 0, but the stored property has instance 2. The first
  // answer tells the client which one it got.
  API_PROPERTY_ID id{0, "abcdefghij"};
  FenlibPropertyRecord p{};
  ASSERT_EQ(T_vomax_get_message_property(context_, key_, 7, 2, &id, 0, 20000, got.data(), &bytes, &p), 0)
      << context_->last_error;
  EXPECT_EQ(bytes, 20000);
  EXPECT_EQ(got, value);
  EXPECT_EQ(std::string(p.name), "abcdefghij");
  EXPECT_EQ(p.instance, 2);
  EXPECT_EQ(p.total_value_size, 20000);
  EXPECT_EQ(p.attributes[2], 1);
  EXPECT_EQ(p.attributes[0], 0);
  const auto sent = Sent<get_property_RQST>(80);
  ASSERT_EQ(sent.size(), 3u);
  // The first request asks for all parts, 7, and the later ones only for the value, 4. They also
  // switch from search 2 to search 3 and name instance 2, so every block comes from the same
  // property.
  EXPECT_EQ(sent[0]->which_property, 2);
  EXPECT_EQ(sent[0]->property_parts, 7);
  EXPECT_EQ(sent[0]->first_block, 1);
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(sent[i]->which_property, 3);
    EXPECT_EQ(sent[i]->property_parts, 4);
    EXPECT_EQ(sent[i]->first_block, 0);
    EXPECT_EQ(sent[i]->instance, 2);
    EXPECT_EQ(std::string(sent[i]->name), "abcdefghij");
  }
  // The offsets advance by the bytes each answer brought: the first answer
  // also carries the name and the attributes.
  EXPECT_EQ(sent[1]->offset_from_start_of_property, 8192 - 16);
  EXPECT_EQ(sent[2]->offset_from_start_of_property, 8192 - 16 + 8192);
  // 20000 - 8176 - 8192 = 3632: the last request asks only for what is still missing, so the
  // answer can't run past the caller's buffer.
  EXPECT_EQ(sent[2]->max_bytes_to_send, 20000 - (8192 - 16) - 8192);

  // A short room takes one request.
  Put(Property("eight"), Pattern(8000));
  const size_t before = Sent<get_property_RQST>(80).size();
  API_PROPERTY_ID eight{0, "eight"};
  ASSERT_EQ(T_vomax_get_message_property(context_, key_, 7, 2, &eight, 0, 100, got.data(), &bytes, &p), 0);
  // The stored value has 8000 bytes but the caller has room for 100. The read stops there and
  // counts as a success, with bytes giving what was actually copied.
  EXPECT_EQ(bytes, 100);
  EXPECT_EQ(Sent<get_property_RQST>(80).size(), before + 1);
  EXPECT_EQ(std::vector<char>(got.begin(), got.begin() + 100), std::vector<char>(Pattern(100)));
}

TEST_F(PropertiesTest, FirstPropertyReadEmptiesTheNameAndObjectType1SendsIdZero) {
  OpenWithMessage();
  Put(Property("first"), Pattern(10));
  // Search 1 takes the first property, so the name given here must have no effect. It is emptied
  // in the caller's own id as well as in the request.
  API_PROPERTY_ID id{0, "stale"};
  FenlibPropertyRecord p{};
  char value[10];
  int bytes = 0;
  // Reads with key 0 through the general form. Object type 3 with id 7 is the same message that
  // Put wrote to.
  ASSERT_EQ(T_vomax_get_property(context_, 0, 3, 7, 1, &id, 0, 10, value, &bytes, &p), 0) << context_->last_error;
  EXPECT_EQ(std::string(id.name), "");
  EXPECT_EQ(std::string(Sent<get_property_RQST>(80).back()->name), "");
  EXPECT_EQ(std::string(p.name), "first");

  FenlibPropertyRecord system = Property("sys");
  // For object type 1 the id 77 is replaced by 0 in both the put and the get. If only one of them
  // did so, the value would not be found again.
  ASSERT_EQ(T_vomax_put_property(context_, key_, 1, 77, 1, &system, 0, 3, "abc", 1, nullptr), 0);
  EXPECT_EQ(Sent<put_property_RQST>(87).back()->object_id, 0);
  API_PROPERTY_ID sys{0, "sys"};
  ASSERT_EQ(T_vomax_get_property(context_, key_, 1, 77, 2, &sys, 0, 10, value, &bytes, &p), 0);
  EXPECT_EQ(Sent<get_property_RQST>(80).back()->object_id, 0);
  EXPECT_EQ(std::string(value, 3), "abc");
}

TEST_F(PropertiesTest, UnreadablePropertyStillDeliversNameInstanceAndAttributes) {
  OpenWithMessage();
  FenlibPropertyRecord hidden = Property("hidden", 3);
  // Clears the readable flag. Position 9 is set so that an attribute other than the defaults can
  // be recognised in the record that comes back.
  hidden.attributes[2] = 0;
  hidden.attributes[9] = 1;
  Put(hidden, Pattern(50));
  API_PROPERTY_ID id{3, "hidden"};
  FenlibPropertyRecord p{};
  char value[50];
  int bytes = -1;
  // The call fails, but the record is still filled in with name, instance and attributes. After
  // ERR_PROP_PERM a caller may use it; only the value is withheld and bytes is 0.
  EXPECT_EQ(T_vomax_get_message_property(context_, key_, 7, 3, &id, 0, 50, value, &bytes, &p), -1);
  EXPECT_EQ(context_->last_error, ERR_PROP_PERM);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(std::string(p.name), "hidden");
  EXPECT_EQ(p.instance, 3);
  EXPECT_EQ(p.attributes[9], 1);
  EXPECT_EQ(p.attributes[3], 1);
}

TEST_F(PropertiesTest, AnswerWhosePartsLieOutsideItsDataIsNotRead) {
  OpenWithMessage();
  Put(Property("colour"), Pattern(40));
  // Two fields of the same answer are replaced together, because whether a part lies inside the
  // data depends on its index and its size.
  struct Bad {
    const char* field;
    int32_t value;
    const char* second;
    int32_t second_value;
  };
  // The data area is 8192 bytes. 8190 + 10 and 8000 + 400 run past its end, and the other two rows
  // have a negative index or size.
  const Bad cases[] = {
      {"name_idx", 8190, "name_size", 10},
      {"attr_idx", -1, "attr_size", 5},
      {"value_idx", 8000, "value_size", 400},
      {"value_size", -3, "value_idx", 0},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.field);
    server().OverrideNextAnswer(80, c.field, c.value);
    server().OverrideNextAnswer(80, c.second, c.second_value);
    API_PROPERTY_ID id{0, "colour"};
    FenlibPropertyRecord p{};
    // Fills everything the call could write with marks. After a malformed answer the count, the
    // value and the record's numbers must all be untouched, so the checks have to come before any
    // copying.
    std::memset(&p, 0x5A, sizeof p);
    std::vector<char> value(40, 'x');
    int bytes = -7;
    EXPECT_EQ(T_vomax_get_message_property(context_, key_, 7, 2, &id, 0, 40, value.data(), &bytes, &p), -1);
    EXPECT_EQ(context_->last_error, ERR_COMM_FAIL);
    EXPECT_EQ(bytes, -7);
    EXPECT_EQ(value, std::vector<char>(40, 'x'));
    EXPECT_EQ(p.instance, 0x5A5A5A5A);
    EXPECT_EQ(p.total_value_size, 0x5A5A5A5A);
  }
  // An answer that brings no value and is not the last ends the read.
  server().OverrideNextAnswer(80, "value_size", 0);
  // An answer with no bytes that also says more is to come would leave the offset where it was,
  // and the read would ask for the same block again and again. It ends with ERR_COMM_FAIL instead.
  server().OverrideNextAnswer(80, "last_block", 0);
  API_PROPERTY_ID id{0, "colour"};
  FenlibPropertyRecord p{};
  char value[40];
  int bytes = 0;
  EXPECT_EQ(T_vomax_get_message_property(context_, key_, 7, 2, &id, 0, 40, value, &bytes, &p), -1);
  EXPECT_EQ(context_->last_error, ERR_COMM_FAIL);
}

TEST_F(PropertiesTest, BlocksListPropertiesAfterASeedAndReportErrorsOnlyThroughTheLastError) {
  OpenWithMessage();
  FenlibPropertyBlock block{};
  // A leftover count that the call must reset to 0 even though it found nothing.
  block.nbr_properties = 5;
  // No properties yet: error 73, an empty block, and still 0.
  EXPECT_EQ(T_vomax_get_message_property_block(context_, key_, 7, 1, nullptr, &block), 0);
  // The return value is 0 although there was an error, so callers must look at last_error to tell
  // an empty listing from a good one.
  EXPECT_EQ(context_->last_error, ERR_NO_PROP);
  EXPECT_EQ(block.nbr_properties, 0);
  // Instance and value length both equal the number in the name, so one entry shows whether its
  // fields belong together. The first value is empty, which Put also handles.
  for (int i = 0; i < 70; ++i) Put(Property("p" + std::to_string(i), i), Pattern(static_cast<size_t>(i)));
  ASSERT_EQ(T_vomax_get_message_property_block(context_, key_, 7, 4, nullptr, &block), 0);
  EXPECT_EQ(context_->last_error, 0);
  // 70 properties against 64 places, so the block fills and overflow is set.
  EXPECT_EQ(block.nbr_properties, 64);
  EXPECT_EQ(block.overflow, 1);
  EXPECT_EQ(std::string(block.property[63].name), "p63");
  EXPECT_EQ(block.property[63].instance, 63);
  EXPECT_EQ(block.property[63].total_value_size, 63);
  EXPECT_EQ(block.property[63].attributes[3], 1);
  const API_PROPERTY_ID seed{63, "p63"};
  ASSERT_EQ(T_vomax_get_message_property_block(context_, key_, 7, 2, &seed, &block), 0);
  // The seed itself isn't repeated: after p63 come p64 to p69, which makes 6.
  EXPECT_EQ(block.nbr_properties, 6);
  EXPECT_EQ(block.overflow, 0);
  EXPECT_EQ(std::string(block.property[0].name), "p64");
  // The listing before this one filled this place with a property, so an empty name here shows
  // that the block is cleared on each call.
  EXPECT_EQ(block.property[6].name[0], '\0');
  EXPECT_EQ(std::string(Sent<get_message_property_block_RQST>(79).back()->property_seed.name), "p63");
  // A lost login is the one failure.
  server().Command("answer 79 30 -1 1");
  // The prepared answer to request 79 reports a lost login. Unlike ERR_NO_PROP above, this one
  // makes the call itself return -1.
  EXPECT_EQ(T_vomax_get_message_property_block(context_, key_, 7, 1, nullptr, &block), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_LOGIN);
}

TEST_F(PropertiesTest, UncommittedWritesWaitForTheirInstallation) {
  OpenWithMessage();
  FenlibPropertyRecord a = Property("a"), b = Property("b");
  // Commit 0 leaves both values waiting on the server, where they don't yet count as stored on the
  // message.
  ASSERT_EQ(T_vomax_put_message_property(context_, key_, 7, 1, &a, 0, 3, "aaa", 0, nullptr), 0);
  ASSERT_EQ(T_vomax_put_message_property(context_, key_, 7, 1, &b, 0, 3, "bbb", 0, nullptr), 0);
  EXPECT_TRUE(StoredOnMessage7().empty());
  const API_PROPERTY_ID id_a{0, "a"};
  // Commits a by name and leaves b waiting, so the stored count goes from 0 to 1.
  EXPECT_EQ(T_vomax_install_message_property(context_, key_, 7, &id_a, 1), 0) << context_->last_error;
  EXPECT_EQ(StoredOnMessage7().size(), 1u);
  // Here success is 1, with only b left to commit, where the single-property call returns 0. A
  // caller can't treat every nonzero result as a failure.
  EXPECT_EQ(T_vomax_install_message_properties(context_, key_, 7, 1), 1) << context_->last_error;
  EXPECT_EQ(StoredOnMessage7().size(), 2u);
  // Nothing left to commit: -1 with the server's error.
  EXPECT_EQ(T_vomax_install_message_properties(context_, key_, 7, 2), -1);
  EXPECT_EQ(context_->last_error, ERR_NO_PROP);
  const std::vector<std::string> log = ApiLogTexts();
  EXPECT_NE(std::find(log.begin(), log.end(), "  vomax_install_message_property"), log.end());
  // These are the arguments of the last call, message 7 and operation 2, so a call that fails is
  // logged too.
  EXPECT_NE(std::find(log.begin(), log.end(), "  msg_id  operation  7(0x7) 2(0x2)"), log.end());

  // Deleting: one property, then all.
  ASSERT_EQ(T_vomax_put_message_property(context_, key_, 7, 2, &a, 0, 0, nullptr, 1, nullptr), 0);
  EXPECT_EQ(StoredOnMessage7().size(), 1u);
  // Operation 4 takes no record and removes whatever properties remain, where operation 2 removes
  // just the one named.
  ASSERT_EQ(T_vomax_put_message_property(context_, key_, 7, 4, nullptr, 0, 0, nullptr, 1, nullptr), 0);
  EXPECT_TRUE(StoredOnMessage7().empty());
  // With a null record not even a terminator is sent, so the name size is 0; an empty name would
  // count as 1.
  EXPECT_EQ(Sent<put_message_property_RQST>(76).back()->data.name_size, 0);
}

TEST_F(PropertiesTest, SmallWritesReachTheServer) {
  Open(Profile::kG44);
  server().AddMessage(7, 100);
  // Reading the data back shows that all five values reached their own fields and none were
  // swapped.
  ASSERT_EQ(T_vomax_put_outcall_data(context_, key_, '1', 'p', 3600, 7200, "*99#"), 0) << context_->last_error;
  API_OUTCALL_DATA outcall{};
  ASSERT_EQ(T_vomax_get_outcall_data(context_, key_, &outcall), 0);
  EXPECT_EQ(outcall.oc_state, '1');
  EXPECT_EQ(outcall.oc_time, 'p');
  EXPECT_EQ(outcall.oc_start, 3600);
  EXPECT_EQ(outcall.oc_stop, 7200);
  EXPECT_EQ(std::string(outcall.oc_dial), "*99#");

  EXPECT_EQ(T_vomax_update_message_status(context_, key_, 7, 3), 0);
  EXPECT_EQ(T_vomax_print_message(context_, key_, 7, "!0123"), 0);
  EXPECT_EQ(T_vomax_print_message(context_, key_, 7, nullptr), 0);
  EXPECT_EQ(T_vomax_put_annotation(context_, key_, 7, std::string(63, 'a').c_str()), 0);
  // A copy taken after all the writes to message 7, so one look covers status, printers and
  // annotation.
  vmsim::StoredMessage m = server().Messaging().messages[7];
  EXPECT_EQ(m.status, 3);
  // A null printer is stored as an empty name, and repeated prints are kept in order.
  EXPECT_EQ(m.printed_to, (std::vector<std::string>{"!0123", ""}));
  EXPECT_EQ(m.annotation, std::string(63, 'a'));
  // Only message 7 was added, so the server refuses message 8.
  EXPECT_EQ(T_vomax_update_message_status(context_, key_, 8, 1), -1);
  EXPECT_EQ(context_->last_error, ERR_NOT_EXIST);

  vmsim::DistributionList list;
  list.id = "12";
  list.members = {3, 4};
  server().AddList(list);
  EXPECT_EQ(T_vomax_remove_from_list(context_, key_, "12", 3), 0) << context_->last_error;
  EXPECT_EQ(server().Lists().back().members, (std::vector<int32_t>{4}));
  // Member 3 is already gone, so removing it a second time fails.
  EXPECT_EQ(T_vomax_remove_from_list(context_, key_, "12", 3), -1);

  // The broadcast returns the server's error number; retention 0 goes as 2.
  EXPECT_EQ(T_vomax_put_broadcast(context_, key_, '%', 1, 0, 0), 0);
  EXPECT_EQ(Sent<put_broadcast_RQST>(93).back()->retention, 2);
  EXPECT_EQ(server().Messaging().broadcast.service, '%');
  server().Command("answer 93 35 -1 1");
  // The error number itself is returned here, so a caller that tests only for -1 would miss this
  // failure.
  EXPECT_EQ(T_vomax_put_broadcast(context_, key_, '$', 0, 1, 30), ERR_NO_PERM);
  EXPECT_EQ(context_->last_error, ERR_NO_PERM);
}

}  // namespace
}  // namespace nim::fennor
