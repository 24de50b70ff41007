// A driver made of the framework alone: one scripted handler per
// configured type (its section's "Status" and "Message" are what every
// command reports) and a connector that always connects.

#include <memory>
#include <string>

#include "framework/ds_driver_base.h"
#include "protocol/win_config.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CWinConfigEx;
using nim::protocol::DSProtocol;

namespace {

using namespace nim::dsdriver;

class AlwaysConnector : public DSConnector {
 public:
  using DSConnector::DSConnector;
  int GetError() override { return 0; }
  // The null check has to come first, because comparing a std::string with a null char pointer is
  // undefined.
  bool IsNamed(const char* name) override { return name != nullptr && SectionName() == name; }
  bool Open() override { return true; }
  void Close() override {}
  bool Login() override { return true; }
  void Logout() override {}
};

class ConfiguredHandler : public DSObjectHandler {
 public:
  // The type name doubles as the section name: a type "a" reads "Status" and "Message" from
  // section "a". Missing entries leave status 0 and an empty message.
  ConfiguredHandler(DSDriverBase* owner, CWinConfigEx* config, const std::string& type)
      : DSObjectHandler(owner, config, type),
        status_(config->GetInt(type.c_str(), "Status", 0)),
        message_(config->GetString(type.c_str(), "Message", "")) {}
  void Execute(const char*, DSConnector*, CNode* node, DSDriverIterator* iterator, CContext*) override {
    // A copy of the request is added as the result object when the configured status is
    // kStatusDone; listings pass a null node and get none.
    if (status_ == kStatusDone && node != nullptr) iterator->AddNode(node->Clone(nullptr));
    iterator->SetResult(status_, message_);
  }
  std::string GetName(int index) override { return index == 0 ? SectionName() : std::string(); }
  // Whatever arrives first completes the reply: the full length is reported as consumed and `done`
  // is set.
  size_t OnReply(const char*, size_t length, bool& done) override {
    done = true;
    return length;
  }

 private:
  int status_;
  std::string message_;
};

class MinimalDriver : public DSDriverBase {
 public:
  MinimalDriver(const char* dsmId, CWinConfigEx* config) : DSDriverBase(dsmId, config, "Minimal_Driver") {
    // Without a store the driver stays bare, with no connector and no types, since both steps
    // below read from it.
    if (config == nullptr) return;
    SetConnector(std::make_unique<AlwaysConnector>(this, config, "_connection_"));
    LoadTypes([&](const std::string& type) { return std::make_unique<ConfiguredHandler>(this, config, type); });
    // Adopting comes last, so an exception from the connector or a type leaves the constructor
    // before this call.
    AdoptConfig();
  }
};

}  // namespace

extern "C" __attribute__((visibility("default"))) DSProtocol* GetDSProtocol(const char* dsmId,
                                                                             CWinConfigEx* config) {
  // Exceptions stop here, as they must not cross the C interface; a failed construction is
  // reported as a null pointer.
  try {
    return new MinimalDriver(dsmId, config);
  } catch (...) {
    return nullptr;
  }
}
