#pragma once
// A connector whose one session with the administered system is shared by
// several threads: each operation takes the session, makes its exchange
// and gives it back, on every way out.

#include "framework/ds_connector.h"

namespace nim::dsdriver {

class DSSessionConnector : public DSConnector {
 public:
  using DSConnector::DSConnector;

  // Waits until the session is free and takes it; answers the session
  // number (-1 when none is open).
  virtual int AcquireSession() = 0;
  // Gives back a session taken under that number.
  virtual void ReleaseSession(int session) = 0;
};

}  // namespace nim::dsdriver
