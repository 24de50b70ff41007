// The ConfigMgr operations on the reference data of table reftab, one value
// per scope, major code and minor code.
#include <string>
#include <vector>

#include "admin/config/config_failure.h"
#include "admin/config/config_mgr_impl.h"
#include "admin/config/unit_of_work.h"
#include "admin/db/record_sets.h"

namespace nim::admin {

// The rows come sorted by scope, major and minor code, and the caller owns the sequence. The throw
// stands after the try block, so the catch-all cannot swallow it; an empty answer therefore means
// an empty table, not a failed read.
Nim::RefDatSeq* ConfigMgr_impl::GetAllRefData() {
  try {
    odbc::Connection connection(settings_.connect);
    const std::vector<RefDataRow> rows = CRefDataSet(connection).Select({}, {"Scope", "major_code", "minor_code"});
    Nim::RefDatSeq_var list = new Nim::RefDatSeq;
    list->length(static_cast<CORBA::ULong>(rows.size()));
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      list[i].scope = rows[i].Scope.c_str();
      list[i].major = rows[i].major_code.c_str();
      list[i].minor = rows[i].minor_code.c_str();
      list[i].dataValue = rows[i].value.c_str();
      list[i].bDirty = false;
      list[i].bDeleted = false;
    }
    return list._retn();
  } catch (...) {
    LogConfigFailure(false);
  }
  throw CORBA::PERSIST_STORE(0, CORBA::COMPLETED_NO);
}

// Entries that the batch does not name stay as they are. When it names the same three codes twice,
// the later value stands, because its delete takes away the row just added.
CORBA::Boolean ConfigMgr_impl::SetRefData(const Nim::RefDatSeq& refData) {
  try {
    UnitOfWork unit(this, settings_.connect);
    CRefDataSet entries(unit.connection());
    // Every element is stored, whatever the console's editing marks say.
    for (CORBA::ULong i = 0; i < refData.length(); ++i) {
      // The delete reports a failure as false instead of throwing, so it must be checked;
      // returning here skips Commit for the whole batch.
      if (!DeleteRefData(refData[i])) return false;
      entries.Add(RefDataRow{refData[i].scope.in(), refData[i].major.in(), refData[i].minor.in(),
                             refData[i].dataValue.in()});
    }
    unit.Commit();
    return true;
  } catch (...) {
    LogConfigFailure(false);
  }
  return false;
}

// The three codes select the row and dataValue plays no part. The number of rows removed is not
// looked at, which lets SetRefData call this for new entries too.
CORBA::Boolean ConfigMgr_impl::DeleteRefData(const Nim::RefDat& refEntry) {
  try {
    OperationConnection connection(this, settings_.connect);
    CRefDataSet(connection.get())
        .Delete({{"Scope", refEntry.scope.in()}, {"major_code", refEntry.major.in()}, {"minor_code", refEntry.minor.in()}});
    return true;
  } catch (...) {
    LogConfigFailure(false);
  }
  return false;
}

}  // namespace nim::admin
