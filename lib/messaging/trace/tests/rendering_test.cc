// The trace stream and the leaves, through the records' own XDR routines.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "messaging/fennor.h"
#include "messaging/protocol/record_coding.h"
#include "messaging/trace/tests/trace_capture.h"
#include "messaging/trace/xml_trace_stream.h"

namespace nim::dravik {
namespace {

using vomax::FieldDescriptor;
using vomax::FieldKind;
using vomax::RecordDescriptor;

// Runs the type's XDR routine on a trace stream at depth 1.
template <typename T>
std::string Render(bool_t (*routine)(XDR*, T*), T* value) {
  MemoryTrace trace;
  // MakeTraceStream takes the address of the FILE pointer, not the pointer itself, so holder is a
  // local that lives as long as the stream.
  std::FILE* holder = trace.file();
  XDR stream;
  MakeTraceStream(&stream, &holder, 1);
  EXPECT_TRUE(routine(&stream, value));
  // A routine that opens an element must close it again, which brings the depth back to where it
  // started.
  EXPECT_EQ(TraceDepth(&stream), 1);
  return trace.Text();
}

// Renders the whole record and cuts out the lines between the field's opening and closing tags.
// The first opening tag of that name counts, so a field name that occurs earlier in a nested
// record would be picked instead.
std::string RenderField(const RecordDescriptor& record, const void* value, const char* field) {
  MemoryTrace trace;
  std::FILE* holder = trace.file();
  XDR stream;
  MakeTraceStream(&stream, &holder, 1);
  RenderRecord(&stream, record, value);
  const std::string text = trace.Text();
  const std::string open = "<" + std::string(field) + ">\n";
  const std::string close = "</" + std::string(field) + ">\n";
  const size_t from = text.find(open);
  const size_t to = text.find(close, from);
  // The missing field comes back as text, so the caller's comparison fails and prints the full
  // rendering.
  if (from == std::string::npos || to == std::string::npos) return "field missing:\n" + text;
  // The inner text still ends with the indentation of the closing tag: for clock_hour it is the
  // leaf line, its newline and 8 spaces. Cutting after the last newline drops those spaces and
  // leaves whole lines.
  std::string inner = text.substr(from + open.size(), to - from - open.size());
  // The closing tag's own indentation ends the inner text.
  return inner.substr(0, inner.find_last_of('\n') + 1);
}

TEST(TraceStream, IsToldApartFromEveryRealStream) {
  XDR memory;
  char buffer[8];
  xdrmem_create(&memory, buffer, sizeof buffer, XDR_ENCODE);
  EXPECT_FALSE(IsTraceStream(&memory));
  EXPECT_TRUE(IsTraceStream(&xml_trace_stream));
  // XDR routines read from the value when encoding, so a rendering takes the same path through
  // them as a real encode.
  EXPECT_EQ(xml_trace_stream.x_op, XDR_ENCODE);
  EXPECT_EQ(xml_trace_ops.x_putlong, &xml_trace_putlong);
  EXPECT_EQ(xml_trace_ops.x_putbytes, &xml_trace_putbytes);
  // The stream has no way to read bytes, so it can't be used for decoding.
  EXPECT_EQ(xml_trace_ops.x_getbytes, nullptr);
}

TEST(TraceRendering, OutcallCycleAsTheWorkedExample) {
  API_OUTCALL_CYCLE cycle{};
  // The first number is the hour, the second the minute. Each level adds 4 spaces: the record at
  // depth 1 starts at 4, its field at 8, the nested API_CLOCK at 12, that record's field at 16 and
  // the number at 20.
  cycle.oc_start = {8, 30};
  cycle.oc_end = {17, 5};
  EXPECT_EQ(Render(&vomax::xdr_API_OUTCALL_CYCLE, &cycle),
            Lines({{4, "<API_OUTCALL_CYCLE>"},
                   {8, "<oc_start>"},
                   {12, "<API_CLOCK>"},
                   {16, "<clock_hour>"},
                   {20, "<number value=\"8\"/>"},
                   {16, "</clock_hour>"},
                   {16, "<clock_minute>"},
                   {20, "<number value=\"30\"/>"},
                   {16, "</clock_minute>"},
                   {12, "</API_CLOCK>"},
                   {8, "</oc_start>"},
                   {8, "<oc_end>"},
                   {12, "<API_CLOCK>"},
                   {16, "<clock_hour>"},
                   {20, "<number value=\"17\"/>"},
                   {16, "</clock_hour>"},
                   {16, "<clock_minute>"},
                   {20, "<number value=\"5\"/>"},
                   {16, "</clock_minute>"},
                   {12, "</API_CLOCK>"},
                   {8, "</oc_end>"},
                   {4, "</API_OUTCALL_CYCLE>"}}));
}

TEST(TraceRendering, ListElementAsTheWorkedExample) {
  API_LIST_ELEMENT_DATA element{};
  element.sid = 77;
  // The element was zeroed above, so the bytes after the copied name are zero too.
  std::strcpy(element.list_id, "Sales");
  EXPECT_EQ(Render(&vomax::xdr_API_LIST_ELEMENT_DATA, &element),
            Lines({{4, "<API_LIST_ELEMENT_DATA>"},
                   {8, "<sid>"},
                   {12, "<number value=\"77\"/>"},
                   {8, "</sid>"},
                   {8, "<list_id>"},
                   {12, "<string value=\"Sales\"/>"},
                   {8, "</list_id>"},
                   {4, "</API_LIST_ELEMENT_DATA>"}}));
}

// The type and its only rendered field share one name, so the outer tag stands for the type and
// the inner one for the field. Code that reads a trace can't tell them apart by name, only by
// nesting.
TEST(TraceRendering, MailboxTypeWritesItsNameTwice) {
  mbox entry{};
  std::strcpy(entry.mbox, "4711");
  EXPECT_EQ(Render(&vomax::xdr_mbox, &entry), Lines({{4, "<mbox>"},
                                                      {8, "<mbox>"},
                                                      {12, "<string value=\"4711\"/>"},
                                                      {8, "</mbox>"},
                                                      {4, "</mbox>"}}));
}

// One field of one record and the leaf lines it renders (at 12 spaces).
struct LeafCase {
  // Printed with a failing comparison to tell which row of the table it was.
  const char* what;
  // Called only in the loop at the end of the test, so building the table renders nothing.
  std::function<std::string()> render;
  std::string expected;
};

// The 12 spaces follow from rendering at depth 1: the record stands at 4, its field at 8 and the
// leaf at 12.
std::string Leaf(const std::string& element) { return std::string(12, ' ') + element + "\n"; }

// Joins the pairs with single spaces and none at the ends: Pairs(3, "41") gives "41 41 41".
std::string Pairs(int count, const char* pair) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i == 0 ? "" : " ") + std::string(pair);
  return out;
}

template <typename T>
std::function<std::string()> Field(const RecordDescriptor& record, std::function<void(T*)> fill, const char* field) {
  // The record is captured by reference, so it must outlive the closure, as the descriptors passed
  // here do; fill and the field pointer are copied.
  return [&record, fill, field] {
    // Starting from zero makes each byte that fill does not touch predictable, such as the end of
    // a short text.
    T value{};
    fill(&value);
    return RenderField(record, &value, field);
  };
}

// Copies exactly length bytes and adds no terminator, so a text of 7 can fill list_id to its last
// byte. The length must not exceed the field, and the text must outlive the closure, since only
// its pointer is kept.
std::function<std::string()> Text(const char* text, size_t length) {
  return Field<API_LIST_ELEMENT_DATA>(
      vomax::API_LIST_ELEMENT_DATA_descriptor,
      [text, length](API_LIST_ELEMENT_DATA* v) { std::memcpy(v->list_id, text, length); }, "list_id");
}

// Text is cut at the first character that is not a letter, digit or space, and "unprintable"
// stands in if nothing is left. A text without a terminator loses its last character. Secret bytes
// appear as one "**" per byte, so their number stays visible, while secret strings become the
// fixed word "masked". Opaque data is padded to a multiple of 4: 65 bytes need 3 more to reach 68,
// and the padding gets a leaf of its own.
TEST(TraceRendering, LeavesShowWhatTheirKindAllows) {
  const std::vector<LeafCase> cases = {
      {"a quote ends the text", Text("O'Brien", 7), Leaf("<string value=\"O\"/>")},
      {"a hyphen ends the text", Text("Anne-Ma", 7), Leaf("<string value=\"Anne\"/>")},
      {"an empty text", Text("", 0), Leaf("<string value=\"unprintable\"/>")},
      {"a text beginning with a dot", Text(".x", 2), Leaf("<string value=\"unprintable\"/>")},
      {"seven letters without a terminator", Text("Abcdefg", 7), Leaf("<string value=\"Abcdef\"/>")},
      {"spaces alone", Text("   ", 3), Leaf("<string value=\"   \"/>")},
      {"digits and both cases", Text("Az09 z", 6), Leaf("<string value=\"Az09 z\"/>")},
      {"an accented letter ends the text", Text("Jos\xE9", 4), Leaf("<string value=\"Jos\"/>")},
      {"char 0xFF is sign-extended",
       Field<API_CLOCK>(vomax::API_CLOCK_descriptor, [](API_CLOCK* v) { v->clock_hour = static_cast<char>(0xFF); },
                        "clock_hour"),
       Leaf("<number value=\"-1\"/>")},
      {"short 0x8000",
       Field<API_SYS_DATA_UPDATE>(vomax::API_SYS_DATA_UPDATE_descriptor,
                                  [](API_SYS_DATA_UPDATE* v) { v->login_retries = static_cast<int16_t>(0x8000); },
                                  "login_retries"),
       Leaf("<number value=\"-32768\"/>")},
      {"u_long 2^31 shows its 32 bits signed",
       Field<put_property_RESP>(vomax::put_property_RESP_descriptor,
                                [](put_property_RESP* v) { v->instance = 0x80000000u; }, "instance"),
       Leaf("<number value=\"-2147483648\"/>")},
      {"u_short above 2^15 stays positive",
       Field<register_event_notification_RQST>(vomax::register_event_notification_RQST_descriptor,
                                               [](register_event_notification_RQST* v) { v->inet_port = 40000; },
                                               "inet_port"),
       Leaf("<number value=\"40000\"/>")},
      {"8192 bytes of file data",
       Field<put_message_component_RQST>(vomax::put_message_component_RQST_descriptor,
                                         [](put_message_component_RQST* v) { std::memset(v->file_data, 0xAB, 8192); },
                                         "file_data"),
       Leaf("<binary-data len=\"8192\"/>")},
      {"opaque[65] and its padding",
       Field<server_login_RQST>(vomax::server_login_RQST_descriptor,
                                [](server_login_RQST* v) { std::memset(v->service_name, 0x41, 65); }, "service_name"),
       Leaf("<binary value=\"" + Pairs(65, "41") + "\"/>") + Leaf("<binary value=\"00 00 00\"/>")},
      {"des_key of an administrator's login",
       Field<admin_login_RQST>(vomax::admin_login_RQST_descriptor,
                               [](admin_login_RQST* v) { std::memset(v->des_key, 0x5A, 8); }, "des_key"),
       Leaf("<binary value=\"" + Pairs(8, "**") + "\"/>")},
      {"passwd of an administrator's login",
       Field<admin_login_RQST>(vomax::admin_login_RQST_descriptor,
                               [](admin_login_RQST* v) { std::memset(v->passwd, 0x11, 16); }, "passwd"),
       Leaf("<binary value=\"" + Pairs(16, "**") + "\"/>")},
      {"ext_security of an administrator's login",
       Field<admin_login_RQST>(vomax::admin_login_RQST_descriptor,
                               [](admin_login_RQST* v) { std::memset(v->ext_security, 0x22, 16); }, "ext_security"),
       Leaf("<binary value=\"" + Pairs(16, "**") + "\"/>")},
      {"new_passwd of a subscriber's login",
       Field<subscriber_login_RQST>(vomax::subscriber_login_RQST_descriptor,
                                    [](subscriber_login_RQST* v) { std::memset(v->new_passwd, 0x33, 16); },
                                    "new_passwd"),
       Leaf("<binary value=\"" + Pairs(16, "**") + "\"/>")},
      {"passwd of a trusted server",
       Field<API_TRUSTED_SVR_DATA>(vomax::API_TRUSTED_SVR_DATA_descriptor,
                                   [](API_TRUSTED_SVR_DATA* v) { std::strcpy(v->passwd, "Secret"); }, "passwd"),
       Leaf("<string value=\"masked\"/>")},
      {"des_key of the administration data",
       Field<API_ADMIN_DATA_4>(vomax::API_ADMIN_DATA_4_descriptor,
                               [](API_ADMIN_DATA_4* v) { std::strcpy(v->des_key, "Key1234"); }, "des_key"),
       Leaf("<string value=\"masked\"/>")},
      {"a number array renders every entry whatever the count",
       Field<API_SUBSCRIBER_GREETING_MAP_4>(vomax::API_SUBSCRIBER_GREETING_MAP_4_descriptor,
                                            [](API_SUBSCRIBER_GREETING_MAP_4* v) {
                                              // Entry 1 and the rest of the record stay zero, yet
                                              // three leaves are expected: 1, 0 and -3. The
                                              // array's fixed length decides, not a count stored
                                              // beside it.
                                              v->grtg_map[0] = 1;
                                              v->grtg_map[2] = -3;
                                            },
                                            "grtg_map"),
       Leaf("<number value=\"1\"/>") + Leaf("<number value=\"0\"/>") + Leaf("<number value=\"-3\"/>")},
  };
  for (const LeafCase& c : cases) EXPECT_EQ(c.render(), c.expected) << c.what;
}

TEST(TraceRendering, BinaryLeafSwitchesToItsLengthAbove256Bytes) {
  // One byte more than the longest block still shown in full, so the two calls below test both
  // sides of the limit: 256 bytes give their pairs, 257 only the length.
  std::vector<char> bytes(257, '\x0F');
  MemoryTrace trace;
  std::FILE* holder = trace.file();
  XDR stream;
  // At depth 0 a leaf still gets one leading space, as the expected text shows, not none.
  MakeTraceStream(&stream, &holder, 0);
  xml_trace_putbytes(&stream, bytes.data(), 256);
  xml_trace_putbytes(&stream, bytes.data(), 257);
  EXPECT_EQ(trace.Text(), " <binary value=\"" + Pairs(256, "0F") + "\"/>\n <binary-data len=\"257\"/>\n");
}

TEST(TraceRendering, AStreamWithoutATraceFileWritesNothing) {
  API_TM tm{};
  // The holder exists but holds no file. The routine must still return true, so that a caller sees
  // no failure just because tracing is off.
  std::FILE* none = nullptr;
  XDR stream;
  MakeTraceStream(&stream, &none, 1);
  EXPECT_TRUE(vomax::xdr_API_TM(&stream, &tm));
  // A plain copy of the shared stream, used without MakeTraceStream and so without a holder or
  // depth given to it; this must work as well.
  XDR bare = xml_trace_stream;
  EXPECT_TRUE(vomax::xdr_API_TM(&bare, &tm));
}

// Fills every byte of a value with a pattern that a coding or rendering
// would show if it changed it.
std::vector<char> Pattern(size_t size, unsigned seed) {
  // A fixed seed gives the same bytes on each run, so a failure can be repeated. The cast keeps
  // the low 8 bits of each random number.
  std::mt19937 random(seed);
  std::vector<char> bytes(size);
  for (char& b : bytes) b = static_cast<char>(random());
  return bytes;
}

struct WireSizeCase {
  const char* type;
  // The number of bytes the type takes when encoded, padding included; its size in memory comes
  // from the record's descriptor.
  size_t size;
};
const WireSizeCase kWireSizes[] = {
#include "messaging/protocol/tests/wire_sizes.inc"
};

// Every type: coding on a real stream never reaches an open trace (nor its
// handle's handy field) and gives the protocol's wire size; a rendering
// leaves the value and the depth as it found them and closes what it opens.
TEST(TraceRendering, EveryRecordCodesAndRendersWithoutSideEffects) {
  // Ties the table to the list of records: a record added to one but not the other fails here,
  // before the loop.
  ASSERT_EQ(std::size(kWireSizes), vomax::kAllRecordCount);
  MemoryTrace open_trace;
  // Switches tracing on for the whole loop, so that anything the real streams below wrongly write
  // to it shows up in open_trace.
  vomax_xml_trace(open_trace.file());
  for (const WireSizeCase& c : kWireSizes) {
    const RecordDescriptor* record = vomax::FindRecord(c.type);
    ASSERT_NE(record, nullptr) << c.type;
    // Random bytes also fill the text fields, so strings may lack a terminator and numbers take
    // odd values; coding and rendering must cope with both.
    std::vector<char> value = Pattern(record->memory_size, 7);
    const std::vector<char> before = value;

    // The 8 spare bytes let an encoding that is slightly too long run on and fail the size check
    // below with its true position, instead of just failing to encode.
    std::vector<char> wire(c.size + 8, 0);
    XDR encoder;
    xdrmem_create(&encoder, wire.data(), static_cast<u_int>(wire.size()), XDR_ENCODE);
    // Noted before coding, because the room used is the difference: a write to this field by the
    // tracing side would upset it even if the position were right.
    const u_int room_before = encoder.x_handy;
    ASSERT_TRUE(vomax::CodeRecord(&encoder, *record, value.data())) << c.type;
    EXPECT_EQ(xdr_getpos(&encoder), c.size) << c.type;
    // The memory stream keeps its room left in the handy field.
    EXPECT_EQ(room_before - encoder.x_handy, c.size) << c.type;
    std::vector<char> decoded(record->memory_size, 0);
    XDR decoder;
    // The decoder gets exactly the wire size, without the spare bytes, so a decode that wants more
    // than the encoder wrote fails.
    xdrmem_create(&decoder, wire.data(), static_cast<u_int>(c.size), XDR_DECODE);
    ASSERT_TRUE(vomax::CodeRecord(&decoder, *record, decoded.data())) << c.type;
    // The decoded value is encoded again and compared on the wire, not in memory: gaps between
    // struct members are not transmitted, so they hold pattern bytes in one value and zeros in the
    // other.
    std::vector<uint8_t> again;
    ASSERT_TRUE(vomax::EncodeRecord(*record, decoded.data(), &again));
    EXPECT_EQ(0, std::memcmp(again.data(), wire.data(), c.size)) << c.type;
    // Checked after an encode, a decode and a second encode, so none of the three may have written
    // to the open trace.
    EXPECT_EQ(open_trace.Text(), "") << c.type;

    MemoryTrace trace;
    std::FILE* rendering = trace.file();
    XDR stream;
    // Starts at depth 3, so the outermost tags stand at 12 spaces, which the search for the
    // closing tag relies on.
    MakeTraceStream(&stream, &rendering, 3);
    EXPECT_TRUE(vomax::CodeRecord(&stream, *record, value.data())) << c.type;
    EXPECT_EQ(TraceDepth(&stream), 3) << c.type;
    // The stream encodes, so the routines get a pointer they could write through; masking secrets,
    // for one, must not touch the caller's data.
    EXPECT_EQ(value, before) << c.type;
    const std::string text = trace.Text();
    // The record's closing tag must be the last line. That line is 12 spaces, "</", the type name,
    // ">" and a newline, so 16 characters plus the name, and it has to start that far before the
    // end.
    EXPECT_EQ(text.rfind(std::string(12, ' ') + "</" + c.type + ">\n"), text.size() - 16 - std::strlen(c.type))
        << c.type;
    size_t opened = 0, closed = 0;
    // Visits each "<" and sorts it into closing tag, leaf or opening tag. A leaf is neither
    // counted as opened nor as closed.
    for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
      if (text.compare(at, 2, "</") == 0) {
        ++closed;
      } else if (text.find("/>", at) != text.find('\n', at) - 2) {
        // Reached when the line does not end in "/>". For a leaf the next "/>" sits 2 characters
        // before the newline; for an opening tag it lies on a later line or is not found at all.
        ++opened;
      }
    }
    EXPECT_EQ(opened, closed) << c.type;
  }
  // Takes the trace away before open_trace goes out of scope and closes its file, so that later
  // calls don't write to a closed stream.
  vomax_xml_trace(nullptr);
}

}  // namespace
}  // namespace nim::dravik
