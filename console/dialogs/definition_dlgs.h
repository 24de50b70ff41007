#pragma once
// The two definition dialogs the main view runs before it defines or
// modifies a DSM (CDSMDefinitionDlg, template 134) or a sync engine
// (CSEDefinitionDlg, template 130). The view fills them, runs them and, on
// OK, reads their values back; the dialogs call no service.

#include <QDialog>
#include <string>
#include <vector>

#include "dsm_definition_commands.h"
#include "ports.h"
#include "se_commands.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace nim::varnel {

class CDSMDefinitionDlg : public QDialog {
 public:
  static constexpr int kResourceId = 134;
  static constexpr std::size_t kMaxNameLength = 11;

  explicit CDSMDefinitionDlg(UserPrompt& prompt, QWidget* parent = nullptr);

  // Before the dialog runs: the mode, the configurations offered (in the
  // order added; the list shows them sorted) and the values.
  void SetModify(bool modify) { modify_ = modify; }
  void AddConfiguration(const std::string& name) { configurations_.push_back(name); }
  void SetValues(const DSMDefinition& values) { values_ = values; }
  // After OK.
  const DSMDefinition& Values() const { return values_; }

  // Exactly one of the offered names, byte for byte.
  bool IsKnownConfiguration(const std::string& name) const;

  bool OnInitDialog();
  // Reads the controls and refuses, with a box, an empty name, a name over
  // 11 characters and a configuration not offered.
  void OnOK();
  void accept() override { OnOK(); }

  QLineEdit* nameEdit() const { return name_; }
  QComboBox* configurationList() const { return configuration_; }
  QCheckBox* registerCheck() const { return register_; }
  QLineEdit* Edit(int controlId) const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  UserPrompt& prompt_;
  bool modify_ = false;
  bool initialised_ = false;
  std::vector<std::string> configurations_;
  DSMDefinition values_;
  QLineEdit* name_;
  QLineEdit* type_;
  QLineEdit* server_;
  QLineEdit* host_;
  QComboBox* configuration_;
  QLineEdit* comment_;
  QCheckBox* register_;
  QLineEdit* marker_;
};

class CSEDefinitionDlg : public QDialog {
 public:
  static constexpr int kResourceId = 130;

  explicit CSEDefinitionDlg(UserPrompt& prompt, QWidget* parent = nullptr);

  void SetModify(bool modify) { modify_ = modify; }
  void AddConfiguration(const std::string& name) { configurations_.push_back(name); }
  void SetValues(const SEDefinition& values) { values_ = values; }
  const SEDefinition& Values() const { return values_; }

  bool OnInitDialog();
  // Refuses an empty name; any configuration text is taken.
  void OnOK();
  void accept() override { OnOK(); }

  QLineEdit* nameEdit() const { return name_; }
  QLineEdit* hostEdit() const { return host_; }
  QComboBox* configurationBox() const { return configuration_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  UserPrompt& prompt_;
  bool modify_ = false;
  bool initialised_ = false;
  std::vector<std::string> configurations_;
  SEDefinition values_;
  QLineEdit* name_;
  QLineEdit* host_;
  QComboBox* configuration_;
  QLineEdit* marker_;
  QLineEdit* server_;
};

}  // namespace nim::varnel
