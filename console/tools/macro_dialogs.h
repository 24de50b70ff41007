#pragma once
// The macro dialogs: "ZQM Server Macros" (CMacrosDlg, 153) lists the stored
// macros and adds, deletes, modifies and runs them; "Macro Editor"
// (CMacroEditorDlg, 155) edits one macro, writing every item change to the
// macro database at once; "Macro Item Editor" (CMacroItemEditorDlg, 156)
// edits one item; "Macro Runner" (CMacroRunnerDlg, 159) shows a run.

#include <QDialog>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "macro_runner.h"
#include "macro_view.h"
#include "ports.h"
#include "profile_store.h"
#include "rights.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

namespace nim::varnel {

class ReportList;

using NameList = std::vector<std::string>;

// What the macro dialogs are given.
struct MacroPorts {
  UserPrompt* prompt = nullptr;  // required
  // The console's active view; null when it cannot be reached.
  std::function<MacroView*()> activeView;
  std::string dataSource = kMacroDataSource;
  // Runs a modal dialog; QDialog::exec by default. Tests answer in its place.
  std::function<int(QDialog&)> runDialog;
  const CSecurityRights* rights = nullptr;  // the process's table by default
};

class CMacroRunnerDlg : public QDialog {
 public:
  static constexpr int kResourceId = 159;
  static constexpr int kTreeId = 1132;
  static constexpr int kRunId = 1133;
  static constexpr int kStatusId = 1134;

  CMacroRunnerDlg(UserPrompt* prompt, QWidget* parent = nullptr);

  void SetRunner(const CMacroRunner& runner) { runner_ = runner; }
  // Hands the runner this dialog and fills the tree; once.
  void OnInitDialog();
  void OnRun();

  QTreeWidget* tree() const { return tree_; }
  QLabel* status() const { return status_; }
  QPushButton* runButton() const { return run_; }
  CMacroRunner& runner() { return runner_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  CMacroRunner runner_;
  QTreeWidget* tree_;
  QLabel* status_;
  QPushButton* run_;
  bool initialised_ = false;
};

class CMacroItemEditorDlg : public QDialog {
 public:
  static constexpr int kResourceId = 156;

  CMacroItemEditorDlg(const NameList& seNames, const NameList& dsmNames, long number, QWidget* parent = nullptr);

  void OnInitDialog();
  void FillDeviceClasses();
  void ShowDeviceClass();
  void OnDeviceClassChange();
  void OnActionChange();
  void accept() override;

  // The members the controls show and give back.
  std::string action;
  std::string deviceClass;
  std::string deviceName;
  std::string arguments;
  long number = 0;
  bool critical = false;

  QComboBox* actionBox() const { return action_; }
  QComboBox* classBox() const { return class_; }
  QComboBox* nameBox() const { return name_; }
  QPlainTextEdit* argumentsBox() const { return args_; }
  QCheckBox* criticalBox() const { return critical_; }
  QLineEdit* numberBox() const { return number_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  // Members into the controls, and back.
  void Show();
  void Read();

  NameList seNames_;
  NameList dsmNames_;
  QLineEdit* number_;
  QComboBox* action_;
  QCheckBox* critical_;
  QComboBox* class_;
  QComboBox* name_;
  QPlainTextEdit* args_;
  bool initialised_ = false;
};

class CMacroEditorDlg : public QDialog {
 public:
  static constexpr int kResourceId = 155;
  static constexpr const char* kNameFirst = "You must supply a name before adding items.";
  static constexpr const char* kNameMissing = "You must supply a name!";
  static constexpr const char* kNameStored = "A macro of that name is stored already: choose another name.";
  static constexpr const char* kNameNotChecked =
      "The stored macros could not be read, so the name could not be checked: nothing is stored.";

  CMacroEditorDlg(const NameList& seNames, const NameList& dsmNames, MacroPorts ports, QWidget* parent = nullptr);

  void OnInitDialog();
  void RefreshItems();
  long NextItemId() const;
  void OnAddItem();
  void OnDeleteItem();
  void OnModifyItem();
  // +1 moves the selected item down, anything else up.
  void OnMoveItem(int delta);
  void accept() override;

  static std::string ActionDisplayName(long code);
  static long ActionCodeFromName(const std::string& name);
  static std::string ArgumentsText(const std::vector<std::string>& args);
  static std::vector<std::string> ParseArguments(const std::string& text);

  std::string name;
  std::string description;
  bool m_bNewMacro = true;
  bool m_bNameNotStored = true;
  const ActionProfile& profile() const { return profile_; }

  QLineEdit* nameBox() const { return name_; }
  QLineEdit* descriptionBox() const { return description_; }
  ReportList* items() const { return list_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Read();
  int RunModal(QDialog& dialog);
  // The item the editor describes, numbered `number`.
  ActionItem ItemFrom(const CMacroItemEditorDlg& editor, long number) const;
  // Removes the first item numbered `number`; false when there is none.
  bool RemoveItem(long number, ActionItem* removed = nullptr);
  void Error(const char* text);
  // Whether the database holds no macro of `name` (a refusal is shown).
  bool NameIsFree();

  NameList seNames_;
  NameList dsmNames_;
  MacroPorts ports_;
  CProfileStore store_;
  ActionProfile profile_;
  QLineEdit* name_;
  QLineEdit* description_;
  ReportList* list_;
  bool initialised_ = false;
};

class CMacrosDlg : public QDialog {
 public:
  static constexpr int kResourceId = 153;
  static constexpr const char* kSelectFirst = "You must first select a Profile.";

  CMacrosDlg(const NameList& seNames, const NameList& dsmNames, MacroPorts ports, QWidget* parent = nullptr);

  void OnInitDialog();
  void RefreshList();
  void OnAdd();
  void OnDelete();
  void OnModify();
  void OnRun();

  ReportList* list() const { return list_; }
  QPushButton* Button(int id) const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  int RunModal(QDialog& dialog);
  // The selected row's texts, or the box that asks for one.
  bool Selected(std::string* name, std::string* description = nullptr);
  void Error(const char* text);

  NameList seNames_;
  NameList dsmNames_;
  MacroPorts ports_;
  CProfileStore store_;
  ReportList* list_;
  bool initialised_ = false;
};

}  // namespace nim::varnel
