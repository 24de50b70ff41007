#pragma once
// "DSM Wizard  -  Vellmar Server": the widgets over PBXServerPage. Done
// pulls the fields into the page and ends only when its checks pass.

#include "pbx_server_page.h"
#include "wizard_page_dlg.h"

class QCheckBox;
class QComboBox;

namespace nim::varnel {

class CPBXServerDlg : public WizardPageDlg {
 public:
  static constexpr int kResourceId = 1671;
  static constexpr int kNameLimit = 11;

  CPBXServerDlg(WizardPageContext context, QWidget* parent = nullptr, const CDib* picture = nullptr);

  // False when Edit or Copy found no entry of the page name.
  bool opened() const { return opened_; }
  PBXServerPage& page() { return page_; }

  void OnDone() override;
  void OnSSH();

 private:
  void Show();
  void Pull();

  PBXServerPage page_;
  bool opened_ = false;
  QComboBox* release_;
  QCheckBox* korvathOne_;
  QCheckBox* ssh_;
};

}  // namespace nim::varnel
