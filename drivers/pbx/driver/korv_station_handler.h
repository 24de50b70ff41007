#pragma once
// The handler of the station type ("korvathStation"): a type handler of
// its own, since stations also carry their set-end addresses.

#include <string>

#include "driver/korv_object_handler.h"

namespace nim::pbx {

constexpr const char* kStationType = "korvathStation";
constexpr const char* kMacAttribute = "korvMacAddress";
constexpr const char* kIpAttribute = "korvSetEndIPAddress";
// The fields of a station's status reply that hold the set's addresses.
constexpr const char* kMacFieldId = "6e00ff00";
constexpr const char* kIpFieldId = "6603ff00";

class KorvStationHandler : public KorvObjectHandler {
 public:
  KorvStationHandler(nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config, const std::string& section)
      : KorvObjectHandler(owner, config, section) {}

  // Reads the set's IP address and MAC address out of a "cstatus sta"
  // reply; answers 1. An address the reply does not hold is a blank.
  long ParseStatusReply(const char* text, size_t length) override;
  const std::string& IpValue() const { return ip_value_; }
  const std::string& MacValue() const { return mac_value_; }

 private:
  std::string ip_value_ = " ";
  std::string mac_value_ = " ";
};

}  // namespace nim::pbx
