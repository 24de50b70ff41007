#pragma once
// What the session dialog ("Open session with LDAP server") decides, apart
// from its widgets: which fields are enabled, where the focus starts and
// whether OK may close it.

#include <string>

#include "prompter.h"
#include "settings.h"

namespace nim::ombrin {

class SessionForm {
 public:
  static constexpr char kCaption[] = "Open session with LDAP server";
  static constexpr char kNoCertificate[] = "SSL selected and the Certificate has not been specified";
  static constexpr char kFileFilter[] = "*.*";

  explicit SessionForm(const SessionSettings& session) : session_(session) {}

  SessionSettings& session() { return session_; }
  const SessionSettings& session() const { return session_; }
  bool save_as_default() const { return save_as_default_; }
  void set_save_as_default(bool save) { save_as_default_ = save; }

  // The certificate file and its "Browse..." button follow "SSL".
  bool CertificateFieldsEnabled() const { return session_.ssl; }
  // The dialog opens with the focus in the password field when it is empty.
  bool FocusPassword() const { return session_.password.empty(); }
  // Puts the file the operator chose into the certificate field.
  void Browse(Prompter& prompter);
  // True when OK may close the dialog; otherwise the reason has been shown.
  bool Accept(Prompter& prompter) const;

 private:
  SessionSettings session_;
  bool save_as_default_ = false;
};

// Shows the session dialog over a form; false for "Cancel".
class SessionDialogRunner {
 public:
  virtual ~SessionDialogRunner() = default;
  virtual bool Run(SessionForm* form) = 0;
};

}  // namespace nim::ombrin
