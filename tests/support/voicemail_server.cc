#include "support/voicemail_server.h"

#include <cstdlib>
#include <random>
#include <stdexcept>

#include "net/tcp.h"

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

int FreeConsecutiveLoopbackPorts(int count) {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000 - count);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int first = pick(random);
    bool all_free = true;
    for (int port = first; port < first + count && all_free; ++port) all_free = net::LoopbackPortBindable(port);
    if (all_free) return first;
  }
  return 0;
}

}  // namespace nim::test
