#pragma once
// "DSM Wizard  -  Tessaline System", and in LDAP mode "DSM Wizard  -  DOREZ":
// the widgets over MessagingSystemPage.

#include "messaging_page.h"
#include "wizard_page_dlg.h"

class QCheckBox;

namespace nim::varnel {

class CMessagingSystemDlg : public WizardPageDlg {
 public:
  static constexpr int kResourceId = 1673;

  // `chooser` answers Browse.
  CMessagingSystemDlg(WizardPageContext context, FileChooser& chooser, QWidget* parent = nullptr,
                      const CDib* picture = nullptr);

  bool opened() const { return opened_; }
  MessagingSystemPage& page() { return page_; }
  void OnDone() override;
  void OnUseSSL();
  void OnBrowse();

 private:
  void Show();
  void Pull();

  MessagingSystemPage page_;
  FileChooser& chooser_;
  bool opened_ = false;
  QCheckBox* ssl_;
};

}  // namespace nim::varnel
