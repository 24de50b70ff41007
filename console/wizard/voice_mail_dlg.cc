/*
 * Lays out the form for a voice-mail system and carries its texts to and from the page object,
 * which decides whether they are acceptable. The constructor creates the controls, opens the page
 * and fills the controls from it; OnDone makes the way back. The numeric control ids tie both
 * directions together, so each field has to use the same id in all three places.
 */
#include "voice_mail_dlg.h"

#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "pbx_server_dlg.h"

namespace nim::varnel {

CVoiceMailSystemDlg::CVoiceMailSystemDlg(WizardPageContext context, QWidget* parent, const CDib* picture)
    : WizardPageDlg("DSM Wizard  -  Solvane Vomax System", parent, picture), page_(std::move(context)) {
  body_->addWidget(Guide("Please enter the appropriate DSM Name, Host (IP address or machine name) , Login name and "
                         "Password for your Solvane server."));
  Edit(1678)->setMaxLength(CPBXServerDlg::kNameLimit);
  form_->addRow("DSM Name:", control(1678));
  form_->addRow(Guide("Choose a meaningful DSM Name for this Solvane Server. Objects for this Solvane will appear "
                      "under a node with this name in the LDAP tree."));
  form_->addRow("Comment:\n(for your own use)", Edit(1669));
  form_->addRow("Host:", Edit(1012));
  form_->addRow("Login:", Edit(202));
  form_->addRow("Password:", Edit(203, true));
  form_->addRow("Confirm Password:", Edit(204, true));
  AddButtons(1663);

  // The fields can be filled only now that their controls exist. A constructor cannot refuse, so
  // the answer is kept for the caller to read through opened().
  opened_ = page_.Open();
  SetText(1678, page_.name);
  SetText(1669, page_.comment);
  SetText(1012, page_.host);
  SetText(202, page_.login);
  SetText(203, page_.password);
  SetText(204, page_.confirmPassword);
}

// When the page refuses, accept() is not reached and the dialog stays open with the typed texts.
void CVoiceMailSystemDlg::OnDone() {
  page_.name = Text(1678);
  page_.comment = Text(1669);
  page_.host = Text(1012);
  page_.login = Text(202);
  page_.password = Text(203);
  page_.confirmPassword = Text(204);
  if (page_.Done()) accept();
}

}  // namespace nim::varnel
