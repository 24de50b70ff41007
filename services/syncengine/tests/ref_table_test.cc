/*
 * Checks reference-value lookups against a real ODBC table by three routes: the free function
 * LookupReference, the record set CRefTable, and the REFTAB and LOOKUP functions of rule
 * expressions. The fixture rebuilds the table before each test, so expected values come from its
 * five rows. The first two routes get their data source from the caller; expressions use a
 * process-wide one, which has to be set before a rule is evaluated.
 */
#include "reference/ref_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "odbc/odbc.h"
#include "rule_test_support.h"
#include "support/odbc_sandbox.h"

namespace nim::lumbra {
namespace {

class RefTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::OdbcSandbox::Get();
    odbc::Connection db(odbc::DsnConnectString(test::OdbcSandbox::DataSource()));
    // Nothing drops the table after a test, so the rows of the previous one go here.
    db.Execute("DROP TABLE IF EXISTS reftab");
    db.Execute("CREATE TABLE reftab (scope TEXT, major_code TEXT, minor_code TEXT, value TEXT)");
    // The table has no key, so both "multi" rows are stored under identical codes. The "empty" row
    // exists but holds a zero-length value.
    const std::vector<std::array<std::string, 4>> rows = {{"dept", "10", "a", "Sales"},
                                                          {"O'Brien", "x", "y", "Irish"},
                                                          {"dept", "10", "empty", ""},
                                                          {"multi", "1", "1", "one"},
                                                          {"multi", "1", "1", "two"}};
    for (const auto& r : rows) {
      db.Execute("INSERT INTO reftab (scope, major_code, minor_code, value) VALUES (?, ?, ?, ?)",
                 {r[0], r[1], r[2], r[3]});
    }
  }
  // The source outlives the fixture; left set, it would carry over into later tests.
  void TearDown() override { reference::SetReferenceDataSource(""); }
};

// A missing row and a row with an empty value both give one space, so callers cannot tell them
// apart.
TEST_F(RefTableTest, LookupGivesTheValueOrABlank) {
  struct Case {
    const char* scope;
    const char* major;
    const char* minor;
    const char* value;
  } cases[] = {
      {"dept", "10", "a", "Sales"},
      {"O'Brien", "x", "y", "Irish"},  // bound, not pasted: the quote is part of the code
      {"dept", "10", "none", " "},
      {"dept", "10", "empty", " "},
      {"dept", "10", "a' OR '1'='1", " "},
      {"DEPT", "10", "a", " "},  // codes compare exactly
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reference::LookupReference(test::OdbcSandbox::DataSource(), c.scope, c.major, c.minor), c.value) << c.minor;
  }
  // Nothing orders rows with equal codes, so either value is right.
  EXPECT_THAT(reference::LookupReference(test::OdbcSandbox::DataSource(), "multi", "1", "1"), ::testing::AnyOf("one", "two"));
}

TEST_F(RefTableTest, RecordSetWalksRowsAndReopens) {
  reference::CRefTable table;
  EXPECT_EQ(table.GetDefaultConnect(), "ODBC;DSN=VARNEL");
  EXPECT_EQ(table.GetDefaultSQL(), "[reftab]");
  EXPECT_TRUE(table.m_value.empty());
  table.SetDSN(test::OdbcSandbox::DataSource());
  EXPECT_EQ(table.GetDefaultConnect(), std::string("ODBC;DSN=") + test::OdbcSandbox::DataSource());

  table.Open("multi", "1", "1");
  std::vector<std::string> values;
  // Open already stands on the first row, so the value is read before each move.
  for (; !table.IsEOF(); table.MoveNext()) values.push_back(table.m_value);
  EXPECT_THAT(values, ::testing::UnorderedElementsAre("one", "two"));
  table.Open("dept", "10", "a");  // reopening closes the previous result
  ASSERT_FALSE(table.IsEOF());
  EXPECT_EQ(table.m_scope, "dept");
  EXPECT_EQ(table.m_majorCode, "10");
  EXPECT_EQ(table.m_minorCode, "a");
  EXPECT_EQ(table.m_value, "Sales");
  table.Close();
  EXPECT_FALSE(table.IsOpen());
}

TEST_F(RefTableTest, UnreachableSourcesFailTheExpressionOnly) {
  EXPECT_THROW(reference::LookupReference(test::OdbcSandbox::BrokenDataSource(), "dept", "10", "a"), odbc::DbError);
  try {
    reference::LookupReference("", "dept", "10", "a");  // no data source configured: "VARNEL", absent here
    FAIL();
  } catch (const odbc::DbError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("DSN=VARNEL"));
  }

  testing::ExpressionRule rule;  // database lookup on the process-wide source
  ASSERT_TRUE(rule.SetAttributes({{"user.dept", "10"}}));
  reference::SetReferenceDataSource(test::OdbcSandbox::DataSource());
  // user.dept becomes "10", so the codes are dept, 10, a.
  EXPECT_EQ(rule.Value("REFTAB('dept',user.dept,'a')"), "Sales");
  EXPECT_EQ(rule.Value("LOOKUP('O'Brien','x','y')"), "Irish");
  reference::SetReferenceDataSource(test::OdbcSandbox::BrokenDataSource());
  // Where the direct call throws, the expression yields an empty string.
  EXPECT_EQ(rule.Value("REFTAB('dept',user.dept,'a')"), "");
  reference::SetReferenceDataSource("no;such=source");
  EXPECT_EQ(rule.Value("REFTAB('dept',user.dept,'a')"), "");
}

}  // namespace
}  // namespace nim::lumbra
