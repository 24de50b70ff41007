#pragma once
// The widgets of the trigger-agent pages: the RIRuriz page with its
// "Connect To RIRuriz", "Populate Triggers" and "Add New Trigger" dialogs,
// the agent list page "ZQM Agent", and the agent property sheet with its two
// pages and "Edit Trigger  Properties". Their logic lives in riruriz_page.h,
// agent_list.h and agent_sheet.h; the widgets show its state and forward
// the buttons.

#include <QDialog>
#include <QWidget>
#include <functional>
#include <memory>

#include "agent_list.h"
#include "agent_sheet.h"
#include "riruriz_page.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QTabWidget;
class QTreeWidget;

namespace nim::varnel {

class CDib;

// "Connect To RIRuriz": server, user, password (hidden), the port (hidden
// and disabled) and "Save these settings as default".
class CConnectAgentDlg : public QDialog {
 public:
  static constexpr int kResourceId = 129;
  explicit CConnectAgentDlg(const ConnectValues& values, QWidget* parent = nullptr);
  ConnectValues Values() const;
  QLineEdit* edit(int controlId) const;
  QCheckBox* saveDefault() const { return save_; }

 private:
  QCheckBox* save_;
  int port_;
};

// "Add New Trigger": an LDAP node and its type, Active at first.
class CAddTriggerDlg : public QDialog {
 public:
  static constexpr int kResourceId = 217;
  explicit CAddTriggerDlg(QWidget* parent = nullptr);
  QLineEdit* node() const { return node_; }
  QRadioButton* active() const { return active_; }
  QRadioButton* passive() const { return passive_; }
  int Type() const;

 private:
  QLineEdit* node_;
  QRadioButton* active_;
  QRadioButton* passive_;
};

// "Populate Triggers": host, port, "Save these settings as default" and the
// locations with Add and Remove.
class CPopulateTriggersDlg : public QDialog {
 public:
  static constexpr int kResourceId = 216;
  explicit CPopulateTriggersDlg(const PopulateValues& values, QWidget* parent = nullptr);

  void AddLocation(const std::string& node, int type);
  void RemoveLocation(int row);
  PopulateValues Values() const;

  QTreeWidget* list() const { return list_; }
  QLineEdit* host() const { return host_; }
  QLineEdit* port() const { return port_; }
  QCheckBox* saveDefault() const { return save_; }
  // "&Add" opens the add dialog through this; by default it runs it modal.
  std::function<int(CAddTriggerDlg&)> runAddDialog;

 private:
  void FillList();
  void OnAdd();

  PopulateLocations locations_;
  QTreeWidget* list_;
  QLineEdit* host_;
  QLineEdit* port_;
  QCheckBox* save_;
};

// The page "   RIRuriz   " of the administration sheet.
class CRIRurizDlg : public QWidget {
 public:
  static constexpr int kResourceId = 204;
  // Dialog ports left empty open the widgets of this file (and the
  // start-up parameters dialog with `chooser`).
  CRIRurizDlg(RIRurizPorts ports, FileChooser* chooser, const CDib* picture = nullptr, QWidget* parent = nullptr);
  ~CRIRurizDlg() override;

  RIRurizPage& page() { return *page_; }
  QTreeWidget* triggerList() const { return triggers_; }
  QTreeWidget* detailsList() const { return details_; }
  QLabel* status() const { return status_; }
  QPushButton* button(int controlId) const;
  // Shows the page's state.
  void Refresh();
  // True while the page waits for a trigger listing.
  bool listing() const { return listing_; }

 private:
  void Run(void (RIRurizPage::*command)());
  // The page's wait for a trigger listing: the window's events go on, the
  // page's controls wait, Esc in the window stops the wait.
  bool WaitForListing(const std::string& status, const std::function<bool()>& finished);

  std::unique_ptr<RIRurizPage> page_;
  QTreeWidget* triggers_;
  QTreeWidget* details_;
  QLabel* status_;
  bool listing_ = false;
};

// "Edit Trigger  Properties".
class CEditTriggerDlg : public QDialog {
 public:
  static constexpr int kResourceId = 1635;
  explicit CEditTriggerDlg(const EditTriggerValues& values, QWidget* parent = nullptr);
  EditTriggerValues Values() const;
  QLineEdit* edit(int controlId) const;
};

class CAgentPropSheet;

// "Agent Configuration": name, folder, Browse and Edit.
class CAgentConfigPage : public QWidget {
 public:
  static constexpr int kResourceId = 1636;
  CAgentConfigPage(CAgentPropSheet& sheet, QWidget* parent = nullptr);
  void OnOpen();
  bool OnLeave();
  void OnBrowse();
  void OnEdit();
  QLineEdit* name() const { return name_; }
  QLineEdit* folder() const { return folder_; }

 private:
  CAgentPropSheet& sheet_;
  QLineEdit* name_;
  QLineEdit* folder_;
};

// "Agent Trigger Setup": the node list, the global properties and Edit.
class CTriggerSetupPage : public QWidget {
 public:
  static constexpr int kResourceId = 1634;
  CTriggerSetupPage(CAgentPropSheet& sheet, QWidget* parent = nullptr);
  void RefreshLists();
  void OnActivate();
  bool OnLeave();
  void OnEdit();
  QTreeWidget* nodeList() const { return nodes_; }
  QTreeWidget* globalList() const { return global_; }

 private:
  void ShowLists();

  CAgentPropSheet& sheet_;
  QTreeWidget* nodes_;
  QTreeWidget* global_;
};

// What the sheet opens besides itself.
struct AgentSheetDialogs {
  UserPrompt* prompt = nullptr;
  FileChooser* chooser = nullptr;
  // Runs a dialog modal; tests answer in code.
  std::function<int(QDialog&)> run;
};

// The modal agent property sheet; OK on the trigger setup page saves the
// agent.
class CAgentPropSheet : public QDialog {
 public:
  CAgentPropSheet(AgentSheetPorts ports, AgentSheetDialogs dialogs, CAgentInfo& record, const std::string& title,
                  QWidget* parent = nullptr);

  AgentSheetModel& model() { return model_; }
  const AgentSheetDialogs& dialogs() const { return dialogs_; }
  CAgentConfigPage* configPage() const { return config_; }
  CTriggerSetupPage* setupPage() const { return setup_; }
  QTabWidget* tabs() const { return tabs_; }
  int RunDialog(QDialog& dialog);

  void accept() override;

 private:
  void OnTabChange(int index);

  AgentSheetModel model_;
  AgentSheetDialogs dialogs_;
  QTabWidget* tabs_;
  CAgentConfigPage* config_;
  CTriggerSetupPage* setup_;
  int current_ = 0;
};

// The page "ZQM Agent" of the administration sheet.
class CRIRurizList : public QWidget {
 public:
  static constexpr int kResourceId = 1633;
  // An empty openSheet in `ports` opens CAgentPropSheet with `sheetPorts`
  // and `dialogs`.
  CRIRurizList(AgentListPorts ports, AgentSheetPorts sheetPorts, AgentSheetDialogs dialogs,
               const CDib* picture = nullptr, QWidget* parent = nullptr);

  AgentListModel& model() { return *model_; }
  QTreeWidget* list() const { return list_; }
  QPushButton* button(int controlId) const;
  int SelectedRow() const;
  void Refresh();

 private:
  std::unique_ptr<AgentListModel> model_;
  QTreeWidget* list_;
};

}  // namespace nim::varnel
