// The plug-in's one entry point: the host loads libprunel.so and asks it
// for a driver.

#include <exception>

#include "driver/vomax_driver.h"
#include "protocol/messenger.h"

using nim::protocol::CWinConfigEx;
using nim::protocol::ConvertMessage;
using nim::protocol::DSProtocol;
using nim::protocol::DSProtocolException;
namespace msg = nim::protocol::msg;

extern "C" __attribute__((visibility("default"))) DSProtocol* GetDSProtocol(const char* dsmId,
                                                                             CWinConfigEx* config) {
  // No exception may leave the plug-in; a driver that failed to be made
  // has freed what it built and not taken the store, which stays the
  // caller's.
  try {
    return new nim::voicemail::VomaxDriver(dsmId, config, nim::voicemail::kDriverName);
  } catch (const DSProtocolException& e) {
    ConvertMessage(msg::MSG_ERROR, "The voice-mail driver could not be created (code %d): %s",
                   static_cast<int>(e.Code()), e.Remarks());
  } catch (const std::exception& e) {
    ConvertMessage(msg::MSG_ERROR, "The voice-mail driver could not be created: %s", e.what());
  } catch (...) {
    ConvertMessage(msg::MSG_ERROR, "The voice-mail driver could not be created.");
  }
  return nullptr;
}
