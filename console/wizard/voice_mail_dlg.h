#pragma once
// "DSM Wizard  -  Solvane Vomax System": the widgets over VoiceMailSystemPage.

#include "voice_mail_page.h"
#include "wizard_page_dlg.h"

namespace nim::varnel {

class CVoiceMailSystemDlg : public WizardPageDlg {
 public:
  static constexpr int kResourceId = 1672;

  CVoiceMailSystemDlg(WizardPageContext context, QWidget* parent = nullptr, const CDib* picture = nullptr);

  bool opened() const { return opened_; }
  VoiceMailSystemPage& page() { return page_; }
  void OnDone() override;

 private:
  VoiceMailSystemPage page_;
  bool opened_ = false;
};

}  // namespace nim::varnel
