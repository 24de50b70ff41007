/*
 * Builds the driver's parts from the root section and extends two base operations. A connector or
 * a listener is made only when its section name is configured, and the handlers are made through
 * the callback given to LoadTypes. After a good connect, the subscriber handlers settle their
 * moves through the connector.
 */
#include "driver/vomax_driver.h"

#include <memory>

#include "driver/vomax_connector.h"
#include "driver/vomax_listener.h"
#include "driver/vomax_messages.h"
#include "driver/vomax_object_handler.h"
#include "protocol/win_config.h"

using nim::protocol::CWinConfigEx;

namespace nim::voicemail {

VomaxDriver::VomaxDriver(const char* dsmId, CWinConfigEx* config, const std::string& driverName)
    : DSDriverBase(dsmId, config, driverName) {
  messages::RegisterDriverTexts();
  // Without a configuration the texts are still registered, but no connector, listener or type is
  // set up here.
  if (config == nullptr) return;
  const std::string connector = config->GetString(kRootSection, "ConnectorSection", "");
  if (!connector.empty()) SetConnector(std::make_unique<VomaxConnector>(this, config, connector));
  const std::string listener = config->GetString(kRootSection, "ListenerSection", "");
  if (!listener.empty()) SetListener(std::make_unique<VomaxListener>(this, config, listener));
  LoadTypes([&](const std::string& type) -> std::unique_ptr<nim::dsdriver::DSObjectHandler> {
    return std::make_unique<VomaxObjectHandler>(this, config, type);
  });
  AdoptConfig();
}

void VomaxDriver::Connect() {
  DSDriverBase::Connect();
  if (Status().ConnectionStatus() != nim::protocol::DSProtocolStatus::CONN_OPEN) return;
  // The cast gives null for a missing connector as well as for one of another class, so both skip
  // the settling.
  auto* connector = dynamic_cast<VomaxConnector*>(GetConnector());
  if (connector == nullptr) return;
  for (const std::string& type : TypeNames()) {
    if (auto* handler = dynamic_cast<VomaxObjectHandler*>(FindObjectHandler(type.c_str(), false))) {
      handler->SettleMoves(connector);
    }
  }
}

void VomaxDriver::GetCapabilities(nim::protocol::CContext& capabilities) {
  DSDriverBase::GetCapabilities(capabilities);
  capabilities.Set("IncrementalListing", "0");
}

}  // namespace nim::voicemail
