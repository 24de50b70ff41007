#pragma once
// "Message Log": the entries of one server log, newest first, filtered by
// message type, with the full text of one entry or of the whole file, the
// purge of the administration service's stored system messages and the
// mail targets. Each load reads the file on a worker thread; a new load
// stops the one still running and waits for it, and a result that arrives
// late is dropped, so two loads never fill the list.

#include <QAbstractTableModel>
#include <QDialog>
#include <QTimer>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "log_entry.h"
#include "message_log_model.h"
#include "ports.h"
#include "rights.h"
#include "settings.h"
#include "thread/worker_thread.h"

class QComboBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QTreeView;

namespace nim::varnel {

class CVarnelClientDoc;

// The list's rows (five columns), replaced whole by each load.
class LogRowsModel : public QAbstractTableModel {
 public:
  using QAbstractTableModel::QAbstractTableModel;
  void SetRows(std::vector<LogRow> rows);
  const std::vector<LogRow>& rows() const { return rows_; }
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

 private:
  std::vector<LogRow> rows_;
};

class CMessageLogDlg : public QDialog {
 public:
  static constexpr int kResourceId = 197;
  static constexpr int kClassId = 1241;
  static constexpr int kTypeId = 1242;
  static constexpr int kSeverityId = 1243;
  static constexpr int kLogNameId = 1244;
  static constexpr int kDetailId = 1675;
  static constexpr int kFullId = 1676;
  static constexpr int kListId = 1238;
  static constexpr int kNoteId = 1706;
  static constexpr int kPurgeId = 1239;
  static constexpr int kRefreshId = 1240;
  static constexpr int kMailTargetsId = 1228;
  static constexpr int kMessageChars = 600000;

  // `doc` may be null: Purge Log then sends nothing.
  CMessageLogDlg(CVarnelClientDoc* doc, UserPrompt& prompt, QWidget* parent = nullptr);
  ~CMessageLogDlg() override;

  // Set before the dialog runs; the defaults are the program's.
  std::string settingsPath = SettingsFilePath();
  std::string logFolder;
  const CSecurityRights* rights = &CSecurityRights::Instance();
  // The configuration manager, asked for when the dialog opens (lent, not owned).
  std::function<Nim::ConfigMgr_ptr()> configMgr;
  // Shows a log text modally: one entry (`singleEntry`) or the file at the
  // path; by default in CMessageDetailDlg.
  std::function<void(const std::string& content, bool singleEntry, const std::string& logName)> showDetail;
  // "Set Mail Targets": set by whoever registers the tool; the button is
  // disabled while none is set.
  std::function<void(QWidget* parent)> openMailTargets;
  // How long "No Entries found." stays.
  std::chrono::milliseconds noEntriesTime{3000};
  // A pause before every line and every piece a loader reads (tests slow
  // loads down).
  std::chrono::milliseconds linePause{0};

  void InitDialog();
  int exec() override;
  void accept() override;
  void reject() override;

  // Commands.
  void LoadLog();
  void OnPurgeLog();
  void OnShowEntry();

  QWidget* control(int id) const;
  const LogRowsModel& rowsModel() const { return rows_; }
  QTreeView* list() const { return list_; }
  QLabel* note() const { return note_; }
  // Loads started, and loads whose rows reached the list.
  int loadsStarted() const { return loadsStarted_; }
  int loadsShown() const { return loadsShown_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void TakeFilters();
  void StopLoader();
  void OnLoaded(int generation, LogLoadResult& result);
  void ShowNoEntries();
  std::string SelectedLogName() const;

  CVarnelClientDoc* doc_;
  UserPrompt& prompt_;
  LogFilters filters_;
  std::vector<std::string> logNames_;
  std::map<int, QWidget*> controls_;
  QComboBox* class_;
  QComboBox* type_;
  QComboBox* severity_;
  QComboBox* logName_;
  QRadioButton* detail_;
  QRadioButton* full_;
  QTreeView* list_;
  LogRowsModel rows_;
  QLabel* note_;
  QTimer noEntriesTimer_;
  bool initialised_ = false;
  int generation_ = 0;
  int loadsStarted_ = 0;
  int loadsShown_ = 0;
  // The running load; joined before the next starts and before the dialog
  // closes. GUI thread only.
  std::unique_ptr<nim::thread::WorkerThread> loader_;
};

}  // namespace nim::varnel
