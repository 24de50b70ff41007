#pragma once
// Helpers of the driver tests: a message recorder, a configuration store
// that counts its deletions, and the paths of the test plug-ins.

#include <atomic>
#include <cstdio>
#include <ostream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "protocol/driver_folder.h"
#include "protocol/messenger.h"
#include "protocol/string_table.h"
#include "protocol/win_config.h"

namespace nim::test {

struct Message {
  int type;
  std::string text;
  bool operator==(const Message& other) const { return type == other.type && text == other.text; }
};

inline std::ostream& operator<<(std::ostream& out, const Message& m) { return out << m.type << ":" << m.text; }

// Records the process's messages while it lives, then puts the previous
// handler back.
class MessageLog {
 public:
  MessageLog() : saved_(nim::protocol::GetMessenger()) {
    nim::protocol::GetMessenger().setMsgHandler([this](int type, const char* text) {
      std::lock_guard<std::mutex> lock(mutex_);
      messages_.push_back({type, text});
    });
  }
  ~MessageLog() { nim::protocol::GetMessenger() = saved_; }
  MessageLog(const MessageLog&) = delete;
  MessageLog& operator=(const MessageLog&) = delete;

  std::vector<Message> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(messages_, {});
  }

 private:
  nim::protocol::Messenger saved_;
  std::mutex mutex_;
  std::vector<Message> messages_;
};

// The text of a string id formatted with the arguments.
template <class... Args>
std::string Text(int id, Args... args) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, nim::protocol::_LS(id).c_str(), args...);
  return buffer;
}
inline std::string Text(int id) { return nim::protocol::_LS(id); }

// An in-memory store that counts how often it is deleted.
class CountingConfig : public nim::protocol::CWinConfigEx {
 public:
  explicit CountingConfig(std::atomic<int>* deletions) : nim::protocol::CWinConfigEx(nullptr, 1), deletions_(deletions) {}
  ~CountingConfig() override { ++*deletions_; }

 private:
  std::atomic<int>* deletions_;
};

inline std::string PluginPath(const char* file) { return nim::protocol::ExecutableFolder() + "/" + file; }
inline std::string StubDriverPath() { return PluginPath("libstubdriver.so"); }
inline std::string NoEntryPath() { return PluginPath("libstubnoentry.so"); }

// A store naming the driver and the DSM id.
inline CountingConfig* DriverConfig(std::atomic<int>* deletions, const std::string& driver,
                                    const char* dsmId = "dsm1") {
  auto* config = new CountingConfig(deletions);
  config->PutString("_Protocol_", "Driver", driver.c_str());
  config->PutString("_Root_", "DSMID", dsmId);
  return config;
}

}  // namespace nim::test
