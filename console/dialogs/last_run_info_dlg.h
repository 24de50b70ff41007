#pragma once
// "Last Run Info": when a scheduled event or item last ran, and its result.

#include <QDialog>
#include <string>

namespace nim::varnel {

class CLastRunInfoDlg : public QDialog {
 public:
  static constexpr int kResourceId = 214;
  explicit CLastRunInfoDlg(QWidget* parent = nullptr);

  // Set by the caller before the dialog is shown.
  std::string lastRun;
  std::string lastResults;

 protected:
  void showEvent(QShowEvent* event) override;
};

}  // namespace nim::varnel
