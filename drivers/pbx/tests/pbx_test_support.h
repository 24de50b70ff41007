#pragma once
// Doubles of the PBX driver's tests: a message record, scripted object
// handlers, a counting connector and listener, and a listener of the host
// side that records notifications.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/korv_driver.h"
#include "framework/ds_driver_base.h"
#include "protocol/ds_protocol.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"

namespace nim::test {

// Records every message of the process while it lives.
class MessageRecord {
 public:
  MessageRecord();
  ~MessageRecord();
  MessageRecord(const MessageRecord&) = delete;
  MessageRecord& operator=(const MessageRecord&) = delete;
  // Messages of the given type (-1: any) that contain the fragment.
  int Count(const std::string& fragment, int type = -1) const;
  std::string All() const;
};

// What a scripted handler answers to every call.
struct HandlerScript {
  int status = 0;
  std::string message;
  // Result nodes the handler appends (named after the type).
  int nodes = 0;
};

// A handler that answers from its script and records the calls it got.
// The script and the record are shared with the test.
class ScriptedHandler : public nim::dsdriver::DSObjectHandler {
 public:
  struct Call {
    std::string operation;  // "<null>" for listings
    std::string node;       // "<null>" without a node
    int node_op = -1;
  };
  struct Shared {
    std::mutex mutex;
    std::map<std::string, HandlerScript> scripts;  // by type
    std::vector<Call> calls;
    std::vector<std::string> zepl_names;  // for every type
  };

  ScriptedHandler(nim::dsdriver::DSDriverBase* owner, const std::string& type, std::shared_ptr<Shared> shared)
      : DSObjectHandler(owner, nullptr, type), shared_(std::move(shared)) {}
  void Execute(const char* operation, nim::dsdriver::DSConnector* connector, nim::protocol::CNode* node,
               nim::dsdriver::DSDriverIterator* iterator, nim::protocol::CContext* context) override;
  std::string GetName(int index) override;
  size_t OnReply(const char*, size_t length, bool& done) override {
    done = true;
    return length;
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// A connector whose steps always succeed and are counted.
class CountingConnector : public nim::dsdriver::DSConnector {
 public:
  struct Counts {
    int opens = 0, logins = 0, logouts = 0, closes = 0;
  };
  CountingConnector(nim::dsdriver::DSDriverBase* owner, const std::string& section, std::shared_ptr<Counts> counts)
      : DSConnector(owner, nullptr, section), counts_(std::move(counts)) {}
  int GetError() override { return 0; }
  bool IsNamed(const char* name) override { return name != nullptr && SectionName() == name; }
  bool Open() override { return ++counts_->opens > 0; }
  void Close() override { ++counts_->closes; }
  bool Login() override { return ++counts_->logins > 0; }
  void Logout() override { ++counts_->logouts; }

 private:
  std::shared_ptr<Counts> counts_;
};

// A listener that follows its orders and answers agent commands with 0.
class SimpleListener : public nim::dsdriver::DSListener {
 public:
  using DSListener::DSListener;
  bool Attach(bool listen) override {
    state_ = listen ? kListening : kStopped;
    return true;
  }
  bool Detach() override {
    state_ = kStopped;
    return true;
  }
  bool Listen(bool on) override {
    state_ = on ? kListening : kStopped;
    return true;
  }
  nim::protocol::DSProtocolResult ExecCommand(const char* command, nim::protocol::CContext&) override {
    commands.push_back(command);
    return nim::protocol::DS_SUCCESS;
  }
  int GetState() override { return state_; }
  int GetError() override { return 0; }
  std::vector<std::string> commands;

 private:
  int state_ = 0;
};

// A driver with scripted handlers for the given types, a counting
// connector and a simple listener.
struct ScriptedDriver {
  std::shared_ptr<ScriptedHandler::Shared> shared = std::make_shared<ScriptedHandler::Shared>();
  std::shared_ptr<CountingConnector::Counts> counts = std::make_shared<CountingConnector::Counts>();
  std::unique_ptr<nim::pbx::KorvDriver> driver;

  // A store holding "TypeN" keys for the types, or none at all.
  explicit ScriptedDriver(const std::vector<std::string>& types, bool withConfig = true);
  HandlerScript& Script(const std::string& type) { return shared->scripts[type]; }
  std::vector<ScriptedHandler::Call> Calls() {
    std::lock_guard<std::mutex> lock(shared->mutex);
    return shared->calls;
  }
};

// Records the notifications of a driver.
class RecordingListener : public nim::protocol::DSProtocolListener {
 public:
  long NotifyProtocolMessage(nim::protocol::DSMessageType type, nim::protocol::DSProtocolStatus, const void*, nim::protocol::CContext*) override {
    std::lock_guard<std::mutex> lock(mutex_);
    types_.push_back(type);
    return 0;
  }
  long NotifyProtocolMessage(nim::protocol::DSMessageType type, nim::protocol::DSProtocolStatus, nim::protocol::CNode* node, nim::protocol::CContext* context) override {
    const std::string key = node != nullptr ? node->GetValue(key_name_) : std::string();
    const std::string held = type == nim::protocol::MT_HELD_CHANGES && context != nullptr
                                 ? context->PrintString("; ")
                                 : std::string();
    delete node;
    delete context;
    std::lock_guard<std::mutex> lock(mutex_);
    types_.push_back(type);
    if (node != nullptr) keys_.push_back(key);
    if (type == nim::protocol::MT_HELD_CHANGES) held_.push_back(held);
    return 0;
  }
  // The contexts of the held-change reports, in order, printed.
  std::vector<std::string> Held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  std::vector<int> Types() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return types_;
  }
  // The value of the key attribute of every node notified, in order.
  std::vector<std::string> Keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
  }

 private:
  const std::string key_name_ = "korvExtension";
  mutable std::mutex mutex_;
  std::vector<int> types_;
  std::vector<std::string> keys_;
  std::vector<std::string> held_;
};

// Runs ExecCommand on the driver; the result node goes to *result (or is
// dropped when result is null).
nim::protocol::DSProtocolResult ExecOn(nim::dsdriver::DSDriverBase* driver, const char* operation,
                                       nim::protocol::CNode* node, std::unique_ptr<nim::protocol::CNode>* result,
                                       nim::protocol::CContext* context = nullptr);

// An in-memory store filled from "section\tkey\tvalue" lines.
std::unique_ptr<nim::protocol::CWinConfigEx> ConfigFrom(const std::vector<std::string>& lines);

// The text of a reply file the stand-in's fixtures hold; empty (and a
// failed expectation) when it cannot be read.
std::string PbxFixture(const std::string& name);

}  // namespace nim::test
