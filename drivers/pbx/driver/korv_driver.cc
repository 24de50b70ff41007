/*
 * Assembles the driver from factories that a caller can replace. The constructor reads two section
 * names from the configuration's root, passes each to its factory, has LoadTypes request a handler
 * per type, and adopts the configuration last. The owner and configuration pointers are handed to
 * each collaborator.
 */
#include "driver/korv_driver.h"

#include "driver/korv_listener.h"
#include "driver/korv_messages.h"
#include "driver/korv_station_handler.h"
#include "session/korv_connector.h"
#include "protocol/win_config.h"

using nim::protocol::CWinConfigEx;

namespace nim::pbx {

KorvFactories KorvFactories::Default() {
  KorvFactories factories;
  factories.connector = [](nim::dsdriver::DSDriverBase* owner, CWinConfigEx* config,
                            const std::string& section) -> std::unique_ptr<nim::dsdriver::DSConnector> {
    // A root that names no section yields "" here, and so no connector.
    if (section.empty()) return nullptr;
    return std::make_unique<KorvConnector>(owner, config, section);
  };
  factories.listener = [](nim::dsdriver::DSDriverBase* owner, CWinConfigEx* config,
                           const std::string& section) -> std::unique_ptr<nim::dsdriver::DSListener> {
    if (section.empty()) return nullptr;
    return std::make_unique<KorvListener>(owner, config, section);
  };
  factories.handler = [](nim::dsdriver::DSDriverBase* owner, CWinConfigEx* config,
                         const std::string& type) -> std::unique_ptr<nim::dsdriver::DSObjectHandler> {
    if (type == kStationType) return std::make_unique<KorvStationHandler>(owner, config, type);
    return std::make_unique<KorvObjectHandler>(owner, config, type);
  };
  return factories;
}

KorvDriver::KorvDriver(const char* dsmId, CWinConfigEx* config, const std::string& driverName,
                       const KorvFactories& factories)
    : DSDriverBase(dsmId, config, driverName) {
  messages::RegisterDriverTexts();
  // Without a configuration no connector, listener or type handler is made; only the driver texts
  // are registered.
  if (config == nullptr) return;
  SetConnector(factories.connector(this, config, config->GetString(kRootSection, "ConnectorSection", "")));
  SetListener(factories.listener(this, config, config->GetString(kRootSection, "ListenerSection", "")));
  LoadTypes([&](const std::string& type) { return factories.handler(this, config, type); });
  // Adoption comes after LoadTypes because that step can throw on a wrong definition, and the
  // configuration must then still belong to the caller.
  AdoptConfig();
}

void KorvDriver::GetCapabilities(nim::protocol::CContext& capabilities) {
  DSDriverBase::GetCapabilities(capabilities);
  capabilities.Set("HeldChanges", "1");
}

}  // namespace nim::pbx
