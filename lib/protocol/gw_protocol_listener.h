#pragma once
// The library's listener: turns a driver's notifications into
// change-descriptor lines and a fresh context for the DSM host.

#include <string>
#include <vector>

#include "protocol/ds_protocol.h"

namespace nim::protocol {

// Holds no state; it runs in the notifying driver's thread.
class GWProtocolListener : public DSProtocolListener {
 public:
  GWProtocolListener() = default;
  GWProtocolListener(const GWProtocolListener&) = default;
  GWProtocolListener& operator=(const GWProtocolListener&) = default;
  virtual ~GWProtocolListener() = default;

  // Copies the lines (a std::vector<std::string>) and the "_originator" and
  // "clientNumber" of the context, and its "clientConnector", "_timestamp"
  // and "_historyId" where they are not empty; the caller keeps both.
  long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus status, const void* lines,
                             CContext* context) override;
  // Formats the tree into lines with the "_opType" of its root and the same
  // keys of the context as the lines form; takes over and frees node and
  // context. Without a tree the host gets neither lines nor a context.
  long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus status, CNode* node, CContext* context) override;
  // Implemented by the DSM host: takes over lines and context (either may
  // be null) and answers the driver.
  virtual long NotifyProtocolMessage(DSMessageType type, DSProtocolStatus status, std::vector<std::string>* lines,
                                     CContext* context) = 0;
};

}  // namespace nim::protocol
