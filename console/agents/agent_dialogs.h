#pragma once
// The widgets of the agent tools: the progress window of the trigger flows
// and the start-up parameters dialog. Their logic lives in trigger_status.h
// and agent_startup.h.

#include <QDialog>

#include <array>

#include "agent_startup.h"
#include "trigger_status.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace nim::varnel {

// "Configure Trigger Status...": four lines, the current one in bold with a
// pointer in front. Modeless.
class CTriggerStatusDlg : public QDialog, public TriggerProgress {
 public:
  static constexpr int kResourceId = 1637;
  explicit CTriggerStatusDlg(QWidget* parent = nullptr);

  void Open() override;
  void SetStep(int step) override;
  void Close() override;

  QLabel* line(int index) const { return lines_[static_cast<size_t>(index)]; }

 private:
  std::array<QLabel*, 4> lines_{};
};

// "RIRuriz StartUp Parameters": the login and SSL settings of one agent
// folder's kwep.config.
class CAgentStartupDlg : public QDialog {
 public:
  static constexpr int kResourceId = 223;
  CAgentStartupDlg(UserPrompt& prompt, FileChooser& chooser, QWidget* parent = nullptr,
                   KwepFiles& files = DefaultKwepFiles());

  // The opener may set the location before the dialog is shown.
  void SetLocation(const std::string& folder);
  // Reads the location's file into the fields, as opening the dialog does.
  void LoadFields();
  AgentStartupFields Fields() const;

  // The controls by their resource numbers (1284 location ... 1697).
  QLineEdit* edit(int controlId) const;
  QCheckBox* useSsl() const { return useSsl_; }
  QPushButton* browseLocation() const { return browseLocation_; }
  QPushButton* browseKeystore() const { return browseKeystore_; }
  QPushButton* okButton() const { return ok_; }

  void accept() override;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void Show(const AgentStartupFields& fields);
  void OnBrowseLocation();
  void OnBrowseKeystore();

  AgentStartupModel model_;
  FileChooser& chooser_;
  bool loaded_ = false;
  QCheckBox* useSsl_;
  QPushButton* browseLocation_;
  QPushButton* browseKeystore_;
  QPushButton* ok_;
};

}  // namespace nim::varnel
