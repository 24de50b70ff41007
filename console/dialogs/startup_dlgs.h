#pragma once
// The windows of the console's start-up: the login dialog, the Loading
// window the login leaves open, the splash window and the About box.

#include <QDialog>
#include <string>

#include "dib.h"

class QLineEdit;

namespace nim::varnel {

// "Vellmar Nimbrel Administrator Login": host, user name and hidden password.
class CLoginDlg : public QDialog {
 public:
  static constexpr int kResourceId = 191;
  // `icon` (picture 1632) may be null; it must outlive the dialog.
  explicit CLoginDlg(const CDib* icon = nullptr, QWidget* parent = nullptr);

  // Set before the dialog is shown; after OK they hold what was entered.
  std::string host;
  std::string userName;
  std::string password;

  QLineEdit* hostEdit() const { return host_; }
  QLineEdit* userEdit() const { return user_; }
  QLineEdit* passwordEdit() const { return password_; }

  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QLineEdit* host_;
  QLineEdit* user_;
  QLineEdit* password_;
};

// "Vellmar Nimbrel Administrator": "Loading Application......", shown
// without a parent while the console comes up; the main view closes it.
class CLoadingDlg : public QDialog {
 public:
  static constexpr int kResourceId = 220;
  CLoadingDlg();
};

// A borderless window centred on the screen, showing picture 170 over its
// whole area from construction until it is destroyed.
class CSplashDlg : public QWidget {
 public:
  static constexpr int kResourceId = 163;
  explicit CSplashDlg(const CDib* picture);
};

// "About Vellmar Nimbrel Administrator": picture 170 and an OK button.
class CAboutDlg : public QDialog {
 public:
  static constexpr int kResourceId = 100;
  explicit CAboutDlg(const CDib* picture, QWidget* parent = nullptr);
};

}  // namespace nim::varnel
