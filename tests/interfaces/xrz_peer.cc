// A peer process for the publishing contract's wire tests: serves an
// xrz::XRZAdapter under the key "Adapter" and an xrz::AdapterCB under
// "Callback" on 127.0.0.1:<port>, and prints READY when it serves.
//
// RegisterCallback counts its calls and answers the count; with a callback
// it sends the types back through the callback's Update, with the name as a
// last string. The name "#received" answers instead how many Update and
// disconnect calls the "Callback" object has finished; each of those sleeps
// 2 s first. ReleaseCallback sends "release", the id and the flag to the
// latest callback.
#include <xrz_adapter.hh>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "peer_orb.h"

namespace {

std::atomic<int> g_received{0};

class SleepingCallback : public POA_xrz::AdapterCB {
 public:
  void Update(const XRZData&) override {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ++g_received;
  }
  void disconnect() override {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ++g_received;
  }
};

class EchoAdapter : public POA_xrz::XRZAdapter {
 public:
  CORBA::Long RegisterCallback(xrz::AdapterCB_ptr cb, const XRZData& types, const char* name) override {
    if (std::string(name) == "#received") return g_received.load();
    const CORBA::Long count = ++calls_;
    if (!CORBA::is_nil(cb)) {
      XRZData echo(types);
      echo.length(types.length() + 1);
      echo[types.length()] = name;
      cb->Update(echo);
      std::lock_guard<std::mutex> lock(mutex_);
      latest_ = xrz::AdapterCB::_duplicate(cb);
    }
    return count;
  }
  void ReleaseCallback(CORBA::Long id, CORBA::Boolean flag) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (CORBA::is_nil(latest_)) return;
    XRZData report;
    report.length(3);
    report[0] = "release";
    report[1] = std::to_string(id).c_str();
    report[2] = flag ? "true" : "false";
    latest_->Update(report);
  }

 private:
  std::atomic<CORBA::Long> calls_{0};
  std::mutex mutex_;
  xrz::AdapterCB_var latest_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: xrz_peer PORT\n");
    return 2;
  }
  nim::test::PeerOrb peer(argv[0], argv[1]);
  EchoAdapter adapter;
  SleepingCallback callback;
  peer.Serve("Adapter", &adapter);
  peer.Serve("Callback", &callback);
  peer.Run();
  return 0;
}
