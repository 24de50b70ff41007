#pragma once
// "Creating ZQM DSMs please wait..." (dialog 1674): Finish's progress window,
// modeless over the wizard; it takes no input but Esc, which asks the loop
// to stop before the next DSM.

#include <QDialog>

#include "dsm_wizard_model.h"

class QLabel;
class QProgressBar;

namespace nim::varnel {

class CCreatingDSMsDlg : public QDialog, public CreatingDSMsProgress {
 public:
  static constexpr int kResourceId = 1674;
  static constexpr int kStep = 13;
  static constexpr std::chrono::milliseconds kCompleteShown{4000};

  // `clock` holds the closing text on screen.
  CCreatingDSMsDlg(Clock& clock, QWidget* parent = nullptr);

  void Open(int count) override;
  void SetProgressText(const std::string& name, bool finished) override;
  void StepProgress() override;
  bool Cancelled() override;
  void Close() override;
  // Esc and the hidden Cancel button only set the cancel flag.
  void reject() override { cancelled_ = true; }

  QProgressBar* bar() const { return bar_; }
  QLabel* text() const { return text_; }

 private:
  Clock& clock_;
  QLabel* text_;
  QProgressBar* bar_;
  bool cancelled_ = false;
};

}  // namespace nim::varnel
