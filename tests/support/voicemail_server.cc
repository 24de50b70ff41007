#include "support/voicemail_server.h"

#include <cstdlib>
#include <stdexcept>

#include "support/free_port.h"

namespace nim::test {

VoicemailServerFixture::VoicemailServerFixture(vmsim::Profile profile, const std::string& seed_file) {
  vmsim::ServerOptions options;
  options.profile = profile;
  // Ports this process never hands out again: a server on a port the
  // kernel picked may get the port of an earlier one in the same test
  // program, whose closed connections from the client range (a minute in
  // TIME_WAIT) then refuse that range's ports to every new connection.
  options.rpc_port = FreeLoopbackPort();
  options.mapper_port = FreeLoopbackPort();
  options.control_port = FreeLoopbackPort();
  options.seed_file = seed_file;
  server_ = std::make_unique<vmsim::VoicemailServer>(options);
  std::string error;
  if (!server_->Start(&error)) throw std::runtime_error("vmsim: " + error);
  if (const char* previous = std::getenv("NIMBREL_PORTMAPPER_PORT")) {
    previous_mapper_port_ = previous;
    had_previous_ = true;
  }
  setenv("NIMBREL_PORTMAPPER_PORT", std::to_string(server_->mapper_port()).c_str(), 1);
}

VoicemailServerFixture::~VoicemailServerFixture() {
  server_->Stop();
  if (had_previous_) setenv("NIMBREL_PORTMAPPER_PORT", previous_mapper_port_.c_str(), 1);
  else unsetenv("NIMBREL_PORTMAPPER_PORT");
}

}  // namespace nim::test
