#pragma once
// Where a trigger's messages go: the host and port on which a driver listens,
// with a name and free text handed to the agent. Copied by value.

#include <cstdint>

#include "trigger/bounded_text.h"

namespace nim::trigger {

class Action {
 public:
  // Every text empty, port 0.
  Action();
  // Sets the port and copies the texts given; texts not given, or null
  // (other than the host), stay empty. A null host, or any text of 256
  // characters or more, raises MemoryException.
  Action(const char* host, int32_t port);
  Action(const char* host, int32_t port, const char* data);
  Action(const char* host, int32_t port, const char* data, const char* name);

  char host[kwep_detail::kTextField];
  char name[kwep_detail::kTextField];
  int32_t port;
  char data[kwep_detail::kTextField];
};

}  // namespace nim::trigger
