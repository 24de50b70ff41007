/*
 * Builds the form for a PBX server and carries values between its widgets and page_. The
 * constructor creates the widgets, opens the page and shows its fields; from then on Show copies
 * page to widgets and Pull copies widgets to page. Each handler pulls first, lets the page decide,
 * and then either shows the result or closes the dialog. The numeric control ids tie the three
 * steps together, so a new field needs the same id in the constructor, Show and Pull.
 */
#include "pbx_server_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace nim::varnel {

CPBXServerDlg::CPBXServerDlg(WizardPageContext context, QWidget* parent, const CDib* picture)
    : WizardPageDlg("DSM Wizard  -  Vellmar Server", parent, picture), page_(std::move(context)) {
  body_->addWidget(Guide(
      "Please enter the appropriate DSM Name, IP address, Port and user credentials below.**Note:  You may not "
      "need to specify the VLK Key,  (check with your Vellmar server Administrator)."));
  // Edit(1678) has to run before control(1678) is asked for the same widget below.
  Edit(1678)->setMaxLength(kNameLimit);
  form_->addRow("DSM Name:", control(1678));
  form_->addRow(Guide("Choose a meaningful DSM Name for this Vellmar Server. Objects for this server will appear "
                      "under a node with this name in the LDAP tree."));
  form_->addRow("Comment:\n(for your own use)", Edit(1669));
  release_ = new QComboBox(this);
  for (const std::string& item : PbxReleases()) release_->addItem(QString::fromStdString(item));
  Register(1679, release_);
  form_->addRow("Release Version:", release_);
  korvathOne_ = new QCheckBox("KORVATH ONE", this);
  ssh_ = new QCheckBox("SSH", this);
  Register(1680, korvathOne_);
  Register(1181, ssh_);
  auto* boxes = new QHBoxLayout;
  boxes->addWidget(korvathOne_);
  boxes->addWidget(ssh_);
  boxes->addWidget(Guide("Note: SSH is only supported on Linux based voice systems"), 1);
  form_->addRow(boxes);
  form_->addRow("Host IP:", Edit(1657));
  form_->addRow("Port:", Edit(1658, false, true));
  form_->addRow("Login:", Edit(1659));
  form_->addRow("Password:", Edit(1660, true));
  form_->addRow("Confirm Password:", Edit(1684, true));
  form_->addRow("VLK Key:", Edit(1685, true));
  form_->addRow("Confirm VLK Key:", Edit(1686, true));
  AddButtons(1664);
  // clicked fires on user action only, not on setChecked. With toggled, the setChecked call in
  // Show would run OnSSH while an entry is being opened and replace a stored port such as 5555 by
  // 5022.
  connect(ssh_, &QCheckBox::clicked, this, [this] { OnSSH(); });

  // Runs after the widgets exist, because Show writes to all of them. Show also runs when Open
  // fails; callers learn of that through opened().
  opened_ = page_.Open();
  Show();
}

void CPBXServerDlg::Show() {
  SetText(1678, page_.name);
  SetText(1669, page_.comment);
  SetText(1657, page_.host);
  SetText(1658, page_.port);
  SetText(1659, page_.login);
  SetText(1660, page_.password);
  SetText(1684, page_.confirmPassword);
  SetText(1685, page_.vlkKey);
  SetText(1686, page_.confirmVlkKey);
  // findText gives -1 for a text not in the list, and max turns that into the first item.
  release_->setCurrentIndex(std::max(0, release_->findText(QString::fromStdString(page_.release))));
  korvathOne_->setChecked(page_.korvathOne);
  ssh_->setChecked(page_.useSSH);
}

void CPBXServerDlg::Pull() {
  page_.name = Text(1678);
  page_.comment = Text(1669);
  page_.host = Text(1657);
  page_.port = Text(1658);
  page_.login = Text(1659);
  page_.password = Text(1660);
  page_.confirmPassword = Text(1684);
  page_.vlkKey = Text(1685);
  page_.confirmVlkKey = Text(1686);
  page_.release = release_->currentText().toStdString();
  page_.korvathOne = korvathOne_->isChecked();
  page_.useSSH = ssh_->isChecked();
}

// Pulls before changing the page, since Show rewrites every widget and would otherwise discard
// what the user has typed so far.
void CPBXServerDlg::OnSSH() {
  Pull();
  page_.OnSSH(ssh_->isChecked());
  Show();
}

void CPBXServerDlg::OnDone() {
  Pull();
  if (page_.Done()) accept();
}

}  // namespace nim::varnel
