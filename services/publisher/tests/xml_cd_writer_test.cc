/*
 * The writer's output is checked in two ways: line by line against exact text, and by reading the
 * joined lines back with Qt's XML parser and comparing the result with the original fields. A
 * Change holds plain values, Descriptor turns it into the CORBA structure, Write renders that with
 * a fixed clock, and Parse collects the elements or the error. XmlCDWriter::Escape is also called
 * directly, for markup, control characters and bytes that are not UTF-8. Only the last test lets
 * the writer use the system's clock.
 */
#include "publisher/xml_cd_writer.h"

#include <gtest/gtest.h>

#include <QString>
#include <QXmlStreamReader>

#include <string>
#include <vector>

namespace nim::pastrel {
namespace {

// 10 December 2026, 15:37:50 local time.
std::tm FixedTime() {
  // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 come out as 12/10/26 in the
  // timestamp line.
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 10;
  t.tm_hour = 15;
  t.tm_min = 37;
  t.tm_sec = 50;
  return t;
}

// The defaults are the values the thirteen-line test expects, so a test sets only the fields it is
// about. Changing a default means changing that expected text too.
struct Change {
  int32_t trans_id = 7;
  std::string context = "_tid=7";
  int32_t source_id = 2;
  std::string source = "LDAP";
  std::string user = "admin";
  std::vector<std::string> values;
};

Nim::ChangeDescriptor Descriptor(const Change& c) {
  Nim::ChangeDescriptor cd;
  cd.transID = c.trans_id;
  cd.trans_context = c.context.c_str();
  cd.source_id = c.source_id;
  cd.source_name = c.source.c_str();
  cd.username = c.user.c_str();
  // The password and the OID are filled in although no expected line holds them: the exact
  // comparison of the thirteen lines would fail if the writer put either into the document.
  cd.userpwd = "secret";
  cd.OID = "oid";
  // The sequence needs its length before elements are assigned by index. With no values it is 0
  // and the loop does not run.
  cd.valStrings.length(static_cast<CORBA::ULong>(c.values.size()));
  for (size_t i = 0; i < c.values.size(); ++i) cd.valStrings[static_cast<CORBA::ULong>(i)] = c.values[i].c_str();
  return cd;
}

// The temporary descriptor lives until the end of the whole expression, so it still exists while
// GetLines runs.
std::vector<std::string> Write(const Change& c) { return XmlCDWriter(Descriptor(c), FixedTime).GetLines(); }

// What a subscriber's parser reads from the document: the text of every
// element by name, in document order, or the parser's error.
struct Parsed {
  // Empty when the document was read to its end and its root is changeDescriptor.
  std::string error;
  std::vector<std::pair<std::string, std::string>> elements;
  // Gives the first element of that name. The marker for a missing one keeps it apart from an
  // element that is present but empty.
  std::string Text(const std::string& name) const {
    for (const auto& [n, t] : elements)
      if (n == name) return t;
    return "<absent>";
  }
  // Keeps document order, so the addresses and values of the data can be paired by their index.
  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& [n, t] : elements)
      if (n == name) out.push_back(t);
    return out;
  }
};

Parsed Parse(const std::vector<std::string>& lines) {
  std::string document;
  // The first line brings its own line feed, so a blank line follows the XML declaration, which
  // XML allows there.
  for (const std::string& line : lines) document += line + "\n";
  // The parser gets the raw bytes and decodes them itself, so a wrongly encoded byte shows up as
  // its error instead of being repaired by a conversion beforehand.
  QXmlStreamReader reader(QByteArray::fromStdString(document));
  Parsed parsed;
  std::string root;
  while (!reader.atEnd()) {
    reader.readNext();
    if (reader.isStartElement()) {
      const std::string name = reader.name().toString().toStdString();
      if (root.empty()) root = name;
      // These three elements hold other elements, on which readElementText would report an error.
      // They are only walked through; the others are read as text up to their end tag.
      if (name != "changeDescriptor" && name != "cdDataSet" && name != "cdDatum") {
        parsed.elements.emplace_back(name, reader.readElementText().toStdString());
      }
    }
  }
  if (reader.hasError()) parsed.error = reader.errorString().toStdString();
  // Added to a parser error rather than replacing it, so a broken document with a wrong root shows
  // both.
  if (root != "changeDescriptor") parsed.error += " root " + root;
  return parsed;
}

TEST(XmlCDWriterTest, ChangeWithoutValuesIsThirteenLines) {
  // Without values there is no type to read, so it is "unknown", and the data set is written all
  // the same, with nothing between its tags.
  const auto lines = Write(Change{});
  const std::vector<std::string> expected = {
      "<?xml version=\"1.0\"?>\n",
      "<!DOCTYPE changeDescriptor >",
      "<changeDescriptor version = '1.0'>",
      "<transID>7</transID>",
      "<timestamp>12/10/26-15:37:50</timestamp>",
      "<transContext>_tid=7</transContext>",
      "<sourceDSMID>2</sourceDSMID>",
      "<sourceName>LDAP</sourceName>",
      "<userID>admin</userID>",
      "<zqmType>unknown</zqmType>",
      "<cdDataSet>",
      "</cdDataSet>",
      "</changeDescriptor>",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(Parse(lines).error, "");
}

TEST(XmlCDWriterTest, Table) {
  struct Row {
    const char* what;
    Change change;
    // Lines expected from line 4 on, where they differ from the header.
    std::vector<std::pair<size_t, std::string>> lines;
    // Thirteen lines plus four for each value written: one value gives 17 and two give 21. A value
    // without "=" adds none, so the three values of without_eq also give 21.
    size_t count;
    // (address, value) pairs a parser reads back.
    std::vector<std::pair<std::string, std::string>> data;
  };
  // Only the first value decides the type: "reset=1" has no dot, so the type is unknown although
  // User.cn follows.
  Change first_without_dot;
  first_without_dot.values = {"reset=1", "User.cn=Ann"};
  Change split_at_first_eq;
  split_at_first_eq.values = {"a=b=c"};
  Change without_eq;
  without_eq.values = {"User.cn=Ann", "User.flag", "User.sn=Lee"};
  Change markup_values;
  markup_values.values = {"User.note=<b>&\"x\"</b>", "User.a<b=1>0"};
  Change markup_header;
  markup_header.source = "Dir<A>&B";
  markup_header.user = "cn=<Ann>&Co";
  markup_header.context = "_a=<1>&";
  // The type is cut from the address and must be escaped as well: Us&er becomes Us&amp;er in its
  // element.
  markup_header.values = {"Us&er.cn=Ann"};
  Change negative;
  negative.trans_id = -5;
  negative.source_id = -1;
  const Row rows[] = {
      {"type unknown when first value has no dot", first_without_dot, {{9, "<zqmType>unknown</zqmType>"}}, 21,
       {{"reset", "1"}, {"User.cn", "Ann"}}},
      {"split at the first =", split_at_first_eq,
       {{9, "<zqmType>unknown</zqmType>"}, {11, "<cdDatum>"}, {12, "<cdAddress>a</cdAddress>"},
        {13, "<cdValue>b=c</cdValue>"}, {14, "</cdDatum>"}},
       17, {{"a", "b=c"}}},
      {"value without = left out", without_eq, {{9, "<zqmType>User</zqmType>"}, {15, "<cdDatum>"},
                                                 {16, "<cdAddress>User.sn</cdAddress>"}},
       21, {{"User.cn", "Ann"}, {"User.sn", "Lee"}}},
      {"markup in address and value", markup_values,
       {{13, "<cdValue>&lt;b&gt;&amp;\"x\"&lt;/b&gt;</cdValue>"}, {16, "<cdAddress>User.a&lt;b</cdAddress>"},
        {17, "<cdValue>1&gt;0</cdValue>"}},
       21, {{"User.note", "<b>&\"x\"</b>"}, {"User.a<b", "1>0"}}},
      {"markup in the header fields", markup_header,
       {{5, "<transContext>_a=&lt;1&gt;&amp;</transContext>"}, {7, "<sourceName>Dir&lt;A&gt;&amp;B</sourceName>"},
        {8, "<userID>cn=&lt;Ann&gt;&amp;Co</userID>"}, {9, "<zqmType>Us&amp;er</zqmType>"}},
       17, {{"Us&er.cn", "Ann"}}},
      {"negative numbers", negative, {{3, "<transID>-5</transID>"}, {6, "<sourceDSMID>-1</sourceDSMID>"}}, 13, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto lines = Write(row.change);
    // ASSERT, because the checks below index into the lines and would read past the end of a
    // shorter list.
    ASSERT_EQ(lines.size(), row.count);
    for (const auto& [index, text] : row.lines) EXPECT_EQ(lines[index], text) << "line " << index + 1;
    EXPECT_EQ(lines[4], "<timestamp>12/10/26-15:37:50</timestamp>");
    for (size_t i = 0; i < lines.size(); ++i) {
      // Only the first line may hold a line feed, and only as its last character. In the others
      // find must come back with npos.
      EXPECT_EQ(lines[i].find('\n'), i == 0 ? lines[i].size() - 1 : std::string::npos) << "line " << i + 1;
    }
    EXPECT_EQ(lines.back(), "</changeDescriptor>");

    const Parsed parsed = Parse(lines);
    ASSERT_EQ(parsed.error, "");
    // Compared with the text as it was before escaping, so the writer and a parser together must
    // give back the original.
    EXPECT_EQ(parsed.Text("sourceName"), row.change.source);
    EXPECT_EQ(parsed.Text("userID"), row.change.user);
    EXPECT_EQ(parsed.Text("transContext"), row.change.context);
    EXPECT_EQ(parsed.Text("transID"), std::to_string(row.change.trans_id));
    const auto addresses = parsed.All("cdAddress");
    const auto values = parsed.All("cdValue");
    // Both sizes are checked before the loop, which indexes the two lists alongside the expected
    // pairs.
    ASSERT_EQ(addresses.size(), row.data.size());
    ASSERT_EQ(values.size(), row.data.size());
    for (size_t i = 0; i < row.data.size(); ++i) {
      EXPECT_EQ(addresses[i], row.data[i].first);
      EXPECT_EQ(values[i], row.data[i].second);
    }
  }
}

// The three markup characters become references; control characters an
// XML document cannot hold (a store's separators among them) become "?".
TEST(XmlCDWriterTest, EscapeReplacesTheMarkupAndTheForbiddenCharacters) {
  std::string text = "a<b>c&d'e\"f\xC3\xB1";
  // Escape changes the string in place. Quotes and the two bytes of a valid UTF-8 letter stay, and
  // each "&" is replaced once: "<" becomes "&lt;", not "&amp;lt;".
  XmlCDWriter::Escape(text);
  EXPECT_EQ(text, "a&lt;b&gt;c&amp;d'e\"f\xC3\xB1");
  // The literal is split after \x1f because a hex escape takes in all hex digits that follow, and
  // A and D are such digits. The null is added as a character, since a C string would end at it.
  // Tab, carriage return and line feed are allowed in XML and stay.
  std::string separated = std::string("store\x1f" "ADD\tx\r\ny") + '\0' + "z\x01";
  XmlCDWriter::Escape(separated);
  EXPECT_EQ(separated, "store?ADD\tx\r\ny?z?");
  std::string plain = "plain";
  XmlCDWriter::Escape(plain);
  EXPECT_EQ(plain, "plain");
}

// Bytes that are no UTF-8 character become "?" like control characters,
// so that a strict parser reads every document.
TEST(XmlCDWriterTest, BytesThatAreNotUtf8AreReplacedAndTheDocumentParses) {
  const struct {
    std::string value;
    std::string escaped;
  } cases[] = {
      {"Jos\xe9", "Jos?"},
      {"\xff\xfe", "??"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xc0\xaf", "??"},                     // overlong form
      {"\xed\xa0\x80", "???"},                // surrogate
      {"\xef\xbf\xbe", "???"},                // U+FFFE
      {"cut \xe2\x82", "cut ??"},             // sequence cut short
      {"\xf4\x90\x80\x80", "????"},           // above U+10FFFF
  };
  for (const auto& c : cases) {
    std::string text = c.value;
    XmlCDWriter::Escape(text);
    EXPECT_EQ(text, c.escaped) << ::testing::PrintToString(c.value);
    Change change;
    // The second value shows that a broken sequence at the end of the first does not swallow what
    // comes after it.
    change.values = {"User.cn=" + c.value, "User.sn=Lee"};
    change.source = "src" + c.value;
    const Parsed parsed = Parse(Write(change));
    EXPECT_EQ(parsed.error, "") << ::testing::PrintToString(c.value);
    EXPECT_EQ(parsed.All("cdValue"), (std::vector<std::string>{c.escaped, "Lee"}));
  }
}

TEST(XmlCDWriterTest, SystemClockStampsTodaysDate) {
  const auto lines = XmlCDWriter(Descriptor(Change{})).GetLines();
  const std::tm now = SystemLocalTime();
  // The 20 characters are the tag's 11, the date's 8 and the dash. The time of day is checked only
  // by the line's length below, as the clock may move on between the two readings.
  EXPECT_EQ(lines[4].substr(0, 20), "<timestamp>" + FormatDate(now) + "-");
  EXPECT_EQ(lines[4].size(), std::string("<timestamp>12/10/26-15:37:50</timestamp>").size());
}

}  // namespace
}  // namespace nim::pastrel
