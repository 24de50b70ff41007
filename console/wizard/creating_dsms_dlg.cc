/*
 * Shows a bar and a text while a caller's loop holds the GUI thread. The window repaints and
 * notices Esc only where its methods call processEvents. Open has to come first, as it sets the
 * range that StepProgress moves through; Cancelled reports the flag set by reject.
 */
#include "creating_dsms_dlg.h"

#include <QCoreApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

namespace nim::varnel {

CCreatingDSMsDlg::CCreatingDSMsDlg(Clock& clock, QWidget* parent) : QDialog(parent), clock_(clock) {
  setWindowTitle("Creating ZQM DSMs please wait...");
  // Input reaches this window only, so the wizard cannot start a second
  // command while the loop hands out pending events.
  setWindowModality(Qt::ApplicationModal);
  auto* layout = new QVBoxLayout(this);
  text_ = new QLabel(this);
  text_->setProperty("controlId", 1670);
  bar_ = new QProgressBar(this);
  bar_->setProperty("controlId", 1631);
  bar_->setTextVisible(false);
  auto* cancel = new QPushButton("&Cancel", this);
  cancel->hide();
  connect(cancel, &QPushButton::clicked, this, [this] { reject(); });
  layout->addWidget(text_);
  layout->addWidget(bar_);
  resize(360, 90);
}

void CCreatingDSMsDlg::Open(int count) {
  // For three DSMs the range is 0 to 39, which three StepProgress calls of 13 fill.
  bar_->setRange(0, kStep * count);
  bar_->setValue(0);
  show();
  QCoreApplication::processEvents();
}

void CCreatingDSMsDlg::SetProgressText(const std::string& name, bool finished) {
  if (finished) {
    text_->setText(QString::fromStdString(WizardString(kTextRegistrationComplete)));
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    clock_.Pause(kCompleteShown);
    return;
  }
  text_->setText(QString::fromStdString(WizardString(kTextCreating) + name + "..."));
  // Repaints but leaves user input queued; an Esc pressed meanwhile is taken in by the
  // processEvents call in Cancelled.
  QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void CCreatingDSMsDlg::StepProgress() { bar_->setValue(bar_->value() + kStep); }

bool CCreatingDSMsDlg::Cancelled() {
  QCoreApplication::processEvents();
  return cancelled_;
}

void CCreatingDSMsDlg::Close() { hide(); }

}  // namespace nim::varnel
