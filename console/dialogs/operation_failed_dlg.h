#pragma once
// "Operation Failed!": tells the operator that an operation on one DSM
// failed and, on request, shows the error lines of that DSM's log in a box
// that the dialog grows downward to hold. The main view keeps one and gives
// it a new message for each failure.

#include <QDialog>
#include <QRect>
#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace nim::varnel {

class COperationFailedDlg : public QDialog {
 public:
  static constexpr int kResourceId = 1670;
  static constexpr int kGrowth = 175;
  static constexpr int kBoxShiftX = 13;
  static constexpr int kBoxShiftY = 120;
  static constexpr int kBoxGrowth = 145;

  // `logFolder` holds the DSM hosts' logs: the installation root.
  explicit COperationFailedDlg(QWidget* parent = nullptr, std::string logFolder = std::string());

  // Before each run: the message and the DSM whose log gives the details.
  // The dialog opens collapsed and reads the log afresh.
  void SetMessage(const std::string& message, const std::string& dsmName);
  // The DSM's error lines, or "No details available.".
  std::string LoadDetails() const;

  // "Details >>" and "Details <<".
  void OnDetails();

  bool expanded() const { return expanded_; }
  bool loaded() const { return loaded_; }
  // How often the log has been read.
  int loads() const { return loads_; }
  QPlainTextEdit* detailsBox() const { return details_; }
  QPushButton* detailsButton() const { return detailsButton_; }
  QLabel* messageText() const { return message_; }
  // The window's place, kept up to date as it moves.
  const QRect& windowRect() const { return windowRect_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;

 private:
  void Expand();
  void Collapse();

  std::string logFolder_;
  std::string messageText_;
  std::string dsmName_;
  bool expanded_ = false;
  bool loaded_ = false;
  int loads_ = 0;
  QRect windowRect_;
  QRect collapsedBox_;
  QPlainTextEdit* details_;
  QPushButton* detailsButton_;
  QLabel* message_;
};

}  // namespace nim::varnel
