#pragma once
// "Mail Notification Recipients" (CMailTargetsDlg): the service's mail
// targets in a list; Add, Modify and Delete through "Mail Settings"; OK
// sends the changes, Cancel drops them. Opened with exec() from the message
// log viewer. Without a document it loads and saves nothing.

#include <QDialog>
#include <functional>
#include <memory>
#include <string>

#include "mail_targets_model.h"
#include "ports.h"

class QLabel;

namespace nim::varnel {

class CVarnelClientDoc;
class ReportList;

// What the dialog works with; the document-only constructor takes the
// session's configuration manager, Qt boxes, the installation's manual mail
// file and the Qt settings dialog.
struct MailTargetsPorts {
  std::function<Nim::ConfigMgr_ptr()> configMgr;
  UserPrompt* prompt = nullptr;
  std::string manualFile;
  MailSettingsEditor* settingsEditor = nullptr;  // null: the Qt dialog
};

class CMailTargetsDlg : public QDialog {
 public:
  static constexpr int kResourceId = 198;
  explicit CMailTargetsDlg(CVarnelClientDoc* doc, QWidget* parent = nullptr);
  CMailTargetsDlg(CVarnelClientDoc* doc, MailTargetsPorts ports, QWidget* parent = nullptr);
  ~CMailTargetsDlg() override;

  void OnAdd();
  void OnModify();
  void OnDelete();
  // OK: sends the changes and closes (also after a failure).
  void accept() override;

  ReportList* list() const { return list_; }
  const CMailTargetsModel& model() const { return *model_; }
  // Shown when the load failed, saying so.
  QLabel* loadNote() const { return loadNote_; }

 private:
  void FillList();

  std::unique_ptr<UserPrompt> ownPrompt_;
  std::unique_ptr<MailSettingsEditor> ownEditor_;
  MailTargetsPorts ports_;
  std::unique_ptr<CMailTargetsModel> model_;
  ReportList* list_;
  QLabel* loadNote_;
};

}  // namespace nim::varnel
