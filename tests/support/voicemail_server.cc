#include "support/voicemail_server.h"

#include <cstdlib>
#include <stdexcept>

namespace nim::test {

VoicemailServerFixture::VoicemailServerFixture(vmsim::Profile profile, const std::string& seed_file) {
  vmsim::ServerOptions options;
  options.profile = profile;
  options.mapper_port = 0;
  options.control_port = 0;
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
