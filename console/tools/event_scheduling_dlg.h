#pragma once
// "ZQM Server Event Scheduling" (CEventSchedulingDlg): the scheduled events
// of the administration service as a tree of events, groups and action
// items, with the fields of the selected node. Every operator action goes to
// CEventScheduleModel; the widgets then show the model again. The rights
// "SCHED" are applied once the events are listed.

#include <QDialog>
#include <ctime>
#include <functional>
#include <map>
#include <memory>

#include "event_schedule_model.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

namespace nim::varnel {

struct EventSchedulingPorts {
  Nim::ConfigMgr_ptr configMgr = Nim::ConfigMgr::_nil();
  Nim::GWScheduler_ptr scheduler = Nim::GWScheduler::_nil();
  UserPrompt* prompt = nullptr;
  // Left empty: the recurrence dialog, the "Last Run Info" dialog, the clock.
  std::function<bool(RecurrenceRequest&)> runRecurrence;
  std::function<void(const std::string&, const std::string&)> showLastRunInfo;
  std::function<std::time_t()> now;
};

class CEventSchedulingDlg : public QDialog {
 public:
  static constexpr int kResourceId = 195;
  static constexpr int kTreeId = 1162;
  static constexpr int kShowEventRunId = 1300;
  static constexpr int kToggleSyncId = 1299;
  static constexpr int kShowItemRunId = 1301;

  explicit CEventSchedulingDlg(EventSchedulingPorts ports, QWidget* parent = nullptr);
  ~CEventSchedulingDlg() override;

  const CEventScheduleModel& model() const { return *model_; }
  QTreeWidget* tree() const { return tree_; }
  // The tree item of a model node, and the node of an item (-1 for none).
  QTreeWidgetItem* ItemOf(int node) const;
  int NodeOf(QTreeWidgetItem* item) const;
  // The control of a resource id, null when the dialog has none.
  QWidget* control(int id) const;
  QPushButton* button(int id) const;
  // "Not loaded: ..." over the tree when the events could not be listed.
  QLabel* loadNote() const { return loadNote_; }
  // The tree's context menu for the selected node (null when none), as a
  // right-click inside the tree opens it.
  std::unique_ptr<QMenu> ContextMenu();

  // Done: sends the changes and closes; Cancel closes and sends nothing.
  void accept() override;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void Build();
  void Connect();
  // Shows the model: the tree, the selection, the fields and their states.
  void Refresh();
  void RefreshTree();
  template <typename Action>
  void Do(Action action);

  EventSchedulingPorts ports_;
  std::unique_ptr<CEventScheduleModel> model_;
  int shownTreeVersion_ = -1;
  std::map<QTreeWidgetItem*, int> nodeOfItem_;
  std::vector<QTreeWidgetItem*> itemOfNode_;

  QTreeWidget* tree_;
  QLabel* loadNote_;
  QLineEdit* name_;
  QLineEdit* description_;
  QCheckBox* enabled_;
  QLabel* scheduled_;
  QLineEdit* reportTo_;
  QCheckBox* asynchronous_;
  QComboBox* deviceClass_;
  QComboBox* action_;
  QComboBox* device_;
  QCheckBox* critical_;
  QCheckBox* itemEnabled_;
  QPlainTextEdit* args_;
  QComboBox* objects_;
  QPushButton* addObject_;
  std::vector<QWidget*> eventFields_;
  std::vector<QWidget*> itemFields_;
};

}  // namespace nim::varnel
