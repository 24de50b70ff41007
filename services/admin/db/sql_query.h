#pragma once
// CSQLQuery: a statement runner with a connection of its own, through which
// the scheduler reads and writes its tables. It reports every failure by its
// return codes and GetLastError, and never throws.

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace nim::odbc {
class Connection;
class Statement;
}  // namespace nim::odbc

namespace nim::admin {

class ScopedTransaction;

class CSQLQuery {
 public:
  // The codes of the calls, as ODBC gives them.
  static constexpr int kSuccess = 0;
  static constexpr int kNoData = 100;
  static constexpr int kError = -1;
  static constexpr int kInvalidHandle = -2;

  // Connects to the data source; a failed connection shows as failing calls.
  explicit CSQLQuery(const std::string& dataSource);
  ~CSQLQuery();
  CSQLQuery(const CSQLQuery&) = delete;
  CSQLQuery& operator=(const CSQLQuery&) = delete;

  // Runs a statement with its values bound in order to its "?" marks.
  // 0 on success, negative on failure.
  int ExecuteSQL(const std::string& sql, const std::vector<std::string>& params = {});
  // 0 when a row is current, 100 after the last row, -1 on failure.
  int Fetch();
  // Column n (from 1) of the current row: "" for NULL, trailing white space
  // removed, bytes of a binary column as they are. A column read again in
  // the same row comes from the cache.
  std::string GetColumn(int n);
  // Two blanks and the text of the last failure; "" when none.
  std::string GetLastError() const;
  // One unit of work: the statements between Begin and Commit take effect
  // together; without a successful Commit (or on destruction) they are
  // rolled back. 0 on success, negative on failure.
  int BeginTransaction();
  int CommitTransaction();

 private:
  void Fail(const std::string& text);

  std::string last_sql_;
  std::string last_error_;
  std::unique_ptr<odbc::Connection> connection_;
  std::unique_ptr<odbc::Statement> statement_;
  std::map<int, std::string> columns_;  // the current row's columns read so far
  std::unique_ptr<ScopedTransaction> transaction_;  // open between Begin and Commit
};

}  // namespace nim::admin
