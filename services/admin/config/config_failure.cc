/*
 * Logs the exception its caller is handling, by throwing it again and sorting it by type.
 */
#include "admin/config/config_failure.h"

#include "admin/admin_messages.h"
#include "odbc/odbc.h"
#include "protocol/messenger.h"

namespace nim::admin {

void LogConfigFailure(bool reportUnknown) {
  try {
    // With no exception being handled, this would end the process through std::terminate.
    throw;
  } catch (const odbc::DbError& e) {
    protocol::ConvertMessage(protocol::msg::MSG_ERROR, IDS_DATABASE_ERROR, e.what());
  } catch (...) {
    if (reportUnknown) protocol::ConvertMessage(protocol::msg::MSG_ERROR, IDS_DATABASE_UNKNOWN);
  }
}

}  // namespace nim::admin
