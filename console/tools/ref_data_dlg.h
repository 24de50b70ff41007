#pragma once
// "Map Rule Reference Data" (CRefDataDlg) and its row editor "Reference Data
// Editor" (CRefDataEditorDlg). The list works on CRefDataModel; Done, and Esc
// after it, send the changes. The rights "REF" are applied when it opens,
// and each command checks its own again when it runs.

#include <QDialog>
#include <memory>

#include "ports.h"
#include "ref_data_model.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace nim::varnel {

class ReportList;

class CRefDataEditorDlg : public QDialog {
 public:
  static constexpr int kResourceId = 144;
  explicit CRefDataEditorDlg(UserPrompt& prompt, QWidget* parent = nullptr);

  // Set before the dialog is shown; read after OK.
  RefDataEntry entry;
  bool newRow = false;

  QLineEdit* scopeEdit() const { return scope_; }
  QLineEdit* majorEdit() const { return major_; }
  QLineEdit* minorEdit() const { return minor_; }
  QLineEdit* valueEdit() const { return value_; }

  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  UserPrompt& prompt_;
  QLineEdit* scope_;
  QLineEdit* major_;
  QLineEdit* minor_;
  QLineEdit* value_;
};

// The editor dialog as the model runs it.
class QtRefDataEditor : public RefDataEditor {
 public:
  QtRefDataEditor(UserPrompt& prompt, QWidget* parent) : prompt_(prompt), parent_(parent) {}
  bool Run(RefDataEntry& entry, bool newRow) override;

 private:
  UserPrompt& prompt_;
  QWidget* parent_;
};

class CRefDataDlg : public QDialog {
 public:
  static constexpr int kResourceId = 143;
  // `editor`: the row editor to run (null: the Qt dialog). `rights` enable
  // the buttons and are checked again by every command, however it came
  // (button or double-click); the table must outlive the dialog.
  CRefDataDlg(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt, QWidget* parent = nullptr,
              RefDataEditor* editor = nullptr, const CSecurityRights& rights = CSecurityRights::Instance());
  ~CRefDataDlg() override;

  void OnAdd();
  void OnModify();
  void OnDelete();
  // Done: sends the changes and closes. Esc comes here too.
  void accept() override;
  void reject() override;

  ReportList* list() const { return list_; }
  const CRefDataModel& model() const { return model_; }
  // Shown when the load failed, saying so.
  QLabel* loadNote() const { return loadNote_; }

 private:
  void FillList();
  int SelectedRow() const;

  CRefDataModel model_;
  std::unique_ptr<QtRefDataEditor> qtEditor_;
  RefDataEditor* editor_;
  ReportList* list_;
  QLabel* loadNote_;
  bool done_ = false;
};

}  // namespace nim::varnel
