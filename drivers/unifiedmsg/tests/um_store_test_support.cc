/*
 * Builds the pieces a messaging-store test needs and reads the directory back to check the result.
 * UmStoreConfig turns the settings into an in-memory configuration, and UmStore feeds that to a
 * new store, sets its timeouts and reachability, and connects last. AttributeValues goes through
 * ldapsearch instead of the store, so a test can compare what the store did with what the
 * directory holds.
 */
#include "um_store_test_support.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <sstream>

#include "ldap_test_support.h"
#include "text/ascii_case.h"

using nim::protocol::CWinConfigEx;

namespace nim::test {

std::unique_ptr<CWinConfigEx> UmStoreConfig(const Slapd& slapd, int port, const UmStoreSettings& settings) {
  auto config = std::make_unique<CWinConfigEx>(nullptr, 2);  // in memory
  config->PutString("_Root_", "modtype", settings.modtype.c_str());
  config->PutString("Connection", "Server", "127.0.0.1");
  config->PutInt("Connection", "Port", port);
  // User and password fall back separately: setting only the user pairs it with the root password.
  // An empty user therefore cannot be asked for through the settings.
  config->PutString("Connection", "User",
                    (settings.user.empty() ? slapd.options().root_dn : settings.user).c_str());
  config->PutString("Connection", "Password",
                    (settings.password.empty() ? slapd.options().root_password : settings.password).c_str());
  config->PutString("Connection", "Reachability", settings.reachability.c_str());
  config->PutString("Connection", "Use_SSL", settings.ssl ? "TRUE" : "FALSE");
  config->PutString("Connection", "SSL_Certificate", settings.certificate.c_str());
  config->PutString("_variables_", "MULTIVAL", settings.multival.c_str());
  config->PutString("_variables_", "QUILLOSYNC", "2");
  config->PutString("vomaxSub", "Root", "ou=subscribers,o=um");
  config->PutString("vomaxCos", "Root", "ou=cos,o=um");
  return config;
}

std::unique_ptr<um::TslMsgStore> UmStore(const Slapd& slapd, int port, const UmStoreSettings& settings,
                                         bool connect) {
  auto config = UmStoreConfig(slapd, port, settings);
  auto store = std::make_unique<um::TslMsgStore>();
  store->ReadConfig(*config);
  store->SetTimeout(5000);
  nim::net::ReachabilityOptions reach;
  // A bad mode is recorded as a test failure but does not stop the setup, since gtest's fatal
  // assertions cannot be used in a function that returns a value.
  if (!nim::net::ParseReachabilityMode(settings.reachability, &reach.mode)) {
    ADD_FAILURE() << "unknown reachability " << settings.reachability;
  }
  reach.connect_timeout = std::chrono::milliseconds(500);
  store->SetReachability(reach);
  if (connect) {
    // A failed connect also only marks the test as failed; the caller still gets a store, not
    // null.
    EXPECT_TRUE(store->Connect()) << RecordedMessages();
  }
  return store;
}

std::unique_ptr<ldap::LDAPObjectDef> SubscriberDefinition() {
  auto definition = std::make_unique<ldap::LDAPObjectDef>("vomaxSub");
  definition->SetDNAttr("MailboxNumber");
  definition->SetClassChain("umSubscriber");
  definition->SetAttributes({"MailboxNumber", "nodeID", "cos", "cn", "description", "password", "secondext"});
  // Must stay the same as the vomaxSub Root in UmStoreConfig.
  definition->SetRoot("ou=subscribers,o=um");
  return definition;
}

namespace {

std::string DecodeBase64(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return "<bad base64>";
  // The decoder counts the padding as zero bytes.
  size_t padding = 0;
  // Each group of four characters counts as three bytes, so "TQ==" gives n = 3 with padding 2,
  // leaving the single byte "M".
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  out.resize(static_cast<size_t>(n) - padding);
  return out;
}

}  // namespace

// Values come back in the order printed, duplicates kept; the result is empty when no line carries
// the attribute.
std::vector<std::string> AttributeValues(Slapd& slapd, const std::string& dn, const std::string& attribute) {
  // ldapsearch folds long lines; a line starting with a space continues the one before.
  std::istringstream folded(slapd.Search(dn, "(objectClass=*)", "base"));
  std::string unfolded;
  for (std::string piece; std::getline(folded, piece);) {
    if (!piece.empty() && piece[0] == ' ') {
      // Only the one folding space goes; further spaces belong to the value.
      unfolded += piece.substr(1);
    } else {
      unfolded += (unfolded.empty() ? "" : "\n") + piece;
    }
  }
  std::istringstream in(unfolded);
  std::vector<std::string> out;
  std::string line;
  const std::string plain = attribute + ": ";
  // The plain prefix cannot match a base64 line: "cn: " has a space where "cn:: " has its second
  // colon, so a line is added once at most.
  const std::string base64 = attribute + ":: ";
  auto starts = [&](const std::string& prefix) { return nim::text::IEquals(line.substr(0, prefix.size()), prefix); };
  while (std::getline(in, line)) {
    if (starts(plain)) out.push_back(line.substr(plain.size()));
    if (starts(base64)) out.push_back(DecodeBase64(line.substr(base64.size())));
  }
  return out;
}

}  // namespace nim::test
