#pragma once
// The logic of the start-up parameters dialog, without widgets: loading an
// agent folder's kwep.config into the fields and the checks and rewrite of
// OK.

#include <string>

#include "kwep_config.h"
#include "ports.h"

namespace nim::varnel {

struct AgentStartupFields {
  std::string location;  // the folder of kwep.config
  std::string superUser;
  std::string password;
  std::string passwordConfirm;
  std::string host;
  std::string port;
  std::string base;
  bool useSsl = false;
  std::string sslLocalPort;
  std::string sslRemotePort;
  std::string keystore;
  std::string keystorePassword;
  std::string keystoreConfirm;
};

class AgentStartupModel {
 public:
  explicit AgentStartupModel(UserPrompt& prompt, KwepFiles& files = DefaultKwepFiles())
      : prompt_(prompt), files_(files) {}

  // Reads kwep.config of the location into the fields (nothing while the
  // location is empty); the confirmations take the passwords read.
  void Load(AgentStartupFields& fields);
  // The folder browser's answer: the chosen folder, or empty when it was
  // cancelled; then the file is read again.
  void ChooseLocation(AgentStartupFields& fields, bool chosen, const std::string& folder);
  // The checks of OK, then the rewrite; true when the dialog may close.
  bool Ok(const AgentStartupFields& fields);

 private:
  void Refuse(const std::string& text);

  UserPrompt& prompt_;
  KwepFiles& files_;
};

}  // namespace nim::varnel
