#pragma once
// What the full-synchronisation iterator needs of a directory driver: the
// DNs of a type, the node of one DN, and the lock that guards the
// directory connection. Both directory drivers implement it.

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace nim::protocol { class CNode; }
namespace nim::protocol { class DSProtocol; }

namespace nim::ldap {

class DirectoryReader {
 public:
  // The DNs the type's synchronisation reads, in the server's order; the
  // caller holds the lock. Throws DSE_CONNECTION when the server is lost.
  virtual std::vector<std::string> ListDNs(const std::string& type_name) = 0;
  // A new tree for the entry at dn, or null (with the LDAP result in
  // *result_code) when it cannot be read or matches no type; the caller
  // holds the lock.
  virtual nim::protocol::CNode* ReadNode(const std::string& dn, int* result_code) = 0;
  virtual std::timed_mutex& ReaderLock() = 0;
  virtual std::chrono::milliseconds ReaderLockTimeout() const = 0;
  // The driver whose status a failure is thrown with.
  virtual nim::protocol::DSProtocol* ReaderProtocol() = 0;

 protected:
  ~DirectoryReader() = default;
};

}  // namespace nim::ldap
