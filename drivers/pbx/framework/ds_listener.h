#pragma once
// The change-notification side of a driver: a concrete listener watches
// the administered system for changes and takes the host's verdicts.

#include <string>

#include "protocol/context.h"
#include "protocol/ds_protocol_types.h"

namespace nim::dsdriver {

class DSDriverBase;

class DSListener {
 public:
  enum State { kListening = 1, kStopped = 4 };

  DSListener(DSDriverBase* owner, const std::string& section) : section_(section), owner_(owner) {}
  DSListener(const DSListener&) = delete;
  DSListener& operator=(const DSListener&) = delete;
  virtual ~DSListener() = default;

  virtual bool Attach(bool listen) = 0;
  virtual bool Detach() = 0;
  virtual bool Listen(bool on) = 0;
  virtual nim::protocol::DSProtocolResult ExecCommand(const char* command, nim::protocol::CContext& context) = 0;
  // 1 listening, 4 stopped.
  virtual int GetState() = 0;
  // 0 when none.
  virtual int GetError() = 0;

  const std::string& SectionName() const { return section_; }
  DSDriverBase* Owner() const { return owner_; }

 private:
  std::string section_;
  DSDriverBase* owner_;
};

}  // namespace nim::dsdriver
