#pragma once
// The voice-mail driver: the driver framework with one connector (the
// messaging session), one listener and one handler per configured
// subscriber type.

#include <string>

#include "framework/ds_driver_base.h"

namespace nim::voicemail {

constexpr const char* kDriverName = "VOMAX_Driver";

class VomaxDriver : public nim::dsdriver::DSDriverBase {
 public:
  // Reads "ConnectorSection" and "Type<n>" of the root section. Throws
  // DSProtocolException when the connector's keys or a type's definition
  // are wrong; the store then stays the caller's and nothing built is kept.
  VomaxDriver(const char* dsmId, nim::protocol::CWinConfigEx* config, const std::string& driverName);

  // Besides the defaults, "IncrementalListing" = "0": the server's events
  // and subscriber records carry no time of change, so a synchronisation
  // always lists every mailbox, and the host remembers what it passed on.
  void GetCapabilities(nim::protocol::CContext& capabilities) override;
  // After a good connect, each type settles what a ring of renumbers cut
  // short by an ended process left (VomaxObjectHandler::SettleMoves).
  void Connect() override;
};

}  // namespace nim::voicemail
