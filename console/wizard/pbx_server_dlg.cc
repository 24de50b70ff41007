#include "pbx_server_dlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "dib_view.h"

namespace nim::varnel {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QLineEdit* edit) { return edit->text().toStdString(); }

QLabel* Guide(const char* text) {
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  return label;
}

}  // namespace

CPBXServerDlg::CPBXServerDlg(WizardPageContext context, QWidget* parent, const CDib* picture)
    : QDialog(parent), page_(std::move(context)) {
  setWindowTitle("DSM Wizard  -  Vellmar Server");
  auto* outer = new QHBoxLayout(this);
  auto* art = new DibView(picture, this);
  art->setFixedWidth(150);
  outer->addWidget(art);
  auto* body = new QVBoxLayout;
  outer->addLayout(body, 1);
  body->addWidget(Guide(
      "Please enter the appropriate DSM Name, IP address, Port and user credentials below.**Note:  You may not "
      "need to specify the VLK Key,  (check with your Vellmar server Administrator)."));
  auto* form = new QFormLayout;
  body->addLayout(form);
  QLineEdit* name = Edit(1678);
  name->setMaxLength(kNameLimit);
  form->addRow("DSM Name:", name);
  form->addRow(Guide("Choose a meaningful DSM Name for this Vellmar Server. Objects for this server will appear "
                     "under a node with this name in the LDAP tree."));
  form->addRow("Comment:\n(for your own use)", Edit(1669));
  release_ = new QComboBox(this);
  for (const std::string& item : PbxReleases()) release_->addItem(Q(item));
  controls_[1679] = release_;
  form->addRow("Release Version:", release_);
  korvathOne_ = new QCheckBox("KORVATH ONE", this);
  ssh_ = new QCheckBox("SSH", this);
  controls_[1680] = korvathOne_;
  controls_[1181] = ssh_;
  auto* boxes = new QHBoxLayout;
  boxes->addWidget(korvathOne_);
  boxes->addWidget(ssh_);
  boxes->addWidget(new QLabel("Note: SSH is only supported on Linux based voice systems"), 1);
  form->addRow(boxes);
  form->addRow("Host IP:", Edit(1657));
  QLineEdit* port = Edit(1658);
  port->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]*"), port));
  form->addRow("Port:", port);
  form->addRow("Login:", Edit(1659));
  form->addRow("Password:", Edit(1660, true));
  form->addRow("Confirm Password:", Edit(1684, true));
  form->addRow("VLK Key:", Edit(1685, true));
  form->addRow("Confirm VLK Key:", Edit(1686, true));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  auto* cancel = new QPushButton("&Cancel", this);
  auto* done = new QPushButton("&Done", this);
  cancel->setAutoDefault(false);
  done->setDefault(true);
  controls_[1666] = cancel;
  controls_[1664] = done;
  buttons->addWidget(cancel);
  buttons->addWidget(done);
  body->addLayout(buttons);
  connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  connect(done, &QPushButton::clicked, this, [this] { OnDone(); });
  connect(ssh_, &QCheckBox::clicked, this, [this] { OnSSH(); });
  for (const auto& [id, widget] : controls_) widget->setProperty("controlId", id);
  resize(760, 430);

  opened_ = page_.Open();
  Show();
}

QLineEdit* CPBXServerDlg::Edit(int id, bool masked) {
  auto* edit = new QLineEdit(this);
  if (masked) edit->setEchoMode(QLineEdit::Password);
  controls_[id] = edit;
  return edit;
}

QWidget* CPBXServerDlg::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void CPBXServerDlg::Show() {
  auto set = [this](int id, const std::string& text) { static_cast<QLineEdit*>(controls_[id])->setText(Q(text)); };
  set(1678, page_.name);
  set(1669, page_.comment);
  set(1657, page_.host);
  set(1658, page_.port);
  set(1659, page_.login);
  set(1660, page_.password);
  set(1684, page_.confirmPassword);
  set(1685, page_.vlkKey);
  set(1686, page_.confirmVlkKey);
  release_->setCurrentIndex(std::max(0, release_->findText(Q(page_.release))));
  korvathOne_->setChecked(page_.korvathOne);
  ssh_->setChecked(page_.useSSH);
}

void CPBXServerDlg::Pull() {
  auto get = [this](int id) { return S(static_cast<QLineEdit*>(controls_[id])); };
  page_.name = get(1678);
  page_.comment = get(1669);
  page_.host = get(1657);
  page_.port = get(1658);
  page_.login = get(1659);
  page_.password = get(1660);
  page_.confirmPassword = get(1684);
  page_.vlkKey = get(1685);
  page_.confirmVlkKey = get(1686);
  page_.release = release_->currentText().toStdString();
  page_.korvathOne = korvathOne_->isChecked();
  page_.useSSH = ssh_->isChecked();
}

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
