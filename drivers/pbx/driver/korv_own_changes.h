#pragma once
// The driver's own changes that the switch's history stream is expected to
// echo. A command announces its change before sending it and waits a
// bounded time for the echo; the expectation outlives that wait, so an
// echo that comes late is still known as the driver's own and never
// reaches the host as a change made on the switch.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>

namespace nim::pbx {

// How long an announced change is remembered after its announcement, and
// how many are kept at most.
constexpr std::chrono::minutes kOwnChangeMemory{10};
constexpr size_t kOwnChangeLimit = 64;

struct OwnChange {
  std::string type;  // the handler's type name
  std::string key;   // empty while the switch chooses it ("next")
  int operation = 0;
  bool next = false;
  unsigned long id = 0;
  std::chrono::steady_clock::time_point expires;
  // Its command's answer was lost: the switch may not have made it.
  bool unsure = false;
};

// One per loaded driver's code (the handlers share it); mutex_ guards the
// list and the learned keys, changed_ wakes a waiting command.
class OwnChanges {
 public:
  static OwnChanges& Instance();

  // Remembers a change about to be sent; answers its id. An unsure
  // expectation of the same keyed change goes: the change is sent again
  // only after the switch was read and showed it still to be made, so the
  // one echo to come is the new command's.
  unsigned long Announce(const std::string& type, const std::string& key, int operation, bool next);
  // The command's answer was lost after the switch had it whole: its echo
  // may come, or never.
  void Unsure(unsigned long id);
  // Whether the record is the echo of an announced change; the echo ends
  // the expectation and, for a "next" addition, keeps the key it got.
  bool MatchEcho(const std::string& type, int operation, bool next, const std::string& qualifier);
  // Waits until the change's echo came or the time is up; true when it
  // came. *learned gets the key of a "next" addition.
  bool Wait(unsigned long id, std::chrono::milliseconds timeout, std::string* learned);
  // Forgets a change that will not come: its command failed. A later
  // change of the same object is then not taken for its echo.
  void Cancel(unsigned long id);
  // Forgets every expectation (tests).
  void Clear();

 private:
  void DropExpired();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<OwnChange> pending_;
  // Ids whose echo came, with the key learned; kept as short as pending_.
  std::deque<std::pair<unsigned long, std::string>> seen_;
  unsigned long next_id_ = 0;
};

}  // namespace nim::pbx
