/*
 * Shows one log file as a filtered table that a worker thread fills while the dialog stays
 * responsive. InitDialog runs once, before the first show, and fills the log names and filters;
 * from then on a changed choice or a button leads to LoadLog. That stops the previous worker,
 * starts a new one and gets the rows back through a queued call to OnLoaded on the GUI thread.
 * generation_ ties a result to its load, and initialised_ keeps filter changes from loading too
 * early. Done stores the filters.
 */
#include "message_log_dlg.h"

#include <QApplication>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeView>
#include <QVBoxLayout>

#include "apply_rights.h"
#include "layout/layout.h"
#include "message_detail_dlg.h"
#include "orb_session.h"
#include "res_strings.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {

namespace {

constexpr const char* kLoadingText = "Loading data. Please wait...";

struct Column {
  int stringId;
  const char* heading;
  int width;  // in letters "n"
};
// The order is that of the cases in LogRowsModel::data, and the positions double as column numbers
// for the headings and widths.
constexpr Column kColumns[] = {
    {1496, "Timestamp", 19}, {1497, "Device Class", 14}, {1498, "Device ID", 15},
    {1306, "Transaction ID", 17}, {1499, "Message", 101}};

// Looks the text up by id in the string resources, which the dialog's constructor registers for
// these columns.
std::string Heading(const Column& column) {
  std::string text;
  LoadResString(&text, column.stringId);
  return text;
}

void SelectText(QComboBox* combo, const std::string& text) {
  // MatchFixedString ignores case, so a stored "error" selects the entry "Error" instead of adding
  // a second one.
  const int index = combo->findText(QString::fromStdString(text), Qt::MatchFixedString);
  if (index >= 0) {
    combo->setCurrentIndex(index);
  } else {
    // A stored value the list does not offer is kept as it stands, so that
    // Done writes it back unchanged.
    combo->addItem(QString::fromStdString(text));
    combo->setCurrentIndex(combo->count() - 1);
  }
}

}  // namespace

void LogRowsModel::SetRows(std::vector<LogRow> rows) {
  // The rows are swapped between the two reset calls, so that the view drops its old indexes and
  // selection before it asks for data again.
  beginResetModel();
  rows_ = std::move(rows);
  endResetModel();
}

int LogRowsModel::rowCount(const QModelIndex& parent) const {
  // The table is flat: a valid parent is a row, and rows have no children.
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int LogRowsModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 5; }

QVariant LogRowsModel::data(const QModelIndex& index, int role) const {
  // Roles other than the display text get an empty value, which leaves font, colour and alignment
  // to the view.
  if (role != Qt::DisplayRole || !index.isValid() || index.row() >= static_cast<int>(rows_.size())) return {};
  const LogRow& row = rows_[static_cast<size_t>(index.row())];
  switch (index.column()) {
    case 0: return QString::fromStdString(row.timestamp);
    case 1: return QString::fromStdString(row.deviceClass);
    case 2: return QString::fromStdString(row.deviceId);
    case 3: return QString::fromStdString(row.transactionId);
    case 4: return QString::fromStdString(row.message);
  }
  return {};
}

QVariant LogRowsModel::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= 5) return {};
  return QString::fromStdString(Heading(kColumns[section]));
}

CMessageLogDlg::CMessageLogDlg(CVarnelClientDoc* doc, UserPrompt& prompt, QWidget* parent)
    : QDialog(parent), logFolder(nim::layout::LogFolder()), doc_(doc), prompt_(prompt) {
  RegisterConsoleStrings({{1496, "Timestamp"}, {1497, "Device Class"}, {1498, "Device ID"},
                          {1306, "Transaction ID"}, {1499, "Message"}});
  setWindowTitle("Message Log");
  configMgr = [] { return COrbSession::Instance().GetConfigMgr(); };
  // The dialog is modal and local, so its fields have to be set before exec(), which returns when
  // the operator closes it. As a replaceable function it also serves both callers, the full view
  // and a single entry.
  showDetail = [this](const std::string& content, bool singleEntry, const std::string& logName) {
    CMessageDetailDlg detail(this);
    detail.content = content;
    detail.singleEntry = singleEntry;
    detail.titleSuffix = logName;
    detail.exec();
  };

  auto attach = [this](QWidget* widget, int id) {
    widget->setProperty("controlId", id);
    controls_[id] = widget;
    // Qt makes push buttons in a dialog auto-default, so Enter would press the one with the focus.
    // Without that, Enter goes to Done, made the default below.
    if (auto* button = qobject_cast<QPushButton*>(widget)) button->setAutoDefault(false);
    return widget;
  };
  auto combo = [&](int id, const QStringList& items) {
    auto* box = static_cast<QComboBox*>(attach(new QComboBox(this), id));
    box->addItems(items);
    return box;
  };
  class_ = combo(kClassId, {"All", "DSM", "SE"});
  // Hidden but still filled: its value is read from the settings and written back with the others.
  class_->hide();
  type_ = combo(kTypeId, {"All", "Informational", "Error"});
  severity_ = combo(kSeverityId, {"None", "Warning", "Error", "Severe", "Fatal"});
  severity_->hide();
  logName_ = combo(kLogNameId, {});
  logName_->setMinimumContentsLength(16);
  detail_ = static_cast<QRadioButton*>(attach(new QRadioButton("Detail", this), kDetailId));
  full_ = static_cast<QRadioButton*>(attach(new QRadioButton("Full", this), kFullId));
  auto* purge = static_cast<QPushButton*>(attach(new QPushButton("Purge Log", this), kPurgeId));
  auto* refresh = static_cast<QPushButton*>(attach(new QPushButton("Refresh", this), kRefreshId));
  auto* mailTargets = static_cast<QPushButton*>(attach(new QPushButton("Set Mail Targets", this), kMailTargetsId));
  auto* done = static_cast<QPushButton*>(attach(new QPushButton("Done", this), 1));
  auto* cancel = static_cast<QPushButton*>(attach(new QPushButton("Cancel", this), 2));
  cancel->hide();
  done->setDefault(true);
  list_ = static_cast<QTreeView*>(attach(new QTreeView(this), kListId));
  list_->setModel(&rows_);
  list_->setRootIsDecorated(false);
  // Lets the view take one row's height for the whole list instead of measuring each row, which
  // matters for a long log.
  list_->setUniformRowHeights(true);
  list_->setItemsExpandable(false);
  list_->setAllColumnsShowFocus(true);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setSelectionBehavior(QAbstractItemView::SelectRows);
  list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  list_->header()->setStretchLastSection(false);
  note_ = static_cast<QLabel*>(attach(new QLabel(kLoadingText, this), kNoteId));
  note_->setAlignment(Qt::AlignCenter);
  note_->hide();

  auto* filters = new QHBoxLayout;
  filters->addWidget(new QLabel("Log Name:", this));
  filters->addWidget(logName_);
  filters->addSpacing(16);
  filters->addWidget(new QLabel("Show Msg Types: ", this));
  filters->addWidget(type_);
  filters->addWidget(class_);
  filters->addWidget(severity_);
  filters->addSpacing(16);
  auto* viewBox = new QGroupBox("View", this);
  auto* viewLayout = new QHBoxLayout(viewBox);
  viewLayout->addWidget(detail_);
  viewLayout->addWidget(full_);
  filters->addWidget(viewBox);
  filters->addStretch();
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(purge);
  buttons->addWidget(refresh);
  buttons->addWidget(mailTargets);
  buttons->addStretch();
  buttons->addWidget(done);
  buttons->addWidget(cancel);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(filters);
  layout->addWidget(list_, 1);
  layout->addWidget(note_, 1);
  layout->addLayout(buttons);
  resize(980, 560);

  noEntriesTimer_.setSingleShot(true);
  // Ends the "No Entries found." notice: the empty list returns and the note gets its loading text
  // back.
  connect(&noEntriesTimer_, &QTimer::timeout, this, [this] {
    note_->hide();
    list_->show();
    note_->setText(kLoadingText);
  });
  auto filterChanged = [this] {
    // Until InitDialog has run, the combos do not yet hold the stored filters, and taking them
    // would replace these with defaults.
    if (!initialised_) return;
    TakeFilters();
    LoadLog();
  };
  connect(type_, &QComboBox::currentIndexChanged, this, filterChanged);
  connect(class_, &QComboBox::currentIndexChanged, this, filterChanged);
  connect(logName_, &QComboBox::currentIndexChanged, this, [this] {
    if (initialised_) LoadLog();
  });
  // A click, not a check change: coming back to "Detail" after the full
  // view must not load again.
  connect(detail_, &QRadioButton::clicked, this, [this] { LoadLog(); });
  connect(full_, &QRadioButton::clicked, this, [this] { LoadLog(); });
  connect(refresh, &QPushButton::clicked, this, [this] { LoadLog(); });
  connect(purge, &QPushButton::clicked, this, [this] { OnPurgeLog(); });
  connect(mailTargets, &QPushButton::clicked, this, [this] {
    if (openMailTargets) openMailTargets(this);
  });
  connect(list_, &QTreeView::doubleClicked, this, [this] { OnShowEntry(); });
  connect(done, &QPushButton::clicked, this, &CMessageLogDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &CMessageLogDlg::reject);
}

// The worker's closure uses this object, so the thread has to end before the members are
// destroyed.
CMessageLogDlg::~CMessageLogDlg() { StopLoader(); }

QWidget* CMessageLogDlg::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

void CMessageLogDlg::showEvent(QShowEvent* event) {
  if (!initialised_) InitDialog();
  QDialog::showEvent(event);
}

int CMessageLogDlg::exec() {
  // Initialises before the dialog becomes visible; the show event that follows finds initialised_
  // set and does not repeat it.
  if (!initialised_) InitDialog();
  return QDialog::exec();
}

void CMessageLogDlg::InitDialog() {
  initialised_ = true;
  {
    WaitCursorScope wait;
    bool listed = false;
    logNames_ = ListLogNames(configMgr ? configMgr() : Nim::ConfigMgr::_nil(), prompt_, &listed);
    // initialised_ is already true, so without the blockers here and below, filling and selecting
    // would start a load for each change.
    const QSignalBlocker blockNames(logName_);
    logName_->clear();
    for (const std::string& name : logNames_) logName_->addItem(QString::fromStdString(name));
    // After a failure no log is chosen, and every load finds nothing.
    logName_->setCurrentIndex(listed && logName_->count() > 0 ? 0 : -1);

    filters_ = LogFilters();
    filters_ = ReadLogFilters(settingsPath);
    const QSignalBlocker blockClass(class_);
    const QSignalBlocker blockType(type_);
    const QSignalBlocker blockSeverity(severity_);
    SelectText(class_, filters_.deviceClass);
    SelectText(type_, filters_.type);
    SelectText(severity_, filters_.severity);

    const QFontMetrics metrics(list_->font());
    // Widths follow the font: the timestamp column is as wide as 19 letters "n" in the list's
    // font.
    for (int i = 0; i < 5; ++i) list_->setColumnWidth(i, metrics.horizontalAdvance(QString(kColumns[i].width, 'n')));
    // Checking the button from code does not emit clicked, so this starts no load; the call after
    // the block does.
    detail_->setChecked(true);
  }
  LoadLog();
  ApplyRights("LOGS", this, *rights);
  // Comes after the rights, so that they cannot enable a button that has nothing to open.
  if (!openMailTargets) control(kMailTargetsId)->setEnabled(false);
}

void CMessageLogDlg::TakeFilters() {
  filters_.deviceClass = class_->currentText().toStdString();
  filters_.type = type_->currentText().toStdString();
  filters_.severity = severity_->currentText().toStdString();
}

std::string CMessageLogDlg::SelectedLogName() const {
  return logName_->currentIndex() < 0 ? std::string() : logName_->currentText().toStdString();
}

void CMessageLogDlg::StopLoader() {
  // Waits for the thread to finish. A result it has already queued may still arrive afterwards,
  // which the generation number takes care of.
  if (loader_) loader_->StopAndJoin();
  loader_.reset();
}

void CMessageLogDlg::LoadLog() {
  StopLoader();
  noEntriesTimer_.stop();
  // Raised after the old worker has ended, also for the full view: a result queued by load 3 finds
  // 4 here and is dropped.
  const int generation = ++generation_;
  ++loadsStarted_;
  list_->hide();
  note_->setText(kLoadingText);
  note_->show();

  const std::string logName = SelectedLogName();
  const std::string displayName = LogDisplayName(logName);
  const std::string fileName = LogFileName(logName);
  // Without a log name the path stays empty instead of naming the log folder itself.
  const std::string path = fileName.empty() ? std::string() : logFolder + "/" + fileName;
  const LogTypeFilter filter = TypeFilterFor(filters_.type);

  if (full_->isChecked()) {
    // Returns when the full view is closed. The rows were not cleared, so the list comes back as
    // it was, and the choice goes back to "Detail" without a new load.
    showDetail(path, false, displayName);
    detail_->setChecked(true);
    list_->show();
    note_->hide();
    return;
  }

  // Clears the previous log's rows now, so that they do not reappear under the new name if nothing
  // is found.
  rows_.SetRows({});
  loader_ = std::make_unique<nim::thread::WorkerThread>();
  nim::thread::WorkerThread* worker = loader_.get();
  // Copied on the GUI thread, as are path and filter, so the worker reads no member that the
  // dialog might change meanwhile.
  const std::chrono::milliseconds pause = linePause;
  worker->Start([this, worker, path, filter, pause, generation] {
    // Asked by the loader whether to continue. With a pause set it also waits that long, and a
    // stop request cuts the wait short.
    auto keepGoing = [worker, pause] {
      if (pause.count() > 0) return worker->SleepUnlessStopping(pause);
      return !worker->StopRequested();
    };
    // Shared, so that the queued call holds the rows after the worker's function has returned,
    // without copying them.
    auto result = std::make_shared<LogLoadResult>(LoadLogRows(path, filter, keepGoing));
    if (result->stopped) return;
    // Widgets belong to the GUI thread, so the result is posted to its event loop. Qt discards the
    // call if the dialog is destroyed first.
    QMetaObject::invokeMethod(this, [this, generation, result] { OnLoaded(generation, *result); },
                              Qt::QueuedConnection);
  });
}

void CMessageLogDlg::OnLoaded(int generation, LogLoadResult& result) {
  // A later load replaced this one: its rows never reach the list.
  if (generation != generation_) return;
  // A file that cannot be opened and one without matching entries look the same to the operator.
  if (!result.opened || result.rows.empty()) {
    ShowNoEntries();
    return;
  }
  rows_.SetRows(std::move(result.rows));
  ++loadsShown_;
  list_->show();
  note_->hide();
}

void CMessageLogDlg::ShowNoEntries() {
  note_->setText("No Entries found.");
  note_->show();
  list_->hide();
  // Starting a running timer restarts it, so the notice stays for the full time.
  noEntriesTimer_.start(static_cast<int>(noEntriesTime.count()));
}

void CMessageLogDlg::OnShowEntry() {
  const QModelIndexList selected = list_->selectionModel()->selectedRows();
  if (selected.isEmpty()) {
    prompt_.Show("You must first select a message", "", PromptButtons::kOk, PromptIcon::kNone);
    return;
  }
  // Single selection makes the first selected row the only one; its number is an index into the
  // rows, as the view does not sort or filter.
  const LogRow& row = rows_.rows()[static_cast<size_t>(selected.front().row())];
  // Cut as a QString, so the limit counts UTF-16 units and cannot split the bytes of a UTF-8
  // character.
  const QString message = QString::fromStdString(row.message).left(kMessageChars);
  showDetail(message.toStdString(), true, SelectedLogName());
}

void CMessageLogDlg::OnPurgeLog() {
  if (prompt_.Show("Purge the event log?", "Confirm!", PromptButtons::kYesNo, PromptIcon::kQuestion) !=
      PromptAnswer::kYes)
    return;
  if (doc_ == nullptr) return;
  // Set after the question, so the wait cursor covers the remote call and not the operator's
  // answer.
  WaitCursorScope wait;
  // The rows stay on show when the purge fails.
  if (PurgeSystemMessages(configMgr ? configMgr() : Nim::ConfigMgr::_nil(), prompt_)) rows_.SetRows({});
}

void CMessageLogDlg::accept() {
  StopLoader();
  noEntriesTimer_.stop();
  // Reads the combos once more, including the hidden ones, so that what is stored matches the
  // widgets.
  TakeFilters();
  std::string error;
  // A failed write is reported but does not keep the dialog open.
  if (!WriteLogFilters(settingsPath, filters_, &error))
    prompt_.Show("The filters could not be saved: " + error, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
  QDialog::accept();
}

void CMessageLogDlg::reject() {
  // Closes without writing the filters, so the stored ones stay as they were.
  StopLoader();
  noEntriesTimer_.stop();
  QDialog::reject();
}

}  // namespace nim::varnel
