// The data-source check in a process of its own.
//   datasource_probe FOLDER          runs the check on FOLDER and prints
//                                    "CHECK=1" or "CHECK=0" (the check's own
//                                    messages go to the standard error stream)
//   datasource_probe --read TABLE... reads every table through "VARNEL" and
//                                    prints "READ=1", or the failure
//   datasource_probe --read-dsn DSN TABLE...  the same through DSN
#include <iostream>
#include <string>

#include "admin/db/data_source.h"
#include "odbc/odbc.h"

int main(int argc, char** argv) {
  const bool otherDsn = argc >= 3 && std::string(argv[1]) == "--read-dsn";
  if (otherDsn || (argc >= 2 && std::string(argv[1]) == "--read")) {
    try {
      nim::odbc::Connection db(nim::odbc::DsnConnectString(otherDsn ? argv[2] : "VARNEL"));
      for (int i = otherDsn ? 3 : 2; i < argc; ++i) {
        nim::odbc::Statement count(db, std::string("SELECT COUNT(*) FROM ") + argv[i]);
        count.Execute();
      }
      std::cout << "READ=1" << std::endl;
    } catch (const nim::odbc::DbError& e) {
      std::cout << "READ failed: " << e.what() << std::endl;
    }
    return 0;
  }
  if (argc != 2) {
    std::cerr << "usage: datasource_probe FOLDER | --read TABLE...\n";
    return 2;
  }
  const bool ok = nim::admin::CheckAdminDataSource(argv[1]);
  std::cout << "CHECK=" << (ok ? 1 : 0) << std::endl;
  return 0;
}
