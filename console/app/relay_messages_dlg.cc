#include "relay_messages_dlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QStyle>
#include <QTextBlock>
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
  // One block per text; the view lays out only what it shows.
  box_ = new QPlainTextEdit(this);
  box_->setObjectName("relayedTexts");
  box_->setReadOnly(true);
  box_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  box_->setMaximumBlockCount(kMaxTexts);
  box_->setMinimumSize(420, 160);
  head->addWidget(box_, 1);
  layout->addLayout(head);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, this);
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  layout->addWidget(buttons);
  batch_.setSingleShot(true);
  batch_.setInterval(kBatchIntervalMs);
  connect(&batch_, &QTimer::timeout, this, [this] { Flush(); });
}

void CRelayMessagesDlg::Add(const std::string& text) {
  // A text the servant cut already keeps its mark.
  pending_.push_back(text.size() > kMaxTextBytes + kRelayMarkRoom ? BoundRelayedText(text.c_str()) : text);
  // More than the box keeps would only be laid out to leave again.
  while (pending_.size() > static_cast<size_t>(kMaxTexts)) {
    pending_.pop_front();
    ++leftOut_;
  }
  if (!batch_.isActive()) batch_.start();
}

void CRelayMessagesDlg::Flush() {
  batch_.stop();
  if (pending_.empty()) return;
  QStringList lines;
  if (leftOut_ > 0) {
    lines << QString("[%1 earlier texts left out]").arg(leftOut_);
    leftOut_ = 0;
  }
  for (const std::string& text : pending_) {
    // A text's own line breaks stay inside its block.
    QString line = QString::fromStdString(text);
    line.replace('\n', QChar::LineSeparator);
    line.remove('\r');
    lines << line;
  }
  pending_.clear();
  box_->appendPlainText(lines.join('\n'));
  box_->verticalScrollBar()->setValue(box_->verticalScrollBar()->maximum());
  if (!isVisible()) show();
  raise();
}

void CRelayMessagesDlg::done(int result) {
  closed_ = true;
  batch_.stop();
  QDialog::done(result);
}

std::vector<std::string> CRelayMessagesDlg::Texts() const {
  std::vector<std::string> texts;
  for (QTextBlock block = box_->document()->begin(); block.isValid(); block = block.next()) {
    QString text = block.text();
    text.replace(QChar::LineSeparator, '\n');
    texts.push_back(text.toStdString());
  }
  // A document is never without a block: an empty box shows no text.
  if (texts.size() == 1 && texts.front().empty()) texts.clear();
  return texts;
}

}  // namespace nim::varnel
