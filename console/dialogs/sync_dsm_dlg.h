#pragma once
// "Synchronize Selected DSM": the operator moves the DSM's published types
// into "Selected Types" and presses "Sync!"; the dialog closes only when the
// service accepted the request. Its logic is SyncDSMModel's.

#include <QDialog>
#include <string>
#include <vector>

#include "sync_dsm_model.h"

class QCheckBox;
class QLineEdit;
class QListWidget;

namespace nim::varnel {

class CSyncDSMDlg : public QDialog {
 public:
  static constexpr int kResourceId = 136;
  // The device manager stays the caller's.
  CSyncDSMDlg(QWidget* parent, Nim::DeviceMgr_ptr deviceMgr, const std::string& dsmName, UserPrompt& prompt);

  // Before the dialog runs; the list is copied.
  void SetTypes(const std::vector<std::string>& types) { model_.SetTypes(types); }

  QListWidget* availableList() const { return available_; }
  QListWidget* selectedList() const { return selected_; }
  const SyncDSMModel& model() const { return model_; }

  // "Sync!".
  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // The lists and the target from the model.
  void Show();

  SyncDSMModel model_;
  QListWidget* available_;
  QListWidget* selected_;
  QCheckBox* optimize_;
  QLineEdit* target_;
};

}  // namespace nim::varnel
