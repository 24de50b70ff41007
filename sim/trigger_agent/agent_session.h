#pragma once
// What the stand-in keeps per connection, and its answer to each request:
// the login, the open transaction with its changes, and the fetch position.

#include <optional>
#include <string>
#include <vector>

#include "trigger_store.h"

namespace nim::trigger {
class MessageReader;
}  // namespace nim::trigger

namespace sim {

// Status codes with which the stand-in refuses a request.
enum AgentStatus : int {
  kNotLoggedIn = 2,
  kLoginFailed = 3,
  kNoTransaction = 4,
  kTransactionOpen = 5,
  kTriggerExists = 6,
  kNoSuchTrigger = 8,
  kBadRequest = 9,
  kNotSaved = 10,  // the commit could not be written to the database file
};

// Reply frames, header included.
std::string statusReply(int status, const std::string& text);
std::string noTriggerReply();
std::string triggerReply(const nim::trigger::Trigger& trigger);

class AgentSession {
 public:
  AgentSession(TriggerStore& store, std::optional<std::string> user,
               std::optional<std::string> password)
      : store_(store), user_(std::move(user)), password_(std::move(password)) {}

  // The reply frame to one request body.
  std::string answer(const std::vector<char>& body);

 private:
  std::string dispatch(int code, nim::trigger::MessageReader& reader);
  std::string login(nim::trigger::MessageReader& reader);
  std::string create(nim::trigger::MessageReader& reader);
  std::string remove(nim::trigger::MessageReader& reader);
  std::string finish(bool commit);
  std::string beginFetch(std::vector<nim::trigger::Trigger> matches);
  // The committed triggers with this connection's open changes applied.
  TriggerMap view() const;

  TriggerStore& store_;
  const std::optional<std::string> user_;
  const std::optional<std::string> password_;
  bool logged_in_ = false;
  bool in_transaction_ = false;
  std::vector<PendingChange> pending_;
  std::vector<nim::trigger::Trigger> cursor_;
  size_t next_ = 0;
};

}  // namespace sim
