#pragma once
// "New Configuration": asks the configuration editor's new name, refusing an
// empty name and one the editor already shows (letter case counts).

#include <QDialog>
#include <string>
#include <vector>

#include "ports.h"

class QLineEdit;

namespace nim::varnel {

class CNewConfigDlg : public QDialog {
 public:
  static constexpr int kResourceId = 203;
  static constexpr int kMaxNameLength = 30;
  CNewConfigDlg(UserPrompt& prompt, QWidget* parent = nullptr);

  // Filled by the caller before the dialog is shown.
  std::vector<std::string> namesInUse;
  // After OK: the accepted name.
  std::string name;

  QLineEdit* nameEdit() const { return edit_; }
  void accept() override;

 private:
  UserPrompt& prompt_;
  QLineEdit* edit_;
};

}  // namespace nim::varnel
