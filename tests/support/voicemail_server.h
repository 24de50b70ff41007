#pragma once
// The voice-mail server's stand-in in the test process, with its own port
// mapper: the messaging library's look-ups go to it while the fixture
// lives (NIMBREL_PORTMAPPER_PORT).
#include <memory>
#include <string>

#include "support/free_port.h"
#include "vmsim.h"

namespace nim::test {

class VoicemailServerFixture {
 public:
  // Starts the stand-in on free loopback ports; throws when it cannot.
  explicit VoicemailServerFixture(vmsim::Profile profile, const std::string& seed_file = {});
  ~VoicemailServerFixture();
  VoicemailServerFixture(const VoicemailServerFixture&) = delete;
  VoicemailServerFixture& operator=(const VoicemailServerFixture&) = delete;

  vmsim::VoicemailServer& server() { return *server_; }
  vmsim::VoicemailServer* operator->() { return server_.get(); }
  int rpc_port() const { return server_->rpc_port(); }
  int mapper_port() const { return server_->mapper_port(); }

 private:
  std::unique_ptr<vmsim::VoicemailServer> server_;
  std::string previous_mapper_port_;
  bool had_previous_ = false;
};


}  // namespace nim::test
