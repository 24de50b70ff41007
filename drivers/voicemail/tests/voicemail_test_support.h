#pragma once
// Helpers of the voice-mail driver's tests.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/ds_protocol_types.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"

namespace nim::voicemail::test {

// An in-memory store from "section\tkey\tvalue" lines.
inline std::unique_ptr<nim::protocol::CWinConfigEx> ConfigFrom(const std::vector<std::string>& lines) {
  auto config = std::make_unique<nim::protocol::CWinConfigEx>(nullptr, 2);
  for (const auto& line : lines) {
    const size_t first = line.find('\t');
    const size_t second = line.find('\t', first + 1);
    config->PutString(line.substr(0, first).c_str(), line.substr(first + 1, second - first - 1).c_str(),
                      line.substr(second + 1).c_str());
  }
  return config;
}

// Runs a step of a fixture (a driver made, connected, attached) and turns
// an exception it throws into a failure that shows the exception's text:
// ASSERT_TRUE(test::Explained([&] { driver_->Connect(); })). A step that
// answers true or false fails on false.
template <typename Fn>
::testing::AssertionResult Explained(Fn&& step) {
  try {
    if constexpr (std::is_same_v<decltype(step()), bool>) {
      if (!step()) return ::testing::AssertionFailure() << "the step answered false";
    } else {
      step();
    }
    return ::testing::AssertionSuccess();
  } catch (const nim::protocol::DSProtocolException& e) {
    return ::testing::AssertionFailure() << "the driver threw (code " << static_cast<int>(e.Code())
                                         << "): " << e.Remarks();
  } catch (const std::exception& e) {
    return ::testing::AssertionFailure() << "exception: " << e.what();
  } catch (...) {
    return ::testing::AssertionFailure() << "an exception of an unknown type";
  }
}

// Whether the condition holds within the time, checked every 10 ms.
template <typename Fn>
bool WaitFor(Fn&& condition, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

// Records the process's messages while it lives.
class Messages {
 public:
  Messages() {
    static const bool installed = [] {
      nim::protocol::GetMessenger().setMsgHandler([](int type, const char* text) {
        std::lock_guard<std::mutex> lock(Mutex());
        if (Texts()) Texts()->emplace_back(type, text);
      });
      return true;
    }();
    (void)installed;
    std::lock_guard<std::mutex> lock(Mutex());
    Texts() = std::make_unique<std::vector<std::pair<int, std::string>>>();
  }
  ~Messages() {
    std::lock_guard<std::mutex> lock(Mutex());
    Texts().reset();
  }
  // Every message, one a line, for a failure's explanation.
  std::string All() const {
    std::lock_guard<std::mutex> lock(Mutex());
    std::string all;
    for (const auto& [t, text] : *Texts()) all += std::to_string(t) + ": " + text + "\n";
    return all;
  }
  // Messages of the type (-1: any) holding the fragment.
  int Count(const std::string& fragment, int type = -1) const {
    std::lock_guard<std::mutex> lock(Mutex());
    int n = 0;
    for (const auto& [t, text] : *Texts()) n += (type < 0 || t == type) && text.find(fragment) != std::string::npos;
    return n;
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex m;
    return m;
  }
  static std::unique_ptr<std::vector<std::pair<int, std::string>>>& Texts() {
    static std::unique_ptr<std::vector<std::pair<int, std::string>>> t;
    return t;
  }
};

}  // namespace nim::voicemail::test
