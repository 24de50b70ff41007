#pragma once
// The handler of the station type ("korvathStation"): a type handler of
// its own, since stations also carry their set-end addresses.

#include "driver/korv_object_handler.h"

namespace nim::pbx {

constexpr const char* kStationType = "korvathStation";

class KorvStationHandler : public KorvObjectHandler {
 public:
  KorvStationHandler(nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config, const std::string& section)
      : KorvObjectHandler(owner, config, section) {}
};

}  // namespace nim::pbx
