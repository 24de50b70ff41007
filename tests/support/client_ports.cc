/*
 * Gives a test its own range of client ports by writing a settings file into a temporary root and
 * pointing NIMBREL_HOME at it until the guard object goes.
 */
#include "support/client_ports.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "support/free_port.h"

namespace nim::test {
namespace {

// As many as the library's own default range holds.
constexpr int kClientPorts = 200;

}  // namespace

void WriteClientPortSettings(const std::string& root) {
  const int first = FreeConsecutiveLoopbackPorts(kClientPorts);
  if (first == 0) throw std::runtime_error("no range of free client ports");
  std::ofstream settings(root + "/fenlib51.ini");
  // The end is inclusive: a first port of 20000 gives end_port 20199, 200 ports in all.
  settings << "[ports]\nstart_port=" << first << "\nend_port=" << first + kClientPorts - 1 << "\n";
  if (!settings.flush()) throw std::runtime_error("cannot write " + root + "/fenlib51.ini");
}

PrivateClientPorts::PrivateClientPorts() {
  WriteClientPortSettings(root_.path());
  // The flag tells a variable set to an empty value from an unset one.
  if (const char* previous = std::getenv("NIMBREL_HOME")) {
    previous_ = previous;
    had_previous_ = true;
  }
  setenv("NIMBREL_HOME", root_.path().c_str(), 1);
}

PrivateClientPorts::~PrivateClientPorts() {
  if (had_previous_) setenv("NIMBREL_HOME", previous_.c_str(), 1);
  else unsetenv("NIMBREL_HOME");
}

}  // namespace nim::test
