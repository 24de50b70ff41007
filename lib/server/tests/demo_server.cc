// A server built on the framework for the tests: it binds a Demo object
// under its server name. The option "-b" is refused by the subclass, "-r"
// accepted.
#include <demo.hh>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "protocol/messenger.h"
#include "server/corba_server.h"
#include "server/process_log.h"
#include "server/server_main.h"

using nim::protocol::ConvertMessage;
namespace msg = nim::protocol::msg;

namespace {

using nim::server::CorbaServer;

// The remote object the tests call. It borrows the server pointer and does not own it, so the
// server must outlive its calls.
class DemoServant : public POA_nimtest::Demo {
 public:
  explicit DemoServant(CorbaServer* server) : server_(server) {}
  // The ORB frees a returned string, so it must be a fresh copy and not the argument.
  char* Echo(const char* text) override { return CORBA::string_dup(text); }
  void LogLine(CORBA::Short level, const char* text) override { server_->Log(text, level); }
  void Fail() override { throw nimtest::DemoFailure("asked to fail"); }
  void Notice(const char* text) override { server_->Log(text, nim::server::kTrace); }
  void Stop() override { server_->Shutdown(); }
  // Logs from several threads at once: 4 threads with a count of 100 give 400 lines, each naming
  // its thread and index. The joins hold back the reply until every line has been handed to the
  // log.
  void LogBurst(CORBA::Short threads, CORBA::Long count) override {
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      // t is captured by value because the loop changes it while earlier threads are still
      // running.
      pool.emplace_back([t, count] {
        for (int i = 0; i < count; ++i) {
          nim::server::LogServerMessage(nim::server::kInformation, "burst %d %d end", t, i);
        }
      });
    }
    for (auto& th : pool) th.join();
  }

 private:
  CorbaServer* server_;
};

class DemoServer : public CorbaServer {
 public:
  ~DemoServer() override = default;

  int ProcessOption(const char* text, int position, bool is_last) override {
    // Only the first letter is compared, so "bar" is refused just like "b". Other text goes to the
    // base class.
    if (position < 0 && text != nullptr && text[0] == 'b') return nim::server::kOptionRejected;
    if (position < 0 && text != nullptr && text[0] == 'r') return nim::server::kOptionAccepted;
    return CorbaServer::ProcessOption(text, position, is_last);
  }

  std::string GetServerName() override {
    // A name already set on the server wins; "DEMO_POA" is the fallback, and InitServants binds
    // the object under the result.
    return server_name().empty() ? std::string("DEMO_POA") : server_name();
  }

  void Usage() override { std::fputs("usage: demo_server [-sName] [-Lspec] [-tN]\n", stderr); }

  bool InitServants() override {
    // Library code reports through the process's messenger.
    ConvertMessage(msg::MSG_INFO, "demo servants %s", "starting");
    // The Servant_var takes over the reference that new creates and drops it when the server is
    // destroyed.
    servant_ = new DemoServant(this);
    CORBA::Object_var obj = activateServantWithID("THE_DEMO", servant_.in());
    if (CORBA::is_nil(obj)) return false;
    return BindName(GetServerName(), obj.in());
  }

 private:
  PortableServer::Servant_var<DemoServant> servant_;
};

}  // namespace

nim::server::CorbaServer* nim::server::CreateServer() {
  // Lets a test drive ServerMain into its creation failure, which exits with 1. Otherwise
  // ServerMain deletes the object returned here.
  if (std::getenv("DEMO_CREATE_FAILS") != nullptr) return nullptr;
  return new DemoServer;
}
