#include "driver/vomax_driver.h"

#include <memory>

#include "driver/vomax_messages.h"
#include "driver/vomax_object_handler.h"
#include "protocol/win_config.h"

using nim::protocol::CWinConfigEx;

namespace nim::voicemail {

VomaxDriver::VomaxDriver(const char* dsmId, CWinConfigEx* config, const std::string& driverName)
    : DSDriverBase(dsmId, config, driverName) {
  messages::RegisterDriverTexts();
  if (config == nullptr) return;
  LoadTypes([&](const std::string& type) -> std::unique_ptr<nim::dsdriver::DSObjectHandler> {
    return std::make_unique<VomaxObjectHandler>(this, config, type);
  });
  AdoptConfig();
}

}  // namespace nim::voicemail
