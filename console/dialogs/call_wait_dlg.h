#pragma once
// "Please Wait": shown while a long call runs on a thread of its own. It
// closes with Accepted once `finished` answers true (asked every 100 ms)
// and with Rejected when the operator presses "Stop Waiting".

#include <QDialog>
#include <functional>
#include <string>

class QPushButton;
class QTimer;

namespace nim::varnel {

class CCallWaitDlg : public QDialog {
 public:
  CCallWaitDlg(const std::string& what, std::function<bool()> finished, QWidget* parent = nullptr);
  QPushButton* stopButton() const { return stop_; }

 private:
  std::function<bool()> finished_;
  QPushButton* stop_;
  QTimer* timer_;
};

}  // namespace nim::varnel
