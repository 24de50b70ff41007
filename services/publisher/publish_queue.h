#pragma once
// Changes that could not be sent to a subscriber, kept in memory under the
// subscriber's name and bounded by the setting queueLimit, until they can be
// sent: to the same subscriber once it answers again, or to a client that
// registers again under that name. The adapter's delivery threads take them
// from the front, one sender per name at a time.

#include <xrz_adapter.hh>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "publisher/publish_timings.h"

namespace nim::pastrel {

using RenderedChange = std::vector<std::string>;
// A change held once however many names wait for it.
using SharedChange = std::shared_ptr<const RenderedChange>;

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
  bool Enqueue(const std::string& name, SharedChange change, uint64_t seq = 0);
  bool Enqueue(const std::string& name, const RenderedChange& change, uint64_t seq = 0);
  // Appends a change an earlier run accepted, whatever the bound: it was
  // already confirmed to the router.
  void Restore(const std::string& name, SharedChange change, uint64_t seq);
  bool AddEntry(const std::string& name);
  bool Remove(const std::string& name);
  std::vector<RenderedChange> GetPending(const std::string& name) const;
  bool HasPending(const std::string& name) const;
  // Names with a list; a list goes once its last change is sent.
  size_t Names() const;
  // The bytes a change takes in a list; those of a name's list, and of all
  // lists (a change waiting for several names counted once).
  static size_t ChangeBytes(const RenderedChange& change);
  size_t Bytes(const std::string& name) const;
  size_t TotalBytes() const;

  // The first change of the name's list, claimed by one sender until it
  // calls ReleaseFront: a second sender of the same name is told kBusy, so
  // no change goes out twice and none overtakes another.
  enum class Claim { kNone, kBusy, kClaimed };
  // `seq` is the change's number in the journal of accepted changes (0:
  // none).
  Claim ClaimFront(const std::string& name, RenderedChange* change, uint64_t* seq = nullptr);
  // Ends the claim; when the change was sent it leaves the list (and an
  // emptied list goes), else it stays first.
  void ReleaseFront(const std::string& name, bool sent);

  static XRZData ToData(const RenderedChange& change);
  // Sends one change with Update and waits until the subscriber's ORB
  // confirms it: the request asks for an answer, which the subscriber's ORB
  // gives once its callback has returned. A callback that runs longer than
  // the answer bound is waited for as long as its process answers a probe
  // each answer bound (`slow` is then set), however long; a process that
  // does not answer ends the wait with TIMEOUT, as does a true from
  // `stopping`. Rethrows what the call raised. Only one such call is ever under way to one subscriber,
  // so its changes reach it in order, none overtaking another, whatever
  // connections its ORB serves in parallel.
  // A request still under way when the wait for a patient subscriber ends
  // is handed over in *unanswered (ConfirmedUpdate).
  static void Send(xrz::AdapterCB_ptr callback, const XRZData& data, const PublishTimings& timings, bool* slow,
                   const std::function<bool()>& stopping, CORBA::Request_ptr* unanswered);
  // Whether the subscriber answers a two-way call within the bound; asked
  // only after a delivery failed, before its waiting changes are sent again.
  // When it does not, *gone (if given) tells whether no connection could be
  // made to its address at all (its process ended), as opposed to one made
  // and not answered (a process stopped or slow).
  static bool Answers(xrz::AdapterCB_ptr callback, std::chrono::milliseconds bound, std::string* error,
                      bool* gone = nullptr);
  // Whether the exception says that no connection could be made to the
  // callee's address.
  static bool ConnectFailed(const CORBA::SystemException& ex);
  // The IIOP endpoint ("host:port") the reference points at, which names the
  // subscriber's process; empty when it names none.
  static std::string Endpoint(CORBA::Object_ptr callback);

 private:
  mutable std::recursive_mutex lock_;
  struct Waiting {
    uint64_t seq;
    SharedChange change;
    size_t bytes;
  };
  struct List {
    std::deque<Waiting> changes;
    size_t bytes = 0;
  };
  void PopFrontLocked(List& list);

  std::map<std::string, List> pending_;
  size_t total_bytes_ = 0;
  // How many lists hold each change.
  std::map<const RenderedChange*, size_t> holders_;
  std::set<std::string> claimed_;
};

}  // namespace nim::pastrel
