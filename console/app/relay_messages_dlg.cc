#include "relay_messages_dlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QListWidget>
#include <QStyle>
#include <QVBoxLayout>

namespace nim::varnel {

CRelayMessagesDlg::CRelayMessagesDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle(kCaption);
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  auto* head = new QHBoxLayout;
  auto* icon = new QLabel(this);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
  head->addWidget(icon, 0, Qt::AlignTop);
  list_ = new QListWidget(this);
  list_->setObjectName("relayedTexts");
  list_->setWordWrap(true);
  list_->setMinimumSize(420, 160);
  head->addWidget(list_, 1);
  layout->addLayout(head);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
}

void CRelayMessagesDlg::Add(const std::string& text) {
  while (list_->count() >= kMaxTexts) delete list_->takeItem(0);
  list_->addItem(QString::fromStdString(text));
  list_->scrollToBottom();
}

}  // namespace nim::varnel
