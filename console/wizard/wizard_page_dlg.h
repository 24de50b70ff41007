#pragma once
// What the wizard's page dialogs share: the picture down the left side, a
// form of labelled fields, the Cancel and Done row, and the controls by
// resource id.

#include <QDialog>
#include <map>
#include <string>

class QFormLayout;
class QLabel;
class QLineEdit;
class QVBoxLayout;

namespace nim::varnel {

class CDib;

class WizardPageDlg : public QDialog {
 public:
  // The control standing for a resource id, null when there is none.
  QWidget* control(int id) const;

 protected:
  WizardPageDlg(const char* caption, QWidget* parent, const CDib* picture);

  // A line edit with the id, `masked` for passwords, `digits` for numbers.
  QLineEdit* Edit(int id, bool masked = false, bool digits = false);
  QLabel* Guide(const std::string& text, int id = -1);
  // The Cancel and Done row; Done (`doneId`) calls `onDone`.
  void AddButtons(int doneId);
  virtual void OnDone() = 0;
  // Keeps the widget under the id and marks it with the id.
  void Register(int id, QWidget* widget);

  std::string Text(int id) const;
  void SetText(int id, const std::string& text);

  QVBoxLayout* body_;
  QFormLayout* form_;
  std::map<int, QWidget*> controls_;
};

}  // namespace nim::varnel
