/*
 * Moves the start-up parameters between the dialog's fields and kwep.config, with a KwepSettings
 * as the carrier in both directions. Loading overwrites the fields in place; OK only reads them
 * and writes the file once its own checks have passed.
 */
#include "agent_startup.h"

#include "agent_settings.h"

namespace nim::varnel {

void AgentStartupModel::Refuse(const std::string& text) {
  prompt_.Show(text, "", PromptButtons::kOk, PromptIcon::kWarning);
}

void AgentStartupModel::Load(AgentStartupFields& fields) {
  if (fields.location.empty()) return;
  // The settings start from the present fields, so a setting the reading does not touch comes back
  // unchanged.
  KwepSettings s;
  s.superUser = fields.superUser;
  s.password = fields.password;
  s.ldapHost = fields.host;
  s.ldapPort = fields.port;
  s.baseDn = fields.base;
  s.useSsl = fields.useSsl;
  s.localPortSsl = fields.sslLocalPort;
  s.remotePortSsl = fields.sslRemotePort;
  s.keystore = fields.keystore;
  s.keystorePassword = fields.keystorePassword;
  LoadKwepConfig(prompt_, fields.location, &s, files_);
  fields.superUser = s.superUser;
  // Filling the confirmation too lets an unedited password pass the comparison in Ok.
  fields.password = fields.passwordConfirm = s.password;
  fields.host = s.ldapHost;
  fields.port = s.ldapPort;
  fields.base = s.baseDn;
  fields.useSsl = s.useSsl;
  fields.sslLocalPort = s.localPortSsl;
  fields.sslRemotePort = s.remotePortSsl;
  fields.keystore = s.keystore;
  fields.keystorePassword = fields.keystoreConfirm = s.keystorePassword;
}

void AgentStartupModel::ChooseLocation(AgentStartupFields& fields, bool chosen, const std::string& folder) {
  // A cancelled browser empties the location, so Load returns at once and the other fields keep
  // their text.
  fields.location = chosen ? folder : std::string();
  Load(fields);
}

// The checks stop at the first refusal, so one message is shown at a time. The keystore passwords
// must agree even when SSL is off.
bool AgentStartupModel::Ok(const AgentStartupFields& f) {
  if (f.host.empty()) {
    Refuse("Host must be set. Use Cancel if you do not want to save the settings!");
    return false;
  }
  if (f.password != f.passwordConfirm) {
    Refuse("SuperUser Passwords are not identical");
    return false;
  }
  if (f.useSsl && (f.sslRemotePort.empty() || f.sslLocalPort.empty() || f.keystorePassword.empty() ||
                   f.keystore.empty() || f.keystoreConfirm.empty())) {
    Refuse("\"Use SSL\" selected and one or more SSL fields are empty.");
    return false;
  }
  // Exactly: a password that differs in case is another password.
  if (f.keystorePassword != f.keystoreConfirm) {
    Refuse("\"Keystore / Truststore password\" and \"Keystore / Truststore password Confirm\"  do not match.");
    return false;
  }
  KwepSettings s;
  s.superUser = f.superUser;
  s.password = f.password;
  s.ldapHost = f.host;
  s.ldapPort = f.port;
  s.baseDn = f.base;
  s.useSsl = f.useSsl;
  s.localPortSsl = f.sslLocalPort;
  s.remotePortSsl = f.sslRemotePort;
  s.keystore = f.keystore;
  s.keystorePassword = f.keystorePassword;
  return RewriteKwepConfig(prompt_, f.location, s, files_);
}

}  // namespace nim::varnel
