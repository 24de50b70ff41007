// The plug-in's one entry point: the host loads libsarvic.so and asks it
// for a driver.

#include <exception>

#include "driver/tsl_msg_driver.h"
#include "protocol/messenger.h"

using nim::protocol::CWinConfigEx;
using nim::protocol::ConvertMessage;
using nim::protocol::DSProtocol;
namespace msg = nim::protocol::msg;

extern "C" __attribute__((visibility("default"))) DSProtocol* GetDSProtocol(const char* dsmId,
                                                                             CWinConfigEx* config) {
  // No exception may leave the plug-in.
  try {
    return new nim::um::TslMsgDriver(dsmId, config);
  } catch (const std::exception& e) {
    ConvertMessage(msg::MSG_ERROR, "The unified-messaging driver could not be created: %s", e.what());
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, "The unified-messaging driver could not be created.");
  }
  return nullptr;
}
