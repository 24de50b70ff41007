/*
 * Checks the record sets and CSQLQuery against a real database made from the shipped schema. Rows
 * are written through one object and read back through the same one or through a new connection,
 * which sees only what was committed. Much of the data is chosen to break statements built from
 * text: quotes, conditions, very long values and bytes with zeros. Later tests cover byte order,
 * transactions that fail or nest, and waiting for another writer. SetUp rebuilds the tables before
 * each fixture test, because the sandbox database is shared by the whole process.
 */
#include "admin/db/record_sets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "admin/db/installer.h"
#include "admin/db/sql_query.h"
#include "support/odbc_sandbox.h"

namespace nim::admin {

// The row types are compared field by field through std::tie. A field added to a row must be added
// on both sides of its operator, or the round-trip test would pass without checking it.
bool operator==(const ConfigRow& a, const ConfigRow& b) {
  return std::tie(a.ConfigurationID, a.Section, a.Key, a.Value) ==
         std::tie(b.ConfigurationID, b.Section, b.Key, b.Value);
}
bool operator==(const DSInfoRow& a, const DSInfoRow& b) {
  return std::tie(a.DSMName, a.DSType, a.Host, a.HostIP, a.Marker, a.Server, a.HostLocation, a.DeviceName,
                  a.DeviceLocation, a.AutoRun, a.ConfigurationID) ==
         std::tie(b.DSMName, b.DSType, b.Host, b.HostIP, b.Marker, b.Server, b.HostLocation, b.DeviceName,
                  b.DeviceLocation, b.AutoRun, b.ConfigurationID);
}
bool operator==(const DSTypeRow& a, const DSTypeRow& b) { return std::tie(a.DSType, a.Note) == std::tie(b.DSType, b.Note); }
bool operator==(const DevProtocolRow& a, const DevProtocolRow& b) {
  return std::tie(a.DSType, a.RequiredSections, a.RequiredKeys, a.Indexed, a.Comment) ==
         std::tie(b.DSType, b.RequiredSections, b.RequiredKeys, b.Indexed, b.Comment);
}
bool operator==(const SERow& a, const SERow& b) {
  return std::tie(a.RouterName, a.Marker, a.Server, a.Host, a.HostIP, a.ConfigurationID) ==
         std::tie(b.RouterName, b.Marker, b.Server, b.Host, b.HostIP, b.ConfigurationID);
}
bool operator==(const RefDataRow& a, const RefDataRow& b) {
  return std::tie(a.Scope, a.major_code, a.minor_code, a.value) ==
         std::tie(b.Scope, b.major_code, b.minor_code, b.value);
}
bool operator==(const GWTypeDefRow& a, const GWTypeDefRow& b) {
  return std::tie(a.TypeName, a.Version, a.NativeTypeName, a.NativeVersion, a.Owner) ==
         std::tie(b.TypeName, b.Version, b.NativeTypeName, b.NativeVersion, b.Owner);
}
bool operator==(const GWAttributeRow& a, const GWAttributeRow& b) {
  return std::tie(a.TypeName, a.Version, a.AttributeName, a.Comment, a.bKey) ==
         std::tie(b.TypeName, b.Version, b.AttributeName, b.Comment, b.bKey);
}
bool operator==(const MailTargetRow& a, const MailTargetRow& b) {
  return std::tie(a.IDNumber, a.Name, a.Address, a.Type, a.Severity, a.SourceClass, a.SourceID) ==
         std::tie(b.IDNumber, b.Name, b.Address, b.Type, b.Severity, b.SourceClass, b.SourceID);
}
bool operator==(const BinDatRow& a, const BinDatRow& b) {
  return std::tie(a.USEC, a.PSEC, a.RSEC) == std::tie(b.USEC, b.PSEC, b.RSEC);
}

namespace {

using nim::test::OdbcSandbox;

std::string SandboxConnect() { return odbc::DsnConnectString(OdbcSandbox::DataSource()); }

std::string ReadSchema() {
  std::ifstream in(ADMIN_SCHEMA, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every test starts on the shipped tables, empty; the sandbox database lives
// as long as the test process, which may run several tests.
class AdminDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OdbcSandbox::Get();
    const std::vector<std::string> statements = SchemaStatements(ReadSchema());
    // An unreadable schema file gives an empty text and no error, so the count catches it before
    // the tests run on no tables at all.
    ASSERT_GE(statements.size(), 15u);
    db_ = std::make_unique<odbc::Connection>(SandboxConnect());
    const std::string create = "CREATE TABLE ";
    for (const std::string& sql : statements) {
      if (sql.compare(0, create.size(), create) != 0) continue;
      // Cuts out the table name: for "CREATE TABLE SEC (" the name starts at 13, the next space is
      // at 16, and the 3 characters between are "SEC". Names ended directly by a bracket work too.
      const std::string table = sql.substr(create.size(), sql.find_first_of(" (", create.size()) - create.size());
      // All drops come before the first create, so indexes of the old tables cannot collide with
      // the new ones. In SQLite, dropping a table also removes its triggers, which clears those
      // made by earlier tests.
      db_->Execute("DROP TABLE IF EXISTS " + table);
    }
    for (const std::string& sql : statements) db_->Execute(sql);
  }
  void ClearTables() {
    // The round-trip test calls this before each value and then expects exactly two rows per
    // table, so a table it writes has to be in this list.
    for (const char* table : {"Configurations", "Configurations_DSM", "DSInfo", "DSTypes", "DeviceProtocol", "SE",
                              "reftab", "GWTypeDefs", "GWAttributes", "MailTargets", "GWMessages", "SEC"}) {
      db_->Execute(std::string("DELETE FROM ") + table);
    }
  }
  std::unique_ptr<odbc::Connection> db_;
};

// Values that a statement built from text would mangle or obey.
std::vector<std::string> AwkwardTexts() {
  // The values cover a quote, a condition that is true for every row, a format directive, the
  // empty text and two long texts. The longest has 20004 bytes and ends in a quote and "end", so a
  // value cut off at the end is noticed.
  return {"O'Neil", "x' OR '1'='1", "%s", "", std::string(300, 'w'), std::string(20000, 'L') + "'end"};
}

std::string BinaryValue(const std::string& seed) {
  // The lengths are given because a plain literal would end at its first zero byte. The seed
  // "profile" gives 3+7+2 = 12 bytes, with a zero at both ends, where reading as a C string or
  // trimming would lose data.
  std::string bytes("\x00\xFF\x00", 3);
  bytes += seed;
  bytes += std::string("\xFF\x00", 2);
  return bytes;
}

// Adds the awkward row and a neighbour, replaces the awkward row by key, and
// reads both back: the awkward one exactly, the neighbour untouched.
template <class Set, class Row>
void ExpectRoundTrip(Set& set, const Row& row, const Match& key, const Row& neighbour, const Match& neighbourKey) {
  set.Add(neighbour);
  set.Add(row);
  // The row is already stored, so the replacement must first remove it. Finding exactly one row by
  // the key shows that it did, and the total of two shows that the neighbour was not removed with
  // it.
  set.Replace(key, {row});
  const std::vector<Row> got = set.Select(key);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0] == row);
  const std::vector<Row> other = set.Select(neighbourKey);
  ASSERT_EQ(other.size(), 1u);
  EXPECT_TRUE(other[0] == neighbour);
  EXPECT_EQ(set.Select().size(), 2u);
}

TEST_F(AdminDatabaseTest, AwkwardValuesRoundTripThroughEveryRecordSet) {
  for (const std::string& v : AwkwardTexts()) {
    SCOPED_TRACE("value of " + std::to_string(v.size()) + " bytes: " + v.substr(0, 20));
    ClearTables();
    const std::string other = "neighbour";
    // Both stores receive the same identifiers, and each must still count two rows, which holds
    // only if they use separate tables.
    for (ConfigStore store : {ConfigStore::kSyncEngine, ConfigStore::kDsm}) {
      ConfigData set(store, *db_);
      ExpectRoundTrip(set, ConfigRow{v, v, v, v}, {{"ConfigurationID", v}}, ConfigRow{other, "s", "k", "1"},
                      {{"ConfigurationID", other}});
    }
    {
      DSInfoDefs set(*db_);
      ExpectRoundTrip(set, DSInfoRow{v, v, v, v, v, v, v, v, v, true, v}, {{"DSMName", v}},
                      DSInfoRow{other, "t", "h", "", "*", other, "", "", "", false, "c"}, {{"DSMName", other}});
    }
    {
      DSTypes set(*db_);
      ExpectRoundTrip(set, DSTypeRow{v, v}, {{"DSType", v}}, DSTypeRow{other, ""}, {{"DSType", other}});
    }
    {
      DevProtocols set(*db_);
      ExpectRoundTrip(set, DevProtocolRow{v, v, v, true, v}, {{"DSType", v}}, DevProtocolRow{other, "s", "k", false, ""},
                      {{"DSType", other}});
    }
    {
      CSEDefs set(*db_);
      ExpectRoundTrip(set, SERow{v, v, v, v, v, v}, {{"RouterName", v}}, SERow{other, "*", "ZURA", "h", "", "c"},
                      {{"RouterName", other}});
    }
    {
      CRefDataSet set(*db_);
      ExpectRoundTrip(set, RefDataRow{v, v, v, v}, {{"Scope", v}, {"major_code", v}, {"minor_code", v}},
                      RefDataRow{other, "1", "2", "x"}, {{"Scope", other}});
    }
    {
      CGWTypeDefs set(*db_);
      ExpectRoundTrip(set, GWTypeDefRow{v, v, v, v, v}, {{"TypeName", v}, {"Version", v}},
                      GWTypeDefRow{other, "1", "n", "1", "o"}, {{"TypeName", other}});
    }
    {
      CGWAttributes set(*db_);
      ExpectRoundTrip(set, GWAttributeRow{v, v, v, v, true}, {{"TypeName", v}, {"Version", v}, {"AttributeName", v}},
                      GWAttributeRow{other, "1", "a", "", false}, {{"TypeName", other}});
    }
    {
      CMailSet set(*db_);
      // The number is matched although the key is given as text, and the two -1 values check that
      // negative numbers survive.
      ExpectRoundTrip(set, MailTargetRow{7, v, v, -1, -1, v, v}, {{"IDNumber", "7"}},
                      MailTargetRow{8, other, "a@b", 2, 1, "All", ""}, {{"IDNumber", "8"}});
    }
    {
      CBinDat set(*db_);
      const std::string bytes = BinaryValue(v);
      ExpectRoundTrip(set, BinDatRow{bytes, bytes, bytes}, {{"USEC", bytes}}, BinDatRow{"u", "p", "r"},
                      {{"USEC", "u"}});
    }
    {
      CMessageSet3 set(*db_);
      // Messages are not looked up by a key, so this set is checked by arrival order instead of
      // through ExpectRoundTrip.
      set.DeleteAll();
      set.Add(other);
      set.Add(v);
      const std::vector<MessageRow> rows = set.Oldest(100);
      ASSERT_EQ(rows.size(), 2u);
      EXPECT_EQ(rows[0].Message, other);
      EXPECT_EQ(rows[1].Message, v);
    }
  }
}

TEST_F(AdminDatabaseTest, NamesAndTextsCompareAndSortByteForByte) {
  ConfigData set(ConfigStore::kDsm, *db_);
  for (const char* id : {"b", "B", "a", "A", "\xC3\xA9"}) set.Add({id, "s", "k", "v"});
  // Byte order puts capitals before small letters and the two-byte UTF-8 letter last; a
  // language-aware order would mix them.
  EXPECT_EQ(UniqueConfigs(ConfigStore::kDsm, *db_).List(),
            (std::vector<std::string>{"A", "B", "a", "b", "\xC3\xA9"}));
  EXPECT_TRUE(UniqueConfigs(ConfigStore::kSyncEngine, *db_).List().empty());
  // A key differing only in letter case is another key.
  EXPECT_EQ(set.Select({{"ConfigurationID", "a"}}).size(), 1u);
  set.Delete({{"ConfigurationID", "A"}});
  EXPECT_EQ(set.Select({{"ConfigurationID", "a"}}).size(), 1u);
  const std::vector<ConfigRow> sorted = set.Select({}, {"ConfigurationID"});
  ASSERT_EQ(sorted.size(), 4u);
  // Deleting "A" left "a" alone, so of the four remaining identifiers "B" has the lowest byte.
  EXPECT_EQ(sorted.front().ConfigurationID, "B");
}

TEST_F(AdminDatabaseTest, MessagesLeaveOldestFirst) {
  CMessageSet3 set(*db_);
  for (int i = 1; i <= 5; ++i) set.Add("message " + std::to_string(i));
  set.DeleteOldest();
  set.DeleteOldest();
  set.Add("message 6");
  // Five messages less two deletions plus one gives four: 3, 4, 5 and 6. The three oldest are
  // therefore 3 to 5.
  EXPECT_EQ(set.Count(), 4);
  const std::vector<MessageRow> rows = set.Oldest(3);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Message, "message 3");
  EXPECT_EQ(rows[2].Message, "message 5");
  EXPECT_EQ(set.Oldest(100).back().Message, "message 6");
  set.DeleteAll();
  EXPECT_EQ(set.Count(), 0);
  set.DeleteOldest();  // nothing to delete is no failure
}

TEST_F(AdminDatabaseTest, ColumnNamesOutsideTheTableAreRefused) {
  CRefDataSet set(*db_);
  // A column name cannot be bound as a parameter and has to go into the statement text, so names
  // are accepted only if the table has them.
  EXPECT_THROW(set.Select({{"Scope = Scope OR 1", "x"}}), odbc::DbError);
  EXPECT_THROW(set.Select({}, {"value; DROP TABLE reftab"}), odbc::DbError);
  EXPECT_TRUE(set.Select().empty());
}

TEST_F(AdminDatabaseTest, AReplaceThatFailsHalfWayKeepsThePreviousRows) {
  db_->Execute(
      "CREATE TRIGGER refuse_boom BEFORE INSERT ON reftab WHEN NEW.value = 'boom' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  CRefDataSet set(*db_);
  const RefDataRow before{"scope", "1", "2", "old"};
  set.Add(before);
  const Match key{{"Scope", "scope"}};
  // The first new row passes the trigger and the second is refused. ABORT undoes only the failing
  // statement, so the old row returns only if the whole replacement is rolled back.
  EXPECT_THROW(set.Replace(key, {{"scope", "1", "2", "new"}, {"scope", "1", "3", "boom"}}), odbc::DbError);
  const std::vector<RefDataRow> rows = set.Select(key);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0] == before);
  // The connection is back in auto-commit: the next replace stands alone.
  set.Replace(key, {{"scope", "1", "2", "new"}});
  // A new connection sees committed data only, which proves that the replacement did not stay in
  // an open transaction.
  CRefDataSet fresh(SandboxConnect());
  ASSERT_EQ(fresh.Select(key).size(), 1u);
  EXPECT_EQ(fresh.Select(key)[0].value, "new");
}

TEST_F(AdminDatabaseTest, ANestedReplaceJoinsTheOuterTransaction) {
  CRefDataSet set(*db_);
  set.Add({"kept", "1", "1", "before"});
  try {
    ScopedTransaction outer(*db_);
    // On its own this call would commit. Inside the outer transaction it must not, or "after"
    // would remain when the exception below ends the outer scope without a commit.
    set.Replace({{"Scope", "kept"}}, {{"kept", "1", "1", "after"}});
    set.Add({"added", "1", "1", "x"});
    throw odbc::DbError("a later step of the outer work failed");
  } catch (const odbc::DbError&) {
  }
  // Leaving the scope must also restore auto-commit, or later single statements on this connection
  // would stay uncommitted.
  EXPECT_TRUE(db_->auto_commit());
  const std::vector<RefDataRow> rows = CRefDataSet(SandboxConnect()).Select();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].value, "before");
}

TEST_F(AdminDatabaseTest, AWriteWaitsForAnotherConnectionsTransaction) {
  // The timeout of 20000 ms is how long a writer waits for a lock, far above the two seconds for
  // which the other connection holds it.
  const std::string connect = "DRIVER=SQLite3;Database=" + OdbcSandbox::Get().DatabasePath() +
                              ";Timeout=20000;JournalMode=WAL";
  odbc::Connection holder(connect);
  holder.SetAutoCommit(false);
  // With auto-commit off, this insert opens a transaction and holds the database's write lock
  // until the thread commits.
  holder.Execute("INSERT INTO reftab (Scope, major_code, minor_code, value) VALUES (?, ?, ?, ?)",
                 {"held", "1", "1", "x"});
  const auto start = std::chrono::steady_clock::now();
  std::thread release([&holder] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    holder.Commit();
  });
  // An exception must not leave the test here, because destroying a thread that has not been
  // joined ends the process.
  try {
    CRefDataSet set(connect);
    set.Replace({{"Scope", "waiting"}}, {{"waiting", "1", "1", "y"}});
  } catch (const odbc::DbError& e) {
    ADD_FAILURE() << "the write did not wait: " << e.what();
  }
  const auto waited = std::chrono::steady_clock::now() - start;
  release.join();
  // The lock is held for about two seconds; the lower limit of 1.5 leaves some slack and still
  // rules out a write that went straight through.
  EXPECT_GE(waited, std::chrono::milliseconds(1500));
  CRefDataSet check(connect);
  // Both the held row and the waiting row must be there, so neither writer lost its work.
  EXPECT_EQ(check.Select().size(), 2u);
}

TEST_F(AdminDatabaseTest, QueriesBindAwkwardValuesAndReadThemBack) {
  CSQLQuery query(OdbcSandbox::DataSource());
  int id = 0;
  for (const std::string& v : AwkwardTexts()) {
    ++id;
    ASSERT_EQ(query.ExecuteSQL("INSERT INTO GWEvents (EventID, EventName, DateTimeStr, IncrementInterval, Enabled) "
                               "VALUES (?, ?, ?, 0, 1)",
                               {std::to_string(id), v, v}),
              CSQLQuery::kSuccess)
        << query.GetLastError();
  }
  id = 0;
  for (const std::string& v : AwkwardTexts()) {
    ++id;
    ASSERT_EQ(query.ExecuteSQL("SELECT EventName, DateTimeStr FROM GWEvents WHERE EventID = ?", {std::to_string(id)}),
              CSQLQuery::kSuccess);
    ASSERT_EQ(query.Fetch(), CSQLQuery::kSuccess);
    EXPECT_EQ(query.GetColumn(1), v);
    EXPECT_EQ(query.GetColumn(2), v);
    EXPECT_EQ(query.Fetch(), CSQLQuery::kNoData);
  }
  // A value meant to match every row matches none.
  ASSERT_EQ(query.ExecuteSQL("SELECT COUNT(*) FROM GWEvents WHERE EventName = ?", {"x' OR '1'='1"}), 0);
  ASSERT_EQ(query.Fetch(), 0);
  // The count is 1 and not 6: of the six stored names, only the one that is this very text
  // compares equal.
  EXPECT_EQ(query.GetColumn(1), "1");

  const std::string bytes = BinaryValue("profile");
  CBinDat(*db_).Add({bytes, "p", "r"});
  ASSERT_EQ(query.ExecuteSQL("SELECT USEC FROM SEC"), 0);
  ASSERT_EQ(query.Fetch(), 0);
  // The result has zeros at both ends, so columns must be read by length and not up to the first
  // zero.
  EXPECT_EQ(query.GetColumn(1), bytes);
}

TEST_F(AdminDatabaseTest, QueryColumnsNullAndCached) {
  CSQLQuery query(OdbcSandbox::DataSource());
  ASSERT_EQ(query.ExecuteSQL("INSERT INTO GWEvents (EventID, EventName, DateTimeStr) VALUES (1, NULL, 'when  ')"), 0);
  ASSERT_EQ(query.ExecuteSQL("SELECT EventName, DateTimeStr, EventID FROM GWEvents"), 0);
  ASSERT_EQ(query.Fetch(), 0);
  // NULL reads as the empty text, so a caller cannot tell the two apart through GetColumn.
  EXPECT_EQ(query.GetColumn(1), "");
  EXPECT_EQ(query.GetColumn(2), "when");
  // In ODBC, fetching a column again after it was read in full gives no data, so the repeated read
  // has to be answered from a kept copy. The trailing spaces are trimmed both times.
  EXPECT_EQ(query.GetColumn(2), "when");
  EXPECT_EQ(query.GetColumn(3), "1");
  EXPECT_EQ(query.GetColumn(3), "1");
  EXPECT_EQ(query.Fetch(), CSQLQuery::kNoData);
  // Reaching the end of the rows is a normal result and leaves no error text.
  EXPECT_EQ(query.GetLastError(), "");
}

TEST(CSQLQueryTest, ABrokenDataSourceFailsWithoutThrowing) {
  OdbcSandbox::Get();
  CSQLQuery query(OdbcSandbox::BrokenDataSource());
  int executed = 0;
  // Callers have to check the result: a failed connection shows as a negative code, and the later
  // calls stay harmless, with a negative Fetch and an empty column.
  EXPECT_NO_THROW(executed = query.ExecuteSQL("SELECT 1"));
  EXPECT_LT(executed, 0);
  EXPECT_LT(query.Fetch(), 0);
  EXPECT_EQ(query.GetColumn(1), "");
  EXPECT_FALSE(query.GetLastError().empty());
  // The error text starts with two spaces, so code that compares it from the first character has
  // to allow for them.
  EXPECT_EQ(query.GetLastError().substr(0, 2), "  ");
}

TEST_F(AdminDatabaseTest, AFailedStatementIsReportedAndTheQueryGoesOn) {
  CSQLQuery query(OdbcSandbox::DataSource());
  EXPECT_EQ(query.ExecuteSQL("SELECT * FROM NoSuchTable"), CSQLQuery::kError);
  EXPECT_NE(query.GetLastError().find("NoSuchTable"), std::string::npos) << query.GetLastError();
  // The failed statement left no rows to fetch, and the next ExecuteSQL on the same object starts
  // afresh without being reopened.
  EXPECT_LT(query.Fetch(), 0);
  EXPECT_EQ(query.ExecuteSQL("SELECT COUNT(*) FROM GWEvents"), CSQLQuery::kSuccess);
  EXPECT_EQ(query.Fetch(), CSQLQuery::kSuccess);
  EXPECT_EQ(query.GetColumn(1), "0");
}

}  // namespace
}  // namespace nim::admin
