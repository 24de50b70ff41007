/*
 * Shows one form for both the messaging and the LDAP server; `page_` holds the values and judges
 * them, and the widgets only display them. The constructor builds the fields, opens the page and
 * fills them through Show, and Pull carries the operator's input back before Browse or Done works
 * on it. Both directions address the text fields by control id, so a field added to one has to be
 * added to the other.
 */
#include "messaging_dlg.h"

#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "pbx_server_dlg.h"

namespace nim::varnel {

CMessagingSystemDlg::CMessagingSystemDlg(WizardPageContext context, FileChooser& chooser, QWidget* parent,
                                         const CDib* picture)
    : WizardPageDlg("DSM Wizard  -  Tessaline System", parent, picture), page_(std::move(context)), chooser_(chooser) {
  const bool ldap = page_.ldapMode();
  body_->addWidget(Guide(ldap ? "Please enter your login settings and user credentials for your LDAP Server.\n"
                                "If you are unsure of the appropriate settings, please contact your LDAP administrator."
                              : "Please enter your login settings and user credentials for your Tessaline Server.\n"
                                "If you are unsure of the appropriate settings, please contact your Tessaline server "
                                "administrator.",
                         1699));
  Edit(1678)->setMaxLength(CPBXServerDlg::kNameLimit);
  form_->addRow("DSM Name:", control(1678));
  form_->addRow(Guide(ldap ? "" : "Choose a meaningful DSM Name for this Tessaline Server. Objects for this server "
                                  "will appear under a node with this name in the LDAP tree.",
                      1700));
  form_->addRow("Comment:\n(for your own use)", Edit(1669));
  form_->addRow("Host:", Edit(1681));
  form_->addRow("Port:", Edit(1687, false, true));
  ssl_ = new QCheckBox("Use SSL", this);
  Register(1181, ssl_);
  form_->addRow(ssl_);
  auto* certificate = new QHBoxLayout;
  certificate->addWidget(Edit(1670), 1);
  auto* browse = new QPushButton("&Browse", this);
  // Push buttons in a QDialog are auto-default unless told otherwise, and Enter in a field could
  // then press Browse.
  browse->setAutoDefault(false);
  Register(1667, browse);
  certificate->addWidget(browse);
  auto* certificateLabel = Guide("Certificate:", 1694);
  form_->addRow(certificateLabel, certificate);
  form_->addRow("Polling Period(Min):", Edit(1630, false, true));
  form_->addRow("Root:", Edit(1689));
  form_->addRow("User:", Edit(1661));
  form_->addRow("Password:", Edit(1683, true));
  form_->addRow("Confirm Password:", Edit(1690, true));
  AddButtons(1665);
  connect(ssl_, &QCheckBox::clicked, this, [this] { OnUseSSL(); });
  connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });

  // The order matters: page_ is opened before Show copies its values into the widgets, and
  // OnUseSSL then reads the check box. The direct call is needed because setChecked does not emit
  // clicked.
  opened_ = page_.Open();
  Show();
  OnUseSSL();
  if (ldap) {
    setWindowTitle("DSM Wizard  -  DOREZ");
    // Both fields are only disabled, so Show and Pull still carry their values.
    control(1678)->setEnabled(false);
    control(1630)->setEnabled(false);
  }
}

void CMessagingSystemDlg::Show() {
  SetText(1678, page_.name);
  SetText(1669, page_.comment);
  SetText(1681, page_.host);
  SetText(1687, page_.port);
  SetText(1670, page_.certificate);
  SetText(1630, page_.pollingPeriod);
  SetText(1689, page_.base);
  SetText(1661, page_.login);
  SetText(1683, page_.password);
  SetText(1690, page_.confirmPassword);
  ssl_->setChecked(page_.useSSL);
}

void CMessagingSystemDlg::Pull() {
  page_.name = Text(1678);
  page_.comment = Text(1669);
  page_.host = Text(1681);
  page_.port = Text(1687);
  page_.certificate = Text(1670);
  page_.pollingPeriod = Text(1630);
  page_.base = Text(1689);
  page_.login = Text(1661);
  page_.password = Text(1683);
  page_.confirmPassword = Text(1690);
  page_.useSSL = ssl_->isChecked();
}

void CMessagingSystemDlg::OnUseSSL() {
  const bool on = ssl_->isChecked();
  for (int id : {1667, 1694, 1670}) control(id)->setEnabled(on);
}

void CMessagingSystemDlg::OnBrowse() {
  Pull();
  // Show rewrites every field from page_, so the Pull before it is what keeps text typed since the
  // last one. After a false answer the widgets stay untouched.
  if (page_.Browse(chooser_)) Show();
}

void CMessagingSystemDlg::OnDone() {
  Pull();
  // The dialog closes only when Done answers true; otherwise it stays open with the operator's
  // input.
  if (page_.Done()) accept();
}

}  // namespace nim::varnel
