/*
 * Most rules are checked by one table whose rows each hold a subscriber's type entries, the lines
 * of a change, the xml mode and the answer SubscriberFilter::Accepts must give. The changes are
 * raw lines or the lines XmlCDWriter makes of a descriptor, so the filter reads what the writer
 * really produces. Separate tests take the steps apart: finding a change's type, splitting an
 * entry into rules, collecting variables and the lexer's built-in table. The last test runs the
 * table again in a copy of this program, first without and then with a Lexer.cfg beside it.
 */
#include "publisher/subscriber_filter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "publisher/xml_cd_writer.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace nim::pastrel {
namespace {

using Lines = std::vector<std::string>;

// Serves as the writer's clock, so the XML rows do not depend on the time of the run. tm_year
// counts from 1900 and tm_mon from 0: 126 and 11 stand for December 2026. The time of day stays
// 00:00:00, as no row looks at it.
std::tm FixedTime() {
  std::tm t{};
  t.tm_year = 126;
  t.tm_mon = 11;
  t.tm_mday = 10;
  return t;
}

// The XML rendering of a change with these value strings.
Lines Xml(const Lines& values) {
  Nim::ChangeDescriptor cd;
  cd.transID = 1;
  cd.source_id = 1;
  // A CORBA sequence has to be given its length before its elements may be assigned by index.
  cd.valStrings.length(static_cast<CORBA::ULong>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) cd.valStrings[static_cast<CORBA::ULong>(i)] = values[i].c_str();
  return XmlCDWriter(cd, FixedTime).GetLines();
}

// The raw rendering: the value strings, the date line and the user.
Lines Raw(Lines values) {
  // The two lines go behind the values because the type is read from the front of the change.
  // Neither holds a "=", so they add no variable. The list is taken by value, so the caller's own
  // stays as it was.
  values.push_back("12/10/26 15:37:50");
  values.push_back("admin");
  return values;
}

// One call of Accepts with its expected answer. The text in what is printed when the row fails,
// and xml is handed on as the mode, so it can be set against the form of the lines on purpose.
struct Row {
  const char* what;
  Lines entries;
  Lines change;
  bool xml;
  bool accepted;
};

// The rows also run in a copy of this program beside a hostile Lexer.cfg
// (FilterTable.RunsWithoutAndDespiteLexerCfg), so they are kept in one test
// that does not depend on anything else of the process.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"type names ignore case", {"user"}, Raw({"User.cn=Ann"}), false, true},
      {"EQ accepts the match", {"User=EQ(User.cn,'Ann')"}, Raw({"User.cn=Ann"}), false, true},
      {"EQ refuses another value", {"User=EQ(User.cn,'Ann')"}, Raw({"User.cn=Bob"}), false, false},
      {"* matches any value", {"User=EQ(User.mail,'*')"}, Raw({"User.cn=Ann", "User.mail=a@b"}), false, true},
      {"* matches an absent value", {"User=EQ(User.mail,'*')"}, Raw({"User.cn=Ann"}), false, true},
      {"| needs both: both hold", {"User=NOTEQ(User.cn,'Ann')|EQ(User.sn,'Lee')"}, Raw({"User.cn=Bob", "User.sn=Lee"}),
       false, true},
      {"| needs both: first fails", {"User=NOTEQ(User.cn,'Ann')|EQ(User.sn,'Lee')"},
       Raw({"User.cn=Ann", "User.sn=Lee"}), false, false},
      {"| needs both: second fails", {"User=NOTEQ(User.cn,'Ann')|EQ(User.sn,'Lee')"},
       Raw({"User.cn=Bob", "User.sn=Kim"}), false, false},
      {"too few arguments pass", {"User=EQ(User.cn)"}, Raw({"User.cn=Bob"}), false, true},
      {"first matching entry decides", {"User=EQ(User.cn,'Ann')", "User"}, Raw({"User.cn=Bob"}), false, false},
      {"later entries of other types are looked at", {"Group", "User"}, Raw({"User.cn=Bob"}), false, true},
      {"no entry for the type", {"Group", "Phone=EQ(Phone.x,'*')"}, Raw({"User.cn=Ann"}), false, false},
      {"no entries at all", {}, Raw({"User.cn=Ann"}), false, false},
      {"empty rule part accepts", {"User=|"}, Raw({"User.cn=Bob"}), false, true},
      {"first line without dot is the type", {"RESET"}, Raw({"Reset"}), false, true},
      {"first line without dot: prefix is no type", {"Reset"}, Raw({"ResetAll=1"}), false, false},
      {"; lines skipped", {"User=EQ(User.cn,'Ann')"}, Raw({";Group.x=1", "User.cn=Ann"}), false, true},
      {"; lines are not the type", {"Group"}, Raw({";Group.x=1", "User.cn=Ann"}), false, false},
      {"variables ignore case", {"User=EQ(user.CN,'Ann')"}, Raw({"User.cn=Ann"}), false, true},
      {"first line of a name counts", {"User=EQ(User.cn,'Ann')"}, Raw({"User.cn=Ann", "USER.CN=Bob"}), false, true},
      {"absent variable compares as empty", {"Reset=EQ(Reset.x,'y')"}, Raw({"Reset"}), false, false},
      {"xml: type from the type element", {"User"}, Xml({"User.cn=Ann"}), true, true},
      {"xml: other type refused", {"Group"}, Xml({"User.cn=Ann"}), true, false},
      {"xml: no value variables", {"User=EQ(User.cn,'Ann')"}, Xml({"User.cn=Ann"}), true, false},
      {"xml: unknown type", {"unknown"}, Xml({"reset"}), true, true},
      {"xml: escaped type read back", {"A&B"}, Xml({"A&B.x=1"}), true, true},
      {"xml mode on raw lines falls back to the first line", {"User"}, Raw({"User.cn=Ann"}), true, true},
      {"raw mode does not read the type element", {"User"}, Xml({"User.cn=Ann"}), false, false},
      // A DN holds "=": its variable is named up to the first "=".
      {"DN value: issue's rule", {"User=EQ(User.dn,'cn=Ann,o=Org')"}, Raw({"User.dn=cn=Ann,o=Org"}), false, true},
      {"DN value is readable", {"User=NOTEQ(User.dn,'')"}, Raw({"User.dn=cn=Ann,o=Org"}), false, true},
      {"DN value compares", {"User=EQ(SUB(User.dn,0,6),'cn=Ann')"}, Raw({"User.dn=cn=Ann,o=Org"}), false, true},
      {"DN value compares: other", {"User=EQ(SUB(User.dn,0,6),'cn=Bob')"}, Raw({"User.dn=cn=Ann,o=Org"}), false,
       false},
      // AND and PRESENT are no functions here: their calls leave values over,
      // the expression is empty and the change passes.
      {"AND is a literal", {"User=AND(EQ(User.cn,'Bob'),EQ(User.cn,'Bob'))"}, Raw({"User.cn=Ann"}), false, true},
      {"PRESENT is a literal", {"User=PRESENT(User.mail)"}, Raw({"User.cn=Ann"}), false, true},
      {"LOOKUP is a literal", {"User=EQ(LOOKUP,'LOOKUP')"}, Raw({"User.cn=Ann"}), false, true},
      {"+ is no delimiter", {"User=EQ(User.a+b,'1')"}, Raw({"User.a+b=1"}), false, true},
      {"SUB", {"User=EQ(SUB(User.cn,0,1),'B')"}, Raw({"User.cn=Ann"}), false, false},
      {"STRCAT", {"User=EQ(STRCAT(User.givenName,User.sn),'AnnLee')"},
       Raw({"User.givenName=Ann", "User.sn=Lee"}), false, true},
      {"IF", {"User=IF(EQ(User.cn,'Ann'),'FALSE','TRUE')"}, Raw({"User.cn=Ann"}), false, false},
      {"IF other branch", {"User=IF(EQ(User.cn,'Ann'),'FALSE','TRUE')"}, Raw({"User.cn=Bob"}), false, true},
      {"CIEQ", {"User=CIEQ(User.cn,'ANN')"}, Raw({"User.cn=Ann"}), false, true},
      {"EQ keeps case", {"User=EQ(User.cn,'ANN')"}, Raw({"User.cn=Ann"}), false, false},
      {"NOTEQ", {"User=NOTEQ(User.cn,'Ann')"}, Raw({"User.cn=Ann"}), false, false},
      {"FINDPOS", {"User=EQ(FINDPOS(User.mail,'@corp'),'3')"}, Raw({"User.mail=ann@corp.com"}), false, true},
      {"FINDPOS absent", {"User=EQ(FINDPOS(User.mail,'@corp'),'3')"}, Raw({"User.mail=ann@home.com"}), false, false},
  };
  return rows;
}

TEST(FilterTable, Rows) {
  const SubscriberFilter filter;
  for (const Row& row : Rows()) {
    // EXPECT rather than ASSERT, so that one failing row does not hide the rows after it.
    EXPECT_EQ(filter.Accepts(row.entries, row.change, row.xml), row.accepted) << row.what;
  }
}

TEST(SubscriberFilterTest, ChangeType) {
  // A change without lines has the type NONE in both modes, so callers get a name even for empty
  // input.
  EXPECT_EQ(GetChangeType({}, false), "NONE");
  EXPECT_EQ(GetChangeType({}, true), "NONE");
  EXPECT_EQ(GetChangeType({"User.cn=Ann"}, false), "User");
  EXPECT_EQ(GetChangeType({"Reset"}, false), "Reset");
  // Lines starting with ";" are passed over while another line follows. Here there are only such
  // lines, so the last one is used and cut at its dot: ";c.d=1" gives ";c".
  EXPECT_EQ(GetChangeType({";a.b", ";c.d=1"}, false), ";c");
  // An empty first line is not passed over: the type is empty, although the next line would name
  // User.
  EXPECT_EQ(GetChangeType({"", "User.cn=Ann"}, false), "");
  EXPECT_EQ(GetChangeType({"x", "<zqmType>Phone</zqmType>"}, true), "Phone");
  // Without the closing tag the element does not count, even in xml mode. The first line is then
  // read as a raw one and, having no dot, is the type as a whole.
  EXPECT_EQ(GetChangeType({"<zqmType>Phone", "User.cn=Ann"}, true), "<zqmType>Phone");
}

TEST(SubscriberFilterTest, EntriesAndVariables) {
  const TypeEntry plain = SplitTypeEntry("User");
  EXPECT_EQ(plain.type, "User");
  EXPECT_TRUE(plain.rules.empty());
  // The entry is cut at its first "=", so the one inside 'x=y' stays part of the rule. The doubled
  // and the trailing "|" leave empty parts, which are dropped: two rules remain.
  const TypeEntry ruled = SplitTypeEntry("User=EQ(a.b,'x=y')||NOTEQ(a.c,'z')|");
  EXPECT_EQ(ruled.type, "User");
  EXPECT_EQ(ruled.rules, (Lines{"EQ(a.b,'x=y')", "NOTEQ(a.c,'z')"}));
  EXPECT_TRUE(SplitTypeEntry("User=").rules.empty());

  // Five lines leave three variables. "user.DN" is the same name as "User.dn" in another case, and
  // the first line wins; "flag" has no "=" and is left out. "=empty" counts under the empty name,
  // and "User.sn=" is present with an empty value.
  const auto vars = ChangeVariables({"User.dn=cn=Ann,o=Org", "user.DN=other", "flag", "=empty", "User.sn="});
  ASSERT_EQ(vars.size(), 3u);
  EXPECT_EQ(vars.at("USER.DN"), "cn=Ann,o=Org");
  EXPECT_EQ(vars.at(""), "empty");
  EXPECT_EQ(vars.at("User.sn"), "");
}

TEST(SubscriberFilterTest, BuiltinTableHasTheTwelveEntries) {
  lumbra::Lexer lexer;
  lexer.LoadBuiltinTable();
  // Each name is paired with its opcode and then its precedence.
  const std::pair<const char*, std::pair<int, int>> entries[] = {
      {"SUB", {0, 999}},   {"STRCAT", {1, 999}}, {"IF", {9, 999}},       {"EQ", {10, 999}},
      {"CIEQ", {18, 999}}, {"NOTEQ", {11, 999}}, {"FINDPOS", {12, 999}}, {"+", {4, 1}},
      {")", {5, 999}},     {"(", {6, 999}},      {"}", {7, 999}},        {"{", {8, 999}},
  };
  // The size together with the twelve lookups below rules out an additional entry as well as a
  // missing one.
  EXPECT_EQ(lexer.Table()->Functions().size(), 12u);
  for (const auto& [name, codes] : entries) {
    // Starting from -1, which no entry uses, shows a lookup that reports success without filling
    // in both numbers.
    int32_t opcode = -1, precedence = -1;
    EXPECT_TRUE(lexer.Lookup(name, &opcode, &precedence)) << name;
    EXPECT_EQ(opcode, codes.first) << name;
    EXPECT_EQ(precedence, codes.second) << name;
  }
  // These names must stay unknown, since the rows that treat AND, PRESENT and LOOKUP as literals
  // rest on it. The null pointers show that a lookup may ask for the answer alone.
  for (const char* absent : {"LOOKUP", "REFTAB", "ASSIGN", "AND", "PRESENT"}) {
    EXPECT_FALSE(lexer.Lookup(absent, nullptr, nullptr)) << absent;
  }
  EXPECT_EQ(lexer.Table()->PureDelimiters(), ",");
  // The comma separates and disappears, while brackets and braces come back as tokens of their
  // own. "a+b" stays in one piece although "+" is in the function table, which is what lets a
  // variable be named User.a+b.
  EXPECT_EQ(lexer.Tokenize("EQ(a+b,{c})"), (Lines{"EQ", "(", "a+b", "{", "c", "}", ")"}));
  // Every lexer that loads it shares one table.
  lumbra::Lexer other;
  other.LoadBuiltinTable();
  EXPECT_EQ(other.Table(), lexer.Table());
}

// A filter that read a Lexer.cfg would answer differently with this one: ","
// is no delimiter and EQ answers as NOTEQ.
constexpr char kHostileLexerCfg[] =
    "[Pure Delimiters]\n;\n[Delimiters]\n()\n[Functions]\nEQ,11,999\nAND,13,999\nPRESENT,15,999\n"
    "),5,999\n(,6,999\n";

TEST(FilterTable, RunsWithoutAndDespiteLexerCfg) {
  namespace fs = std::filesystem;
  // On Linux this link names the running program's own file, however the test was started.
  const fs::path self = fs::read_symlink("/proc/self/exe");
  // The copy lies in another folder, so the original's folder is passed on as LD_LIBRARY_PATH for
  // shared libraries that lie beside it.
  const std::string libraries = self.parent_path().string();
  for (bool hostile : {false, true}) {
    SCOPED_TRACE(hostile ? "beside a hostile Lexer.cfg" : "with no Lexer.cfg");
    // Created inside the loop, so the second run does not find the first one's files.
    test::TempDir dir("publisher-filter");
    const std::string copy = dir.File(self.filename().string());
    fs::copy_file(self, copy);
    if (hostile) {
      // Both spellings are written because file names are case-sensitive here: a reader looking
      // for either one would find the hostile table.
      dir.Write("Lexer.cfg", kHostileLexerCfg);
      dir.Write("lexer.cfg", kHostileLexerCfg);
    }
    // The filter leaves this test out of the child. Without it the copy would copy and start
    // itself again, and so on.
    test::ChildProcess child({copy, "--gtest_filter=FilterTable.Rows"},
                             {"LD_LIBRARY_PATH=" + libraries}, dir.path());
    const int status = child.Wait(std::chrono::seconds(60));
    EXPECT_EQ(status, 0) << child.Output();
    // The exit status alone is not enough: by default googletest also returns 0 when a filter
    // matches no test, for example after the table test is renamed. The output must therefore show
    // that one test ran and passed.
    EXPECT_NE(child.Output().find("[  PASSED  ] 1 test"), std::string::npos) << child.Output();
  }
}

}  // namespace
}  // namespace nim::pastrel
