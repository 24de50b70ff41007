#pragma once
// The PBX driver: the driver framework with a handler per configured
// switch object type. Its session connector and change listener are made
// by factories, so that each comes from the section the root names.

#include <functional>
#include <memory>
#include <string>

#include "framework/ds_driver_base.h"

namespace nim::pbx {

constexpr const char* kDriverName = "Korv_Driver";

// How the driver makes its collaborators. A factory that answers null
// leaves the driver without that collaborator.
struct KorvFactories {
  std::function<std::unique_ptr<nim::dsdriver::DSConnector>(nim::dsdriver::DSDriverBase*, nim::protocol::CWinConfigEx*,
                                                            const std::string& section)>
      connector;
  std::function<std::unique_ptr<nim::dsdriver::DSListener>(nim::dsdriver::DSDriverBase*, nim::protocol::CWinConfigEx*,
                                                           const std::string& section)>
      listener;
  std::function<std::unique_ptr<nim::dsdriver::DSObjectHandler>(nim::dsdriver::DSDriverBase*, nim::protocol::CWinConfigEx*,
                                                                const std::string& type)>
      handler;

  // The driver's own: a KorvConnector for the section "ConnectorSection"
  // names, a KorvStationHandler for "korvathStation", a KorvObjectHandler
  // for every other type; a KorvListener for the section
  // "ListenerSection" names.
  static KorvFactories Default();
};

class KorvDriver : public nim::dsdriver::DSDriverBase {
 public:
  // Throws DSProtocolException (code 6) when a type's definition is wrong;
  // the store then stays the caller's and nothing built is kept.
  KorvDriver(const char* dsmId, nim::protocol::CWinConfigEx* config, const std::string& driverName,
             const KorvFactories& factories = KorvFactories::Default());
  // Besides the defaults, "HeldChanges" = "1": the listener answers the
  // agent commands HELD_CHANGES and READ_HELD_CHANGES (korv_listener.h).
  void GetCapabilities(nim::protocol::CContext& capabilities) override;
};

}  // namespace nim::pbx
