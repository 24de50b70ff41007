#pragma once
// What the messaging benchmarks share: a folder for one run's files, and
// the voice-mail stand-in on loopback with a context connected to it and
// an administrator's key.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "messaging/access_keys.h"
#include "messaging/connect.h"
#include "messaging/subscriber_admin.h"
#include "messaging/transport.h"
#include "net/tcp.h"
#include "vmsim.h"

namespace nim::fennor::bench {

// A fresh folder for one run's files; empty when none could be made.
inline std::string MakeFolder(const char* name) {
  std::string pattern = std::string("/tmp/") + name + "_XXXXXX";
  return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

constexpr int kClientPorts = 40;

inline int FreeClientPorts() {
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 60000 - kClientPorts);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int first = pick(random);
    bool free = true;
    for (int port = first; port < first + kClientPorts && free; ++port) free = nim::net::LoopbackPortBindable(port);
    if (free) return first;
  }
  return 0;
}

// The stand-in of a generation and a context logged in to it; key() is 0
// (and the state skipped with the reason) when that failed.
class StandInSession {
 public:
  StandInSession(benchmark::State& state, nim::vmsim::Profile profile) {
    nim::vmsim::ServerOptions options;
    options.profile = profile;
    options.mapper_port = 0;
    server_ = std::make_unique<nim::vmsim::VoicemailServer>(options);
    std::string error;
    if (!server_->Start(&error)) {
      state.SkipWithError(error.c_str());
      return;
    }
    setenv("NIMBREL_PORTMAPPER_PORT", std::to_string(server_->mapper_port()).c_str(), 1);
    const int first = FreeClientPorts();
    SetClientPortRange(first, first + kClientPorts - 1);
    CurrentContext();
    init_access_key_table();
    context_ = mallocThreadData();
    API_VERSION version{};
    if (T_vomax_connect(context_, "127.0.0.1", &version) == 0) {
      key_ = T_vomax_admin_login(context_, "sysadm", "secret", nullptr);
    }
    if (key_ <= 0) {
      key_ = 0;
      state.SkipWithError("no session with the stand-in");
      return;
    }
    // Block by block, as with a server on another host.
    context_->server_local = 0;
  }
  ~StandInSession() {
    if (context_ != nullptr) {
      if (context_->client != nullptr) T_vomax_disconnect(context_);
      freeThreadData(context_);
    }
    server_->Stop();
  }
  StandInSession(const StandInSession&) = delete;
  StandInSession& operator=(const StandInSession&) = delete;

  nim::vmsim::VoicemailServer& server() { return *server_; }
  ThreadData* context() { return context_; }
  int key() const { return key_; }

 private:
  std::unique_ptr<nim::vmsim::VoicemailServer> server_;
  ThreadData* context_ = nullptr;
  int key_ = 0;
};

}  // namespace nim::fennor::bench
