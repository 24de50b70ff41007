/*
 * Runs Python snippets against the PyLookUp module and compares what they return or raise with
 * fixed texts. For each test the fixture rebuilds a small ODBC table and clears the module's
 * table. A test then wraps its own CRefTable in a capsule, binds it to a script name and passes it
 * to initDB before it calls lookup. The interpreter, the module and the engine's data source
 * outlive a single test, so both setup and teardown reset state.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "odbc/odbc.h"
#include "protocol/embedded_python.h"
#include "pylookup/pylookup_handle.h"
#include "reference/ref_table.h"
#include "support/odbc_sandbox.h"
#include "support/python_script_scope.h"

namespace {

using nim::reference::CRefTable;

class PyLookUpTest : public ::testing::Test {
 protected:
  // Runs once, before the first fixture object exists, so scope_ is built with the interpreter
  // already up.
  static void SetUpTestSuite() { ASSERT_TRUE(nim::python::StartInterpreter()); }

  void SetUp() override {
    nim::test::OdbcSandbox::Get();
    nim::odbc::Connection db(nim::odbc::DsnConnectString(nim::test::OdbcSandbox::DataSource()));
    db.Execute("DROP TABLE IF EXISTS reftab");
    db.Execute("CREATE TABLE reftab (scope TEXT, major_code TEXT, minor_code TEXT, value TEXT)");
    // Beside a plain row, these cover an empty value, a quote inside a key and bytes that are not
    // valid UTF-8.
    const std::vector<std::array<std::string, 4>> rows = {{"dept", "10", "a", "Sales"},
                                                          {"dept", "10", "empty", ""},
                                                          {"O'Brien", "x", "y", "Irish"},
                                                          {"raw", "1", "1", "M\xfcller\xff"}};
    for (const auto& r : rows) {
      db.Execute("INSERT INTO reftab (scope, major_code, minor_code, value) VALUES (?, ?, ?, ?)",
                 {r[0], r[1], r[2], r[3]});
    }
    scope_.Exec("import PyLookUp\nPyLookUp.initDB(None)");
  }

  // The test body's CRefTable is already destroyed here, so the module has to let go of it before
  // the next test.
  void TearDown() override {
    scope_.Exec("PyLookUp.initDB(None)");
    nim::reference::SetReferenceDataSource("");
  }

  // Binds a handle of the table to `name`.
  void BindTable(const char* name, CRefTable* table) {
    nim::python::GilHold gil;
    // The null destructor leaves ownership with the test: the table must outlive every use through
    // the handle. The capsule keeps the name's pointer, not a copy, which suits a constant of
    // static lifetime.
    scope_.Bind(name, PyCapsule_New(table, nim::pylookup::kRefTableHandleName, nullptr));
  }

  nim::test::PythonScriptScope scope_;
};

TEST_F(PyLookUpTest, LooksUpTheRowsOfTheRunsTable) {
  CRefTable table;
  table.SetDSN(nim::test::OdbcSandbox::DataSource());
  BindTable("table", &table);
  scope_.Exec("PyLookUp.initDB(table)");
  // A missing row and an empty value both give one space. The raw value counts 7: five ASCII
  // letters plus the bytes fc and ff, one character each.
  const struct {
    const char* call;
    std::string value;
  } cases[] = {
      {"PyLookUp.lookup('dept', '10', 'a')", "Sales"},
      {"PyLookUp.lookup('dept', '10', 'none')", " "},
      {"PyLookUp.lookup('dept', '10', 'empty')", " "},
      {"PyLookUp.lookup('O\\'Brien', 'x', 'y')", "Irish"},
      {"PyLookUp.lookup('dept', '10', \"a' OR '1'='1\")", " "},
      // A value that is not UTF-8 reaches the script and comes back unchanged.
      {"PyLookUp.lookup('raw', '1', '1')", "M\xfcller\xff"},
      {"len(PyLookUp.lookup('raw', '1', '1'))", "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(scope_.Eval(c.call), c.value) << c.call;
}

TEST_F(PyLookUpTest, ATableWithoutDataSourceReadsTheEnginesOwn) {
  // Process-wide setting, which TearDown empties again.
  nim::reference::SetReferenceDataSource(nim::test::OdbcSandbox::DataSource());
  CRefTable table;  // as the map runner makes it: no data source of its own
  BindTable("table", &table);
  scope_.Exec("PyLookUp.initDB(table)");
  EXPECT_EQ(scope_.Eval("PyLookUp.lookup('dept', '10', 'a')"), "Sales");
}

TEST_F(PyLookUpTest, RefusesForgedAndSpentHandlesAndReportsFailures) {
  CRefTable broken;
  broken.SetDSN(nim::test::OdbcSandbox::BrokenDataSource());
  BindTable("broken", &broken);
  CRefTable table;
  table.SetDSN(nim::test::OdbcSandbox::DataSource());
  BindTable("table", &table);
  // No table is set while these run, yet the malformed lookup calls report their arguments: those
  // are checked before the table is.
  const struct {
    const char* expression;
    const char* answer;
  } refusals[] = {
      {"error_of(lambda: PyLookUp.lookup('dept', '10', 'a'))", "PyLookUp.error: Reference table not initialized"},
      {"error_of(lambda: PyLookUp.initDB(140000000000))", "TypeError: initDB() takes a reference table handle"},
      {"error_of(lambda: PyLookUp.initDB('table'))", "TypeError: initDB() takes a reference table handle"},
      {"error_of(lambda: PyLookUp.lookup('dept', '10'))",
       "PyLookUp.error: lookup() takes three strings: scope, major code, minor code"},
      {"error_of(lambda: PyLookUp.lookup('dept', 10, 'a'))",
       "PyLookUp.error: lookup() takes three strings: scope, major code, minor code"},
  };
  for (const auto& c : refusals) EXPECT_EQ(scope_.Eval(c.expression), c.answer) << c.expression;

  scope_.Exec("PyLookUp.initDB(broken)");
  // Only the prefix is compared, as the rest depends on the failure's own text.
  EXPECT_THAT(scope_.Eval("error_of(lambda: PyLookUp.lookup('dept', '10', 'a'))"),
              ::testing::StartsWith("PyLookUp.error: Reference lookup failed: "));

  // Once the runner has spent the handle, neither the module nor a script
  // that kept the handle reaches the table again.
  scope_.Exec("PyLookUp.initDB(table)");
  EXPECT_EQ(scope_.Eval("PyLookUp.lookup('dept', '10', 'a')"), "Sales");
  {
    nim::python::GilHold gil;
    // The table's address serves merely as a non-null context.
    ASSERT_EQ(PyCapsule_SetContext(scope_.Lookup("table"), &table), 0);
  }
  // The module accepted this handle while it was still good, so the refusal shows that lookup
  // checks it again on the call.
  EXPECT_EQ(scope_.Eval("error_of(lambda: PyLookUp.lookup('dept', '10', 'a'))"),
            "PyLookUp.error: Reference table not initialized");
  EXPECT_EQ(scope_.Eval("error_of(lambda: PyLookUp.initDB(table))"),
            "PyLookUp.error: Reference table handle is spent");
}

}  // namespace
