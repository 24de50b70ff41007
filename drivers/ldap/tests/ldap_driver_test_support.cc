/*
 * Sets up what the driver tests share: a driver configuration for a private slapd, user nodes, a
 * listener that records notifications, and a check that one entry exists. DriverConfig starts from
 * the store's configuration for the slapd's port and adds the object types, so a driver made from
 * it lists and writes below o=test. RecordingListener may be called from other threads than the
 * test's, so its list is used under a mutex.
 */
#include "ldap_driver_test_support.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::CWinConfigEx;
using nim::protocol::DSMessageType;
using nim::protocol::DSProtocolStatus;
using nim::protocol::NodeOpType;

using namespace nim::ldap;

namespace nim::test {

std::unique_ptr<CWinConfigEx> DriverConfig(const Slapd& slapd) {
  std::unique_ptr<CWinConfigEx> config = StoreConfig(slapd, slapd.port());
  config->PutString("_Root_", "DSMID", "LDAPTEST");
  config->PutString("_Protocol_", "Driver", "trellum");
  config->PutString("RIRuriz", "Active", "no");
  const char* const classes[] = {"user", "device", "staff", "line", "vomaxsub"};
  config->PutInt("Classes", "ClassNumber", 5);
  // Numbered keys count from 1: i = 0 writes Class1 and i = 4 writes Class5. ClassNumber above has
  // to match the length of the list.
  for (int i = 0; i < 5; ++i) config->PutString("Classes", i + 1, "Class%d", classes[i]);
  config->PutString("Ignored", "Attr1", "userPassword");
  const struct {
    const char* type;
    std::vector<const char*> attributes;
    const char* chain;
    const char* root;
  } types[] = {
      {"user", {"cn", "sn", "mail", "telephoneNumber", "description"}, "top,person,organizationalPerson,inetOrgPerson",
       "ou=people,o=test"},
      {"device", {"cn", "serialNumber", "description"}, "top,device", ""},
      {"staff", {"cn", "sn", "ou"}, "top,person,organizationalPerson", "&a(ou)&,ou=staff,o=test"},
      {"line", {"cn", "korvid", "serialNumber", "korvVDNNativeName1"}, "top,device,korvathStation",
       "ou=lines,o=test"},
      {"vomaxsub", {"cn", "sn", "mail"}, "top,person,organizationalPerson,inetOrgPerson", "ou=vm,o=test"},
  };
  for (const auto& t : types) {
    // AttrNumber comes from the list itself, so an attribute added to a type is counted: device
    // gets 3, with the keys Attr1 to Attr3.
    config->PutInt(t.type, "AttrNumber", static_cast<int>(t.attributes.size()));
    for (size_t i = 0; i < t.attributes.size(); ++i) {
      config->PutString(t.type, static_cast<int>(i + 1), "Attr%d", t.attributes[i]);
    }
    config->PutString(t.type, "ClassChain", t.chain);
    config->PutString(t.type, "DNAttr", "cn");
    config->PutString(t.type, "Root", t.root);
  }
  // A line's container gets a level per PBX, and a synchronisation of
  // lines starts by clearing ou=lines.
  config->PutString("line", "FrSw_prependRoot", "true");
  config->PutString("line", "FrSw_prependRootAttr", "korvid");
  config->PutString("line", "FrSw_prependRootName", "pbx");
  return config;
}

std::unique_ptr<LDAPObjectNode> UserNode(const std::string& cn, const std::string& sn, NodeOpType op) {
  auto node = std::make_unique<LDAPObjectNode>("user");
  node->SetValue("cn", cn);
  node->SetValue("sn", sn);
  node->SetOpType(op);
  return node;
}

long RecordingListener::NotifyProtocolMessage(DSMessageType type, DSProtocolStatus, const void*, CContext*) {
  std::lock_guard<std::mutex> lock(mutex_);
  types_.push_back(type);
  return 0;
}

long RecordingListener::NotifyProtocolMessage(DSMessageType type, DSProtocolStatus, CNode* node,
                                              CContext* context) {
  // This overload owns the node and the context it is given. They are deleted before the lock is
  // taken, so the mutex covers just the list.
  delete node;
  delete context;
  std::lock_guard<std::mutex> lock(mutex_);
  types_.push_back(type);
  return 0;
}

std::vector<int> RecordingListener::Types() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns a copy made under the lock, so a test can go through it while notifications still
  // arrive.
  return types_;
}

bool HasEntry(Slapd& slapd, const std::string& dn) {
  // ldapsearch also prints why nothing came back; only an entry starts with "dn: ".
  return slapd.Search(dn, "(objectClass=*)", "base").find("dn: ") != std::string::npos;
}

}  // namespace nim::test
