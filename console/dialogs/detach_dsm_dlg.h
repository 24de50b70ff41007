#pragma once
// "Detach DSM?": confirms the detachment of one DSM and asks whether the
// router should queue its changes meanwhile.

#include <QDialog>
#include <string>

class QCheckBox;
class QLabel;

namespace nim::varnel {

class CDetachDSMDlg : public QDialog {
 public:
  static constexpr int kResourceId = 137;
  explicit CDetachDSMDlg(QWidget* parent = nullptr);

  // The DSM's name, shown whole: names of any length reach the console.
  void SetLabel(const std::string& label);

  bool confirmed() const { return confirmed_; }
  int queueAtRouter() const { return queueAtRouter_; }

  void accept() override;
  void reject() override;

 private:
  void TakeControlValues();

  bool confirmed_ = false;
  int queueAtRouter_ = 0;
  QLabel* label_;
  QCheckBox* queue_;
};

}  // namespace nim::varnel
