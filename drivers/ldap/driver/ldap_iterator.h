#pragma once
// The cursor of a full synchronisation of the directory: the DNs of every
// entry of the requested types, listed when the iterator is made, read one
// at a time as change-node trees.

#include <string>
#include <vector>

#include "driver/directory_reader.h"
#include "protocol/ds_protocol.h"

namespace nim::ldap {

// Used by one host thread at a time. Each directory call takes the
// driver's lock (the reader's), so the iterator never uses the directory connection while
// a command or a trigger thread does.
class LDAPIterator : public nim::protocol::DSIterator {
 public:
  explicit LDAPIterator(DirectoryReader* reader) : driver_(reader) {}

  // Appends the DNs one level below the type's static root.
  void AddType(const std::string& type_name);

  int ReadObject(nim::protocol::CNode*& object) override;
  // Moves to the next entry; 0 when none remains.
  int Skip() override;
  // At the end of the list the position stays where it is.
  int Reset() override;
  const std::vector<std::string>& DNs() const { return dns_; }

 protected:
  // The host is done with the iterator, which lives on the heap.
  void OnRelease() override { delete this; }

 private:
  DirectoryReader* driver_;  // not owned
  std::vector<std::string> dns_;
  size_t position_ = 0;
};

}  // namespace nim::ldap
