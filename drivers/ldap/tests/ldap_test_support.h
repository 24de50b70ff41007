#pragma once
// What the directory tests share: a private slapd with the system's schema
// under "o=test", a record of the messages the code under test sends, and
// a store configured for the server.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/ldap_store.h"
#include "log/level.h"
#include "protocol/win_config.h"
#include "support/slapd.h"

namespace nim::test {

// Records every message sent through ConvertMessage while it exists.
class MessageRecord {
 public:
  MessageRecord();
  ~MessageRecord();
  // Texts (of any level) that contain the fragment.
  int Count(const std::string& fragment) const;
  bool Contains(const std::string& fragment) const { return Count(fragment) > 0; }
  // Texts of that level that contain the fragment.
  int CountAt(nim::log::Level level, const std::string& fragment) const;
  std::string All() const;
  void Clear();
};

// What the current record holds, one message a line.
std::string RecordedMessages();

Slapd::Options DirectoryOptions(bool tls = false);

// A configuration for the store: [Connection] pointing at 127.0.0.1:port as
// the root DN, reachability by TCP connect.
std::unique_ptr<nim::protocol::CWinConfigEx> StoreConfig(const Slapd& slapd, int port, const std::string& modtype = "normal");

// A store loaded from StoreConfig and connected; quick time-outs.
std::unique_ptr<ldap::LDAPStore> ConnectedStore(const Slapd& slapd, int port, const std::string& modtype = "normal");

}  // namespace nim::test
