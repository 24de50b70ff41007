#pragma once
// What the messaging-store tests share: a configuration for the store
// against the messaging directory fixture, a connected store, and the
// subscriber definition.

#include <memory>
#include <string>

#include "driver/object_definition.h"
#include "protocol/win_config.h"
#include "store/tsl_msg_store.h"
#include "support/slapd.h"

namespace nim::test {

struct UmStoreSettings {
  std::string modtype = "normal";
  std::string multival = "secondext";
  std::string user;      // empty: the root DN
  std::string password;  // empty: the root password
  std::string reachability = "tcp";
  bool ssl = false;
  std::string certificate;
};

std::unique_ptr<nim::protocol::CWinConfigEx> UmStoreConfig(const Slapd& slapd, int port, const UmStoreSettings& settings = {});

// A store read from UmStoreConfig; connected (and expected to connect) when connect is set.
std::unique_ptr<um::TslMsgStore> UmStore(const Slapd& slapd, int port, const UmStoreSettings& settings = {},
                                         bool connect = true);

// The subscriber type: class umSubscriber, named by MailboxNumber.
std::unique_ptr<ldap::LDAPObjectDef> SubscriberDefinition();

// The values of one attribute of an entry as the root DN reads them (ldapsearch), base64 ones decoded.
std::vector<std::string> AttributeValues(Slapd& slapd, const std::string& dn, const std::string& attribute);

}  // namespace nim::test
