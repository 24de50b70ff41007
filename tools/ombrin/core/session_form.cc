/*
 * Browse changes the certificate path only when a file was chosen; Accept warns and refuses SSL
 * with an empty path.
 */
#include "session_form.h"

namespace nim::ombrin {

void SessionForm::Browse(Prompter& prompter) {
  std::string path;
  if (prompter.ChooseFile(kFileFilter, &path)) session_.certificate_path = path;
}

bool SessionForm::Accept(Prompter& prompter) const {
  if (session_.ssl && session_.certificate_path.empty()) {
    prompter.Warning(kNoCertificate);
    return false;
  }
  return true;
}

}  // namespace nim::ombrin
