/*
 * Shows a box that asks on a timer whether a call has finished and then accepts itself, unless the
 * operator rejects it first.
 */
#include "call_wait_dlg.h"

#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace nim::varnel {

CCallWaitDlg::CCallWaitDlg(const std::string& what, std::function<bool()> finished, QWidget* parent)
    : QDialog(parent), finished_(std::move(finished)) {
  setWindowTitle("Please Wait");
  setModal(true);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(QString::fromStdString("Waiting for " + what + " ..."), this));
  stop_ = new QPushButton("Stop Waiting", this);
  stop_->setObjectName("stopWaiting");
  layout->addWidget(stop_, 0, Qt::AlignRight);
  connect(stop_, &QPushButton::clicked, this, &QDialog::reject);
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] {
    // Runs on the dialog's own thread, so the thread making the call need not touch a widget.
    if (finished_ && finished_()) accept();
  });
  timer_->start(100);
}

}  // namespace nim::varnel
