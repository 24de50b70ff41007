#pragma once
// "DSM Wizard  -  Vellmar Server": the widgets over PBXServerPage. Done
// pulls the fields into the page and ends only when its checks pass.

#include <QDialog>
#include <map>

#include "pbx_server_page.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace nim::varnel {

class CDib;

class CPBXServerDlg : public QDialog {
 public:
  static constexpr int kResourceId = 1671;
  static constexpr int kNameLimit = 11;

  // False from opened() when Edit or Copy found no entry of the page name.
  CPBXServerDlg(WizardPageContext context, QWidget* parent = nullptr, const CDib* picture = nullptr);

  bool opened() const { return opened_; }
  PBXServerPage& page() { return page_; }
  // The control standing for a resource id, null when there is none.
  QWidget* control(int id) const;

  void OnDone();
  void OnSSH();

 private:
  void Show();
  void Pull();
  QLineEdit* Edit(int id, bool masked = false);

  PBXServerPage page_;
  bool opened_ = false;
  std::map<int, QWidget*> controls_;
  QComboBox* release_;
  QCheckBox* korvathOne_;
  QCheckBox* ssh_;
};

}  // namespace nim::varnel
