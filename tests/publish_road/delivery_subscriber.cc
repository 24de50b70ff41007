// delivery_subscriber: subscribers of the publishing DSM in a process of
// their own, for the delivery tests. Every change received is written on
// standard output as one line "<name> <number> <monotonic ms>", where the
// number is the one after "User.cn=Ann" in the change's first string.
//
//   delivery_subscriber [options] --ior ADAPTER_IOR NAME [ORB options]
//       servants written from the adapter interface: --count N of them
//       (named NAME0, NAME1 ... when N > 1), all served by this process's
//       ORB with the ORB options given (its threading among them). Writes
//       "registered <name> <id>" for each, then "ready".
//   delivery_subscriber [options] --halvik HOST NAME
//       one application on the publishing client library. Writes "ready"
//       once connected.
// Options: --delay MS (each callback takes MS ms), --pause-every K
// --pause MS (every K-th change received takes MS ms more), --pause-at N
// (change N takes the --pause MS more), --stop-at N
// (the process stops itself, SIGSTOP, in the callback of change N, once its
// line is written: the change before has been confirmed, this one is under
// way), --raise-at N and --raise-once (the callback of change N raises a
// user exception's stand-in, CORBA::UNKNOWN, every time or only the first
// time; the line is written all the same), --fail-at N --fail-for MS (from
// the first time change N arrives, for MS ms, every callback of a servant
// raises TRANSIENT, as one whose own store restarts does, and writes no
// line).
// --silent-ports N (with --ior): the process also registers N callbacks
// naming loopback ports that accept connections and never read (NAME_s0,
// NAME_s1 ...), each through its own connection to the adapter, and writes
// "silent accepted K" with how many were taken.
// --connection-each (with --ior): each servant registers through a
// connection of its own to the adapter (the one before is cut first).
// --unregistered (with --ior): the servants are not registered; each one's
// reference is written instead ("ior <name> <IOR>"), for the test to
// register through a connection of its own.
// A disconnect writes "disconnected <name>"; the Halvik application then
// ends.

#include <omniORB4/CORBA.h>
#include <time.h>

#include <csignal>
#include <stdexcept>
#include <xrz_adapter.hh>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvik.h"
#include "net/connection_cut.h"
#include "net/ipv4_socket.h"
#include "publisher/publish_queue.h"

namespace {

std::mutex g_output;
int g_delay_ms = 0;
int g_pause_every = 0;
int g_pause_ms = 0;
int g_stop_at = 0;
int g_pause_at = 0;
int g_raise_at = 0;
int g_silent_ports = 0;
bool g_raise_once = false;
int g_fail_at = 0;
int g_fail_for_ms = 0;
std::atomic<long long> g_failing_until{0};
bool g_unregistered = false;
bool g_connection_each = false;
std::atomic<bool> g_raised{false};
std::atomic<bool> g_disconnected{false};

long long MonotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void Say(const std::string& line) {
  std::lock_guard<std::mutex> hold(g_output);
  std::cout << line << std::endl;
}

// Raised while the callback does not take changes (--fail-at).
struct NotTaken {};

// The callback's work: the line first, then the time it takes.
void Received(const std::string& name, const std::string& first, std::atomic<int>* seen) {
  const std::string prefix = "User.cn=Ann";
  const std::string number = first.compare(0, prefix.size(), prefix) == 0 ? first.substr(prefix.size()) : first;
  if (g_fail_at > 0) {
    long long none = 0;
    if (std::atoi(number.c_str()) == g_fail_at) g_failing_until.compare_exchange_strong(none, MonotonicMs() + g_fail_for_ms);
    if (MonotonicMs() < g_failing_until) throw NotTaken();
  }
  Say(name + " " + number + " " + std::to_string(MonotonicMs()));
  const int count = ++*seen;
  const int n = std::atoi(number.c_str());
  if (g_stop_at > 0 && n == g_stop_at) ::raise(SIGSTOP);
  if (g_pause_at > 0 && n == g_pause_at) std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms));
  if (g_raise_at > 0 && n == g_raise_at && !(g_raise_once && g_raised.exchange(true))) {
    throw std::runtime_error("refused change " + number);
  }
  if (g_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms));
  if (g_pause_every > 0 && count % g_pause_every == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms));
  }
}

class Subscriber : public POA_xrz::AdapterCB {
 public:
  explicit Subscriber(std::string name) : name_(std::move(name)) {}
  void Update(const XRZData& data) override {
    try {
      Received(name_, data.length() > 0 ? data[0].in() : "", &seen_);
    } catch (const std::runtime_error&) {
      // What a user exception looks like at the caller of a oneway
      // operation's confirmed form.
      throw CORBA::UNKNOWN(0, CORBA::COMPLETED_YES);
    } catch (const NotTaken&) {
      throw CORBA::TRANSIENT(0, CORBA::COMPLETED_NO);
    }
  }
  void disconnect() override { Say("disconnected " + name_); }

 private:
  const std::string name_;
  std::atomic<int> seen_{0};
};

std::string g_halvik_name;
std::atomic<int> g_halvik_seen{0};

void OnChange(std::list<std::string>* change) {
  Received(g_halvik_name, change->empty() ? "" : change->front(), &g_halvik_seen);
}

void OnDisconnect() {
  Say("disconnected " + g_halvik_name);
  g_disconnected = true;
}

int Usage() {
  std::cerr << "usage: delivery_subscriber [--delay MS] [--pause-every K --pause MS] [--count N] "
               "(--ior IOR NAME [ORB options] | --halvik HOST NAME)"
            << std::endl;
  return 2;
}

int RunServants(const std::string& ior, const std::string& name, int count, int argc, char** argv) {
  std::vector<char*> args{const_cast<char*>("delivery_subscriber"), const_cast<char*>("-ORBendPoint"), const_cast<char*>("giop:tcp:127.0.0.1:")};
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  int orb_argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  CORBA::ORB_var orb = CORBA::ORB_init(orb_argc, args.data());
  CORBA::Object_var obj = orb->resolve_initial_references("RootPOA");
  PortableServer::POA_var poa = PortableServer::POA::_narrow(obj.in());
  poa->the_POAManager()->activate();
  CORBA::Object_var adapter_obj = orb->string_to_object(ior.c_str());
  xrz::XRZAdapter_var adapter = xrz::XRZAdapter::_narrow(adapter_obj.in());
  XRZData types;
  types.length(1);
  types[0] = "User";
  std::vector<PortableServer::Servant_var<Subscriber>> servants;
  for (int i = 0; i < count; ++i) {
    const std::string own = count > 1 ? name + std::to_string(i) : name;
    servants.emplace_back(new Subscriber(own));
    PortableServer::ObjectId_var id = poa->activate_object(servants.back().in());
    CORBA::Object_var ref_obj = poa->id_to_reference(id.in());
    xrz::AdapterCB_var ref = xrz::AdapterCB::_narrow(ref_obj.in());
    if (g_unregistered) {
      CORBA::String_var text = orb->object_to_string(ref.in());
      Say("ior " + own + " " + text.in());
      continue;
    }
    if (g_connection_each) nim::net::CutConnectionsTo({nim::pastrel::PublishQueue::Endpoint(adapter.in())});
    CORBA::Long registration = 0;
    for (int attempt = 0;; ++attempt) {
      try {
        registration = adapter->RegisterCallback(ref.in(), types, own.c_str());
        break;
      } catch (const CORBA::SystemException&) {
        // The connection just cut may be taken once more before the ORB
        // sees it closed; the registration did not go.
        if (!g_connection_each || attempt > 0) throw;
      }
    }
    Say("registered " + own + " " + std::to_string(registration));
  }
  int accepted = 0;
  for (int i = 0; i < g_silent_ports; ++i) {
    // A listening socket whose connections wait in its backlog, never read.
    // Bound without port reuse, so that it never takes a port that another
    // test's process left with connections in TIME_WAIT.
    const int listener = nim::net::NewTcpSocket(nullptr);
    uint32_t address = 0;
    int port = 0;
    if (listener < 0 || nim::net::BindIPv4(listener, nim::net::LoopbackIPv4(), 0) != 0 ||
        nim::net::StartListening(listener, 16) != 0 || nim::net::SocketLocalAddress(listener, &address, &port) != 0) {
      std::cerr << "cannot listen on loopback" << std::endl;
      return 1;
    }
    const std::string silent = "corbaloc::127.0.0.1:" + std::to_string(port) + "/Silent";
    CORBA::Object_var silent_obj = orb->string_to_object(silent.c_str());
    xrz::AdapterCB_var silent_ref = xrz::AdapterCB::_unchecked_narrow(silent_obj.in());
    try {
      adapter->RegisterCallback(silent_ref.in(), types, (name + "_s" + std::to_string(i)).c_str());
      ++accepted;
    } catch (const CORBA::NO_RESOURCES&) {
    }
  }
  if (g_silent_ports > 0) Say("silent accepted " + std::to_string(accepted));
  Say("ready");
  orb->run();
  return 0;
}

int RunHalvik(const std::string& host, const std::string& name) {
  g_halvik_name = name;
  XRZ_SetNotifyCB(&OnChange);
  XRZ_DisconnectCB(&OnDisconnect);
  std::list<std::string> types{"User"};
  std::string client = name;
  if (!XRZ_Connect(host, types, client)) {
    Say("connect failed");
    return 1;
  }
  Say("ready");
  while (!g_disconnected) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int count = 1;
  int at = 1;
  for (; at < argc; ++at) {
    const std::string option = argv[at];
    if (option == "--delay" && at + 1 < argc) {
      g_delay_ms = std::atoi(argv[++at]);
    } else if (option == "--pause-every" && at + 1 < argc) {
      g_pause_every = std::atoi(argv[++at]);
    } else if (option == "--pause" && at + 1 < argc) {
      g_pause_ms = std::atoi(argv[++at]);
    } else if (option == "--pause-at" && at + 1 < argc) {
      g_pause_at = std::atoi(argv[++at]);
    } else if (option == "--stop-at" && at + 1 < argc) {
      g_stop_at = std::atoi(argv[++at]);
    } else if (option == "--raise-at" && at + 1 < argc) {
      g_raise_at = std::atoi(argv[++at]);
    } else if (option == "--raise-once") {
      g_raise_once = true;
    } else if (option == "--fail-at" && at + 1 < argc) {
      g_fail_at = std::atoi(argv[++at]);
    } else if (option == "--fail-for" && at + 1 < argc) {
      g_fail_for_ms = std::atoi(argv[++at]);
    } else if (option == "--connection-each") {
      g_connection_each = true;
    } else if (option == "--unregistered") {
      g_unregistered = true;
    } else if (option == "--silent-ports" && at + 1 < argc) {
      g_silent_ports = std::atoi(argv[++at]);
    } else if (option == "--count" && at + 1 < argc) {
      count = std::atoi(argv[++at]);
    } else {
      break;
    }
  }
  if (argc - at < 3) return Usage();
  const std::string mode = argv[at];
  if (mode == "--ior") return RunServants(argv[at + 1], argv[at + 2], count, argc - at - 3, argv + at + 3);
  if (mode == "--halvik") return RunHalvik(argv[at + 1], argv[at + 2]);
  return Usage();
}
