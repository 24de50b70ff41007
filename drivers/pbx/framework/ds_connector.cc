/*
 * Lets Connect be repeated: an open transport is kept, even after a failed login, and only the
 * login runs again, while Disconnect logs out before it closes.
 */
#include "framework/ds_connector.h"

using nim::protocol::CWinConfigEx;

namespace nim::dsdriver {

DSConnector::DSConnector(DSDriverBase* owner, CWinConfigEx* /*config*/, const std::string& section)
    : section_(section), owner_(owner) {}

bool DSConnector::Connect() {
  if (!open_) {
    if (!Open()) return false;
    open_ = true;
  }
  logged_in_ = Login();
  return logged_in_;
}

bool DSConnector::Disconnect() {
  if (!open_) return false;
  if (logged_in_) {
    Logout();
    logged_in_ = false;
  }
  Close();
  open_ = false;
  return true;
}

}  // namespace nim::dsdriver
