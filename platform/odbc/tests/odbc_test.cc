/*
 * Exercises the ODBC layer against the sandbox's data source: values bound and read back, a
 * statement run twice, transactions, and the errors for bad statements and unreachable sources.
 * Each fixture test opens its own connection and starts on a freshly created items table, so rows
 * from one test don't reach the next. The connect-string checks at the end open no connection.
 */
#include "odbc/odbc.h"

#include <gtest/gtest.h>

#include "support/odbc_sandbox.h"

namespace nim::odbc {
namespace {

class OdbcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::OdbcSandbox::Get();
    db_ = std::make_unique<Connection>(DsnConnectString(test::OdbcSandbox::DataSource()));
    // Nothing drops the table after a test, so it is dropped here; otherwise the CREATE would fail
    // on a table left behind.
    db_->Execute("DROP TABLE IF EXISTS items");
    db_->Execute("CREATE TABLE items (name TEXT, value TEXT)");
  }

  // Gives one entry per matching row: no row yields an empty vector, while a row holding NULL
  // yields one nullopt. The tests rely on that difference.
  std::vector<std::optional<std::string>> Values(const std::string& name) {
    Statement st(*db_, "SELECT value FROM items WHERE name = ?");
    st.BindText(1, name);
    st.Execute();
    std::vector<std::optional<std::string>> out;
    while (st.Fetch()) out.push_back(st.GetText(1));
    return out;
  }

  std::unique_ptr<Connection> db_;
};

TEST_F(OdbcTest, BoundValuesRoundTripWhole) {
  const std::string quoted = "O'Brien\"; DROP TABLE items; --";
  const std::string longValue(3000, 'x');  // longer than one read of a column
  db_->Execute("INSERT INTO items (name, value) VALUES (?, ?)", {quoted, "1"});
  // The suffix makes 3003 characters, so a read that stops early or loses its tail compares
  // unequal.
  db_->Execute("INSERT INTO items (name, value) VALUES (?, ?)", {"long", longValue + "end"});
  db_->Execute("INSERT INTO items (name, value) VALUES (?, ?)", {"empty", ""});
  // NULL is written into the SQL because Execute takes its parameters as strings, which cannot
  // express it.
  db_->Execute("INSERT INTO items (name, value) VALUES (?, NULL)", {"null"});

  EXPECT_EQ(Values(quoted), (std::vector<std::optional<std::string>>{"1"}));
  EXPECT_EQ(Values("long"), (std::vector<std::optional<std::string>>{longValue + "end"}));
  EXPECT_EQ(Values("empty"), (std::vector<std::optional<std::string>>{""}));
  EXPECT_EQ(Values("null"), (std::vector<std::optional<std::string>>{std::nullopt}));
  EXPECT_TRUE(Values("absent").empty());
}

TEST_F(OdbcTest, StatementRunsAgainAfterClosingItsCursor) {
  db_->Execute("INSERT INTO items (name, value) VALUES ('a', '1'), ('b', '2')");
  Statement st(*db_, "SELECT value FROM items ORDER BY name");
  for (int round = 0; round < 2; ++round) {
    st.Execute();
    ASSERT_TRUE(st.Fetch());
    EXPECT_EQ(st.GetText(1), "1");
    // Only one of the two rows was fetched, so the cursor is still open here, and ODBC refuses to
    // execute a statement again in that state.
    st.CloseCursor();
  }
}

TEST_F(OdbcTest, RollbackDiscardsAndCommitKeeps) {
  db_->SetAutoCommit(false);
  db_->Execute("INSERT INTO items (name, value) VALUES (?, ?)", {"gone", "1"});
  db_->Rollback();
  // Auto-commit is still off after the rollback, so this insert belongs to a new transaction,
  // which the Commit ends.
  db_->Execute("INSERT INTO items (name, value) VALUES (?, ?)", {"kept", "2"});
  db_->Commit();
  db_->SetAutoCommit(true);
  EXPECT_TRUE(Values("gone").empty());
  EXPECT_EQ(Values("kept").size(), 1u);
}

TEST_F(OdbcTest, BadStatementsThrowWithDiagnostics) {
  // Preparing and executing both sit inside the try, so the test passes whichever of the two
  // reports the missing table.
  try {
    Statement st(*db_, "SELECT nothing FROM no_such_table");
    st.Execute();
    FAIL() << "a statement on a missing table succeeded";
  } catch (const DbError& e) {
    EXPECT_NE(std::string(e.what()).find("no_such_table"), std::string::npos) << e.what();
  }
}

TEST(OdbcConnectTest, UnreachableDataSourcesThrow) {
  test::OdbcSandbox::Get();
  EXPECT_THROW(Connection(DsnConnectString(test::OdbcSandbox::BrokenDataSource())), DbError);
  EXPECT_THROW(Connection(DsnConnectString("NOSUCHSOURCE")), DbError);
}

TEST(OdbcConnectTest, ConnectErrorsNeverShowThePassword) {
  test::OdbcSandbox::Get();
  try {
    Connection c("DSN=NOSUCHSOURCE;UID=admin;PWD=s3cret");
    FAIL();
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
  }
}

TEST(OdbcConnectStringTest, RedactsPasswordsAndRefusesSmuggledAttributes) {
  EXPECT_EQ(RedactConnectString("DSN=x;UID=u;PWD=p;Password=q"), "DSN=x;UID=u;PWD=***;Password=***");
  EXPECT_EQ(RedactConnectString("DSN=x"), "DSN=x");
  EXPECT_EQ(DsnConnectString("VARNEL"), "DSN=VARNEL");
  for (const char* bad : {"", "X;Database=/etc/passwd", "{X}", "a=b"}) {
    EXPECT_THROW(DsnConnectString(bad), DbError) << bad;
  }
}

}  // namespace
}  // namespace nim::odbc
