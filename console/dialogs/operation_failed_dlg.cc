/*
 * Shows a failure message in a window of fixed size that grows downward to reveal log text on
 * request. SetMessage stores the message and DSM name and marks the details as not loaded;
 * showEvent does the same for the mark and records the window's place. OnDetails then alternates
 * between Expand, which reads the log only when the mark is clear, and Collapse, which keeps the
 * text for the next expansion.
 */
#include "operation_failed_dlg.h"

#include <QApplication>
#include <QLabel>
#include <QMoveEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QShowEvent>
#include <QStyle>

#include "failure_details.h"
#include "layout/layout.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {
namespace {

constexpr int kWidth = 440;
constexpr int kHeight = 130;
// Hidden, the details box waits at this spot; each expansion moves it from
// here to below the message.
const QRect kCollapsedBox(0, 0, kWidth - 2 * COperationFailedDlg::kBoxShiftX, 30);

}  // namespace

COperationFailedDlg::COperationFailedDlg(QWidget* parent, std::string logFolder)
    : QDialog(parent), logFolder_(logFolder.empty() ? nim::layout::InstallationRoot() : std::move(logFolder)) {
  setWindowTitle("Operation Failed!");
  setFixedSize(kWidth, kHeight);

  auto* icon = new QLabel(this);
  icon->setProperty("controlId", 1668);
  icon->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxWarning).pixmap(32, 32));
  icon->setGeometry(14, 14, 32, 32);

  message_ = new QLabel(this);
  message_->setProperty("controlId", 61454);
  message_->setWordWrap(true);
  message_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  message_->setGeometry(58, 14, 272, 100);

  auto* ok = new QPushButton("OK", this);
  ok->setProperty("controlId", 1);
  ok->setObjectName("ok");
  ok->setDefault(true);
  ok->setGeometry(342, 12, 86, 26);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  detailsButton_ = new QPushButton("Details >>", this);
  detailsButton_->setProperty("controlId", 61451);
  detailsButton_->setObjectName("details");
  // Without this the button would become the default whenever it had the focus, and Enter would
  // press it instead of OK.
  detailsButton_->setAutoDefault(false);
  detailsButton_->setGeometry(342, 46, 86, 26);
  connect(detailsButton_, &QPushButton::clicked, this, [this] { OnDetails(); });

  details_ = new QPlainTextEdit(this);
  details_->setProperty("controlId", 1673);
  details_->setReadOnly(true);
  details_->setGeometry(kCollapsedBox);
  details_->hide();
  collapsedBox_ = kCollapsedBox;
}

void COperationFailedDlg::SetMessage(const std::string& message, const std::string& dsmName) {
  // A dialog reused after it closed expanded starts collapsed again.
  if (expanded_) Collapse();
  messageText_ = message;
  dsmName_ = dsmName;
  loaded_ = false;
  message_->setText(QString::fromStdString(message));
}

std::string COperationFailedDlg::LoadDetails() const {
  return LoadFailureDetails(DSMLogPath(logFolder_, dsmName_));
}

void COperationFailedDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A spontaneous event comes from the window system, for example on restoring a minimized window,
  // and must neither recentre the dialog nor drop the loaded text.
  if (event->spontaneous()) return;
  loaded_ = false;
  if (QWidget* owner = parentWidget()) {
    const QRect over = owner->window()->frameGeometry();
    // Centres the frame on the owner's window: a 440 by 130 frame over a centre of (500, 400)
    // moves to (280, 335).
    move(over.center() - QPoint(frameGeometry().width() / 2, frameGeometry().height() / 2));
  }
  windowRect_ = geometry();
}

void COperationFailedDlg::moveEvent(QMoveEvent* event) {
  QDialog::moveEvent(event);
  windowRect_ = geometry();
}

void COperationFailedDlg::OnDetails() {
  if (expanded_) {
    Collapse();
  } else {
    Expand();
  }
}

void COperationFailedDlg::Expand() {
  WaitCursorScope wait;
  if (!loaded_) {
    ++loads_;
    // The box breaks lines at "\n" alone.
    details_->setPlainText(QString::fromStdString(LoadDetails()).replace("\r\n", "\n"));
  }
  // Collapsed height 130 plus 175 gives 305. The fixed size must change before setGeometry, which
  // would otherwise be held to the old height.
  const QSize size(width(), height() + kGrowth);
  setFixedSize(size);
  // Grows downward from where the operator last left the window.
  setGeometry(QRect(windowRect_.topLeft(), size));
  // Shifts the box by (13, 120) and makes it 145 taller: 414 by 30 at (0, 0) becomes 414 by 175 at
  // (13, 120), ending at 295 within the 305 of the window.
  details_->setGeometry(collapsedBox_.adjusted(kBoxShiftX, kBoxShiftY, kBoxShiftX, kBoxShiftY + kBoxGrowth));
  details_->show();
  details_->moveCursor(QTextCursor::End);
  details_->verticalScrollBar()->setValue(details_->verticalScrollBar()->maximum());
  detailsButton_->setText("Details <<");
  expanded_ = true;
  loaded_ = true;
}

// Must run only while expanded, since it subtracts the growth unconditionally: 305 goes back to
// 130, and a second call would go below zero. Both callers test expanded_ first.
void COperationFailedDlg::Collapse() {
  setFixedSize(width(), height() - kGrowth);
  details_->hide();
  details_->setGeometry(collapsedBox_);
  detailsButton_->setText("Details >>");
  expanded_ = false;
}

}  // namespace nim::varnel
