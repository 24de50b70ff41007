// publish_listener: an outside application's stand-in on the publishing
// client library. It connects with the host, client name and types of its
// command line, writes every change it receives as one block (its strings,
// one a line, then a blank line) on standard output, and obeys commands on
// standard input:
//   disconnect true|false   release the registration (kept with true)
//   connect                 connect again with the same arguments
//   notify                  set the notify callback (see --late-notify)
//   nullcb                  hand both setters null and report what they gave
//   quit                    end with exit code 0
// When the publishing DSM says goodbye it writes "disconnected" and ends
// with exit code 0. When a connect could not reach the naming service it
// says so on standard error and ends with exit code 1: nothing could ever
// arrive. Any other failed connect leaves it running, so that "connect"
// can try again.
//
// Options before the host: --late-notify (no notify callback until the
// command "notify"), --no-disconnect-callback, --slow MS (each change is
// held a random 0 to MS milliseconds before it is written), --delay MS
// (each change is held MS milliseconds).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <list>
#include <mutex>
#include <random>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include "halvik.h"
#include "net/tcp.h"

namespace {

std::mutex g_output;
std::atomic<bool> g_disconnected{false};

void Say(const std::string& text) {
  std::lock_guard<std::mutex> hold(g_output);
  std::cout << text << std::endl;
}

int g_slow_ms = 0;
int g_delay_ms = 0;

void OnChange(std::list<std::string>* change) {
  if (g_slow_ms > 0) {
    static std::mt19937 random(std::random_device{}());
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, g_slow_ms)(random)));
  }
  if (g_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(g_delay_ms));
  std::string block;
  for (const std::string& line : *change) block += line + "\n";
  std::lock_guard<std::mutex> hold(g_output);
  std::cout << block << std::endl;
}

void OnDisconnect() {
  Say("disconnected");
  g_disconnected = true;
}

// The library tells the application no more than whether a connect
// worked; why it failed it writes on standard error. This buffer passes
// standard error through unchanged and notes the library's line for a
// naming service it could not reach. The library's threads write too.
class ErrorWatch : public std::streambuf {
 public:
  explicit ErrorWatch(std::streambuf* target) : target_(target) {}
  // Whether the line was written since the last call.
  bool TakeNamingServiceUnreachable() {
    std::lock_guard<std::mutex> hold(lock_);
    const bool seen = naming_unreachable_;
    naming_unreachable_ = false;
    return seen;
  }

 protected:
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard<std::mutex> hold(lock_);
    Note(static_cast<char>(c));
    return target_->sputc(static_cast<char>(c));
  }
  std::streamsize xsputn(const char* text, std::streamsize length) override {
    std::lock_guard<std::mutex> hold(lock_);
    for (std::streamsize i = 0; i < length; ++i) Note(text[i]);
    return target_->sputn(text, length);
  }
  int sync() override {
    std::lock_guard<std::mutex> hold(lock_);
    return target_->pubsync();
  }

 private:
  static constexpr const char* kNamingServiceUnreachable = "failed to connect to the NS";

  void Note(char c) {
    if (c == '\n') {
      if (line_ == kNamingServiceUnreachable) naming_unreachable_ = true;
      line_.clear();
    } else if (line_.size() <= std::char_traits<char>::length(kNamingServiceUnreachable)) {
      line_ += c;
    }
  }

  std::streambuf* const target_;
  std::mutex lock_;
  std::string line_;  // the start of the line being written
  bool naming_unreachable_ = false;
};

int Usage() {
  std::cerr << "usage: publish_listener [--late-notify] [--no-disconnect-callback] [--slow MS] [--delay MS] HOST NAME [TYPE...]"
            << std::endl;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // Standard input gets a buffer of its own, so that lines read ahead are
  // seen by in_avail before waiting on the descriptor.
  std::ios::sync_with_stdio(false);
  bool late_notify = false;
  bool disconnect_callback = true;
  int at = 1;
  for (; at < argc && std::strncmp(argv[at], "--", 2) == 0; ++at) {
    if (std::strcmp(argv[at], "--late-notify") == 0) {
      late_notify = true;
    } else if (std::strcmp(argv[at], "--no-disconnect-callback") == 0) {
      disconnect_callback = false;
    } else if (std::strcmp(argv[at], "--slow") == 0 && at + 1 < argc) {
      g_slow_ms = std::atoi(argv[++at]);
    } else if (std::strcmp(argv[at], "--delay") == 0 && at + 1 < argc) {
      g_delay_ms = std::atoi(argv[++at]);
    } else {
      return Usage();
    }
  }
  if (argc - at < 2) return Usage();
  const std::string host = argv[at];
  std::string name = argv[at + 1];
  std::list<std::string> types(argv + at + 2, argv + argc);

  // Kept to the end of the process: the library's threads and its exit
  // handlers write on standard error after main has returned.
  ErrorWatch& watch = *new ErrorWatch(std::cerr.rdbuf());
  std::cerr.rdbuf(&watch);
  // Says how a connect went; false when the naming service could not be
  // reached.
  const auto connect = [&] {
    const bool connected = XRZ_Connect(host, types, name);
    Say(std::string("connected: ") + (connected ? "true" : "false"));
    if (connected || !watch.TakeNamingServiceUnreachable()) return true;
    // The library's port: NIMBREL_NAMING_PORT, else 10013.
    const char* port = std::getenv("NIMBREL_NAMING_PORT");
    std::cerr << "publish_listener: the naming service on " << host << " port "
              << (port != nullptr && *port != '\0' ? port : "10013") << " could not be reached; ending" << std::endl;
    return false;
  };

  if (!late_notify) XRZ_SetNotifyCB(&OnChange);
  if (disconnect_callback) XRZ_DisconnectCB(&OnDisconnect);
  if (!connect()) return 1;

  bool input_open = true;
  while (!g_disconnected) {
    const bool ready =
        input_open && (std::cin.rdbuf()->in_avail() > 0 || nim::net::WaitReadable(0, 50) > 0);
    if (!ready) {
      if (!input_open) nim::net::WaitReadable(-1, 50);
      continue;
    }
    std::string line;
    if (!std::getline(std::cin, line)) {
      input_open = false;
      continue;
    }
    if (line == "quit") break;
    if (line == "disconnect true" || line == "disconnect false") {
      try {
        XRZ_Disconnect(line == "disconnect true");
        Say("released");
      } catch (...) {
        Say("release failed");
      }
    } else if (line == "connect") {
      if (!connect()) return 1;
    } else if (line == "notify") {
      XRZ_SetNotifyCB(&OnChange);
      Say("notify set");
    } else if (line == "nullcb") {
      const bool both_null = XRZ_SetNotifyCB(nullptr) == nullptr && XRZ_DisconnectCB(nullptr) == nullptr;
      Say(both_null ? "null callbacks returned null" : "null callbacks returned something");
    } else if (!line.empty()) {
      Say("unknown command: " + line);
    }
  }
  return 0;
}
