#pragma once
// What an object handler reports back: a status, a message and result
// nodes. The same class carries the objects of a synchronisation to the
// host, reading each one in full when the host asks for it.

#include <string>
#include <vector>

#include "protocol/change_node.h"
#include "protocol/ds_protocol.h"

namespace nim::dsdriver {

class DSDriverBase;

// Status values between the driver and its object handlers.
enum IteratorStatus : int {
  kStatusDone = 0,
  kStatusFailed = 1,
  kStatusSessionError = 2,
  kStatusExists = 4,
  // A change was sent and its answer lost: whether it was made is unknown.
  kStatusIndeterminate = 5,
  // The request can never be made and nothing is wrong: nothing to keep.
  kStatusIgnored = 6,
  kStatusNotFound = 8,
  kStatusNoKey = 9,
  kStatusOtherError = -1,
};

// Used by one thread at a time (the host's command or synchronisation
// thread); it owns the nodes in its vector.
class DSDriverIterator : public nim::protocol::DSIterator {
 public:
  explicit DSDriverIterator(DSDriverBase* owner) : owner_(owner) {}
  DSDriverIterator(const DSDriverIterator&) = delete;
  DSDriverIterator& operator=(const DSDriverIterator&) = delete;
  ~DSDriverIterator() override;

  // Reads the object at the current index in full through the owner's
  // "Read" command; 1 with `out` set, 0 past the end or when the read found
  // nothing.
  int ReadObject(nim::protocol::CNode*& out) override;
  int Skip() override;
  int Reset() override;

  // Index -2 is the current index and -1 the last element; null outside
  // the vector. With remove the node leaves the vector and the caller owns
  // it; without, the iterator keeps it.
  nim::protocol::CNode* TakeNode(int index, bool remove);
  // Appends a node the iterator then owns.
  void AddNode(nim::protocol::CNode* node) { nodes_.push_back(node); }
  // Puts a node the iterator then owns before all others (a history read
  // newest first ends oldest first).
  void InsertNodeFront(nim::protocol::CNode* node) { nodes_.insert(nodes_.begin(), node); }
  size_t NodeCount() const { return nodes_.size(); }
  // Deletes every node, empties the vector, resets index and status.
  void CleanVector();

  int GetStatus() const { return status_; }
  void SetStatus(int status) { status_ = status; }
  const std::string& GetMessage() const { return message_; }
  void SetMessage(const std::string& message) { message_ = message; }
  void SetResult(int status, const std::string& message) {
    status_ = status;
    message_ = message;
  }
  int CurrentIndex() const { return index_; }
  // The host's word that an earlier try of this change ended with its
  // outcome unknown (kMayHaveBeenMadeKey): an addition that finds its
  // object counts as made only when the device holds the change's values.
  bool EarlierTryMayHaveMadeIt() const { return earlier_try_unknown_; }
  void SetEarlierTryMayHaveMadeIt(bool unknown) { earlier_try_unknown_ = unknown; }

 protected:
  void OnRelease() override { delete this; }

 private:
  int status_ = 0;
  std::string message_;
  DSDriverBase* owner_;
  int index_ = 0;
  bool earlier_try_unknown_ = false;
  std::vector<nim::protocol::CNode*> nodes_;
};

}  // namespace nim::dsdriver
