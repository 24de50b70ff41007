#pragma once
// The handler of the station type ("korvathStation"): a type handler of
// its own, since stations also carry their set-end addresses.

#include <atomic>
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

  // ADD and MODIFY never write the set's addresses to the switch; QUERY
  // adds them to the station it read, from the station's status.
  int ExecOperation(nim::dsdriver::DSConnector* connector, nim::protocol::CNode* node, int operation,
                    nim::dsdriver::DSDriverIterator* iterator, bool commit) override;
  // While the status is read, every reply is a status reply (a session
  // whose switch does not echo sends it without its "cstatus" line).
  long ParseReply(const char* text, size_t length, nim::protocol::CNode** out, std::vector<uint32_t>& fieldIds,
                  int* fieldCount, int entryNumber) override;
  // No field of another reply is mapped while the status is read.
  std::string FindAttributeByFid(uint32_t id, const KorvAttributeDef** definition) override;
  // Reads the set's IP address and MAC address out of a "cstatus sta"
  // reply; answers 1. An address the reply does not hold is a blank.
  long ParseStatusReply(const char* text, size_t length) override;
  // Sends "cstatus sta <key> " and waits for its reply as long as any
  // command: 0 with the addresses read, -1 when the command could not be
  // sent (status 2) or the switch did not answer in time (status 0, the
  // time-out in the iteration's message).
  virtual int ReadSetEndAddresses(nim::dsdriver::DSConnector* connector, const std::string& key,
                                  nim::dsdriver::DSDriverIterator* iterator);
  const std::string& IpValue() const { return ip_value_; }
  const std::string& MacValue() const { return mac_value_; }

 private:
  std::atomic<bool> retrieving_{false};
  std::string ip_value_ = " ";
  std::string mac_value_ = " ";
};

}  // namespace nim::pbx
