#pragma once
// Changes that could not be sent to a subscriber, kept in memory under the
// subscriber's name and bounded by the setting queueLimit, until they can be
// sent: to the same subscriber once it answers again, or to a client that
// registers again under that name. The adapter's delivery threads take them
// from the front, one sender per name at a time.

#include <xrz_adapter.hh>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "publisher/publish_timings.h"

namespace nim::pastrel {

using RenderedChange = std::vector<std::string>;

// lock_ guards pending_ and claimed_. It is taken inside the adapter's lock
// and never before it, and never held during a send.
class PublishQueue {
 public:
  PublishQueue() = default;
  virtual ~PublishQueue() = default;
  PublishQueue(const PublishQueue&) = delete;
  PublishQueue& operator=(const PublishQueue&) = delete;

  // Appends the change to the name's list; false, dropping it, when the list
  // already holds more than queueLimit changes (compared unsigned, so
  // queueLimit + 1 may wait and a negative limit sets no bound).
  bool Enqueue(const std::string& name, const RenderedChange& change);
  bool AddEntry(const std::string& name);
  bool Remove(const std::string& name);
  std::vector<RenderedChange> GetPending(const std::string& name) const;
  bool HasPending(const std::string& name) const;
  // Names with a list; a list goes once its last change is sent.
  size_t Names() const;

  // The first change of the name's list, claimed by one sender until it
  // calls ReleaseFront: a second sender of the same name is told kBusy, so
  // no change goes out twice and none overtakes another.
  enum class Claim { kNone, kBusy, kClaimed };
  Claim ClaimFront(const std::string& name, RenderedChange* change);
  // Ends the claim; when the change was sent it leaves the list (and an
  // emptied list goes), else it stays first.
  void ReleaseFront(const std::string& name, bool sent);

  // Sends one change as the oneway Update, bounded by `bound`; rethrows
  // what the send raised. No probe precedes it: a subscriber that serves
  // one request at a time would answer a probe only after its running
  // callback.
  static void Send(xrz::AdapterCB_ptr callback, const RenderedChange& change, std::chrono::milliseconds bound);
  static void Send(xrz::AdapterCB_ptr callback, const XRZData& data, std::chrono::milliseconds bound);
  // Whether the subscriber answers a two-way call within the bound; asked
  // only after a send failed, before its waiting changes are sent again.
  static bool Answers(xrz::AdapterCB_ptr callback, std::chrono::milliseconds bound, std::string* error);
  // Whether the subscriber's process still listens where its reference
  // points: a TCP connect to the reference's IIOP endpoint, which a live
  // process accepts even while its callback runs and which fails at once
  // for one that died. A oneway written on the connection of a subscriber
  // that died would leave without an error and be lost. True when the
  // reference names no IPv4 endpoint.
  static bool Listening(xrz::AdapterCB_ptr callback, std::chrono::milliseconds bound);

 private:
  mutable std::recursive_mutex lock_;
  std::map<std::string, std::deque<RenderedChange>> pending_;
  std::set<std::string> claimed_;
};

}  // namespace nim::pastrel
