#pragma once
// One object type of the administered system: the handler performs the
// host's commands on objects of its type and lists them for
// synchronisations, reporting through a DSDriverIterator.

#include <string>

#include "framework/reply_sink.h"
#include "protocol/change_node.h"
#include "protocol/context.h"

namespace nim::protocol { class CWinConfigEx; }

namespace nim::dsdriver {

class DSConnector;
class DSDriverBase;
class DSDriverIterator;

class DSObjectHandler : public ReplySink {
 public:
  // section: the type name, which also names the type's configuration
  // section.
  DSObjectHandler(DSDriverBase* owner, nim::protocol::CWinConfigEx* config, const std::string& section);
  DSObjectHandler(const DSObjectHandler&) = delete;
  DSObjectHandler& operator=(const DSObjectHandler&) = delete;
  ~DSObjectHandler() override = default;

  // Performs `operation` on `node` and reports status, message and result
  // nodes through `iterator`. A null operation with a null node lists the
  // type's objects into the iterator.
  virtual void Execute(const char* operation, DSConnector* connector, nim::protocol::CNode* node, DSDriverIterator* iterator,
                       nim::protocol::CContext* context) = 0;
  // Index 0 the type name; further indices the names the administered
  // system knows the type by; empty past the last.
  virtual std::string GetName(int index) = 0;

  // The owner's value of a variable (for attribute defaults).
  std::string ResolveVariable(const std::string& name);

  const std::string& SectionName() const { return section_; }
  DSDriverBase* Owner() const { return owner_; }

 private:
  std::string section_;
  DSDriverBase* owner_;
};

}  // namespace nim::dsdriver
