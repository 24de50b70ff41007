#pragma once
// The messaging library's client ports in a test. The library binds its
// connections and event sockets from the range its settings file
// ("fenlib51.ini" in the installation root) names, 7000-7199 without one.
// A voice-mail stand-in goes on sending events to a registration whose
// client has gone (a DSM host killed, a test's client closed), so a client
// of another test that binds the port next would hear that stand-in's
// changes as its own. Every test that runs the library takes a range of
// its own instead.
#include <string>

#include "support/temp_dir.h"

namespace nim::test {

// Writes root/fenlib51.ini naming a range of consecutive ports that were
// free a moment ago; throws when none are.
void WriteClientPortSettings(const std::string& root);

// For as long as it lives, the process's installation root (NIMBREL_HOME)
// is a folder of its own whose settings name such a range; the one before
// comes back after. Made before the library loads, which reads them once.
class PrivateClientPorts {
 public:
  PrivateClientPorts();
  ~PrivateClientPorts();
  PrivateClientPorts(const PrivateClientPorts&) = delete;
  PrivateClientPorts& operator=(const PrivateClientPorts&) = delete;

 private:
  TempDir root_{"client-ports"};
  std::string previous_;
  bool had_previous_ = false;
};

}  // namespace nim::test
