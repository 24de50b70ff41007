/*
 * Turns clicks and edits into commands on CConfigEditorModel and draws the model's answer. A model
 * command goes through Run: Pull copies the text box into the model, the command works there, and
 * Refresh fills the widgets from the result, so the model holds the state and the widgets picture
 * it. refreshing_ is set while the widgets are filled, which keeps their signals from being taken
 * for the operator's edits. exec calls InitDialog first, because the class and the rights must
 * reach the model before the list is loaded. Migration works beside the model, through
 * DsmMigration.
 */
#include "config_editor_dlg.h"

#include <algorithm>

#include <QApplication>
#include <QCheckBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

#include "remote_call.h"
#include "apply_rights.h"
#include "client_view_model.h"
#include "exception_id.h"
#include "new_config_dlg.h"
#include "secure_key_editor_dlg.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {

namespace {

// The model ends its lines with CR LF, while the text edit gives its lines back with LF alone.
// Without this step Refresh would find the two different each time and set the text again.
QString ShownText(const std::string& details) {
  QString text = QString::fromStdString(details);
  text.replace("\r\n", "\n");
  return text;
}

}  // namespace

// Section and modify only go in; key and value come back, and only on OK. After a cancel the
// request is as the caller filled it.
bool QtSecureKeyEditor::Run(SecureKeyRequest& request) {
  CSecureKeyEditorDlg dlg(prompt_, parent_);
  dlg.section = request.section;
  dlg.key = request.key;
  dlg.modify = request.modify;
  if (dlg.exec() != QDialog::Accepted) return false;
  request.key = dlg.key;
  request.value = dlg.value;
  return true;
}

// On a cancel *name is left untouched, so the caller must go by the returned bool.
bool QtNewConfigNamer::Ask(const std::vector<std::string>& namesInUse, std::string* name) {
  CNewConfigDlg dlg(prompt_, parent_);
  dlg.namesInUse = namesInUse;
  if (dlg.exec() != QDialog::Accepted) return false;
  *name = dlg.name;
  return true;
}

// keyEditor and namer are set to members that are constructed later. That is allowed because only
// their addresses are taken here; nothing may be called through them before the constructor's
// body.
CConfigEditorDlg::CConfigEditorDlg(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt, FileChooser& chooser,
                                   QWidget* parent, const std::string& settingsPath)
    : QDialog(parent),
      keyEditor(&qtKeyEditor_),
      namer(&qtNamer_),
      model_(configMgr, prompt, settingsPath),
      prompt_(prompt),
      chooser_(chooser),
      qtKeyEditor_(prompt, this),
      qtNamer_(prompt, this) {
  setWindowTitle("Configuration Editor");
  // A quit of the console over the editor asks what its Cancel asks.
  setProperty(kAsksBeforeQuit, true);
  // Files a widget under its resource id, for control() and as a property. Auto-default is
  // switched off because a focused auto-default button would take Enter as a click before the
  // dialog's keyPressEvent sees it.
  auto attach = [this](QWidget* widget, int id) {
    widget->setProperty("controlId", id);
    controls_[id] = widget;
    if (auto* button = qobject_cast<QPushButton*>(widget)) button->setAutoDefault(false);
    return widget;
  };
  auto button = [&](const char* text, int id) { return static_cast<QPushButton*>(attach(new QPushButton(text, this), id)); };

  seRadio_ = static_cast<QRadioButton*>(attach(new QRadioButton("Synchronization Engine", this), 1107));
  dsRadio_ = static_cast<QRadioButton*>(attach(new QRadioButton("DataStore Manager", this), 1108));
  auto* classBox = new QGroupBox("Device Class", this);
  auto* classLayout = new QVBoxLayout(classBox);
  classLayout->addWidget(seRadio_);
  classLayout->addWidget(dsRadio_);

  configs_ = static_cast<QListWidget*>(attach(new QListWidget(this), 1047));
  auto* defsBox = new QGroupBox("Defined Configurations", this);
  auto* defsLayout = new QVBoxLayout(defsBox);
  defsLayout->addWidget(configs_);
  auto* defsButtons = new QHBoxLayout;
  QPushButton* add = button("Add", 1042);
  QPushButton* del = button("Delete", 1043);
  defsButtons->addWidget(add);
  defsButtons->addWidget(del);
  defsLayout->addLayout(defsButtons);
  auto* portButtons = new QHBoxLayout;
  QPushButton* import = button("Import", 1103);
  QPushButton* exportButton = button("Export", 1104);
  expand_ = static_cast<QCheckBox*>(attach(new QCheckBox("Expand", this), 1282));
  portButtons->addWidget(import);
  portButtons->addWidget(exportButton);
  portButtons->addWidget(expand_);
  defsLayout->addLayout(portButtons);
  auto* migrateButtons = new QHBoxLayout;
  QPushButton* migrateIn = button("Migrate In", 1674);
  QPushButton* migrateOut = button("Migrate Out", 1028);
  // The two migration buttons skip Run: their handlers put up their own boxes and wait window, and
  // the model is needed only for the reload at the end of Migrate In.
  connect(migrateIn, &QPushButton::clicked, this, &CConfigEditorDlg::OnMigrateIn);
  connect(migrateOut, &QPushButton::clicked, this, &CConfigEditorDlg::OnMigrateOut);
  migrateButtons->addWidget(migrateIn);
  migrateButtons->addWidget(migrateOut);
  defsLayout->addLayout(migrateButtons);

  details_ = static_cast<QPlainTextEdit*>(attach(new QPlainTextEdit(this), 1054));
  details_->setLineWrapMode(QPlainTextEdit::NoWrap);
  find_ = static_cast<QLineEdit*>(attach(new QLineEdit(this), 1097));
  caseSensitive_ = static_cast<QCheckBox*>(attach(new QCheckBox("Case sensitive ", this), 1181));
  QPushButton* findButton = button("Find", 1098);
  QPushButton* findAgain = button("Find Again", 1099);
  auto* findRow = new QHBoxLayout;
  findRow->addWidget(findButton);
  findRow->addWidget(find_);
  findRow->addWidget(findAgain);
  findRow->addWidget(caseSensitive_);
  secured_ = static_cast<QListWidget*>(attach(new QListWidget(this), 1277));
  QPushButton* addKey = button("Add Key", 1174);
  QPushButton* modifyKey = button("Modify Key", 1278);
  QPushButton* deleteKey = button("Delete Key", 1175);
  auto* keyButtons = new QHBoxLayout;
  keyButtons->addWidget(addKey);
  keyButtons->addWidget(modifyKey);
  keyButtons->addWidget(deleteKey);
  auto* detailsBox = new QGroupBox("Configuration Details", this);
  auto* detailsLayout = new QVBoxLayout(detailsBox);
  detailsLayout->addWidget(details_, 3);
  detailsLayout->addLayout(findRow);
  detailsLayout->addWidget(new QLabel("Secured elements", this));
  detailsLayout->addWidget(secured_, 1);
  detailsLayout->addLayout(keyButtons);

  QPushButton* save = button("Save", 1055);
  QPushButton* done = button("Done", 1);
  QPushButton* cancel = button("Cancel", 2);
  // Enter is taken by keyPressEvent and the find box, as the hidden default
  // button would take it.
  QPushButton* defBut = button("DefBut", 1268);
  defBut->hide();
  auto* stopping = new QLabel("Stopping DSMs. Please wait...", this);
  stopping->setProperty("controlId", 1670);
  stopping->hide();
  controls_[1670] = stopping;
  auto* bottom = new QHBoxLayout;
  bottom->addStretch();
  bottom->addWidget(save);
  bottom->addWidget(done);
  bottom->addWidget(cancel);
  bottom->addWidget(defBut);

  auto* left = new QVBoxLayout;
  left->addWidget(classBox);
  left->addWidget(defsBox, 1);
  auto* top = new QHBoxLayout;
  top->addLayout(left, 1);
  top->addWidget(detailsBox, 3);
  // Said over the lists when a load failed: an empty list or text is then
  // not what the service stores.
  loadNote_ = new QLabel(this);
  loadNote_->setObjectName("loadNote");
  loadNote_->setWordWrap(true);
  loadNote_->hide();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(loadNote_);
  layout->addLayout(top);
  layout->addWidget(stopping);
  layout->addLayout(bottom);
  resize(1000, 560);

  // A rebuild of the list also emits this signal, hence the test of refreshing_; a null name means
  // that no row is current. Run pulls the text while currentName is still the configuration being
  // left, so SelectConfiguration commits it under the right name.
  connect(configs_, &QListWidget::currentTextChanged, this, [this](const QString& name) {
    if (refreshing_ || name.isNull()) return;
    Run([this, name] { model_.SelectConfiguration(name.toStdString()); });
  });
  connect(details_, &QPlainTextEdit::textChanged, this, [this] { OnDetailsChanged(); });
  connect(add, &QPushButton::clicked, this, [this] { Run([this] { model_.AddConfiguration(*namer); }); });
  // The name is copied out of the item first, because Refresh may clear the list and destroy the
  // item.
  connect(del, &QPushButton::clicked, this, [this] {
    if (!configs_->currentItem()) return;
    const std::string name = configs_->currentItem()->text().toStdString();
    Run([this, name] { model_.DeleteConfiguration(name); });
  });
  connect(save, &QPushButton::clicked, this, [this] { Run([this] { model_.Save(); }); });
  // Connected to clicked and not to toggled, so that setChecked in Refresh starts no change of
  // class. When the model keeps its class, say 1 after a failed save, Refresh moves the mark back
  // to the second button.
  connect(seRadio_, &QRadioButton::clicked, this, [this] { Run([this] { model_.ChangeClass(0); }); });
  connect(dsRadio_, &QRadioButton::clicked, this, [this] { Run([this] { model_.ChangeClass(1); }); });
  connect(import, &QPushButton::clicked, this, [this] { Run([this] { model_.Import(chooser_); }); });
  connect(exportButton, &QPushButton::clicked, this,
          [this] { Run([this] { model_.Export(chooser_, expand_->isChecked()); }); });
  connect(findButton, &QPushButton::clicked, this, [this] { OnFind(); });
  connect(find_, &QLineEdit::returnPressed, this, [this] { OnFind(); });
  connect(findAgain, &QPushButton::clicked, this, [this] { OnFindAgain(); });
  connect(done, &QPushButton::clicked, this, &CConfigEditorDlg::accept);
  connect(cancel, &QPushButton::clicked, this, &CConfigEditorDlg::reject);
  // Makes the handler for AddKey and ModifyKey, which share a signature and answer the row to
  // select. That row is set after Run, since Refresh clears and refills the list. The inner lambda
  // copies the command because it outlives this constructor, and it reads keyEditor at the click,
  // so a replaced editor is used.
  auto keyCommand = [this](int (CConfigEditorModel::*command)(int, SecureKeyEditor&)) {
    return [this, command] {
      const int selected = secured_->currentRow();
      int next = selected;
      Run([&] { next = (model_.*command)(selected, *keyEditor); });
      secured_->setCurrentRow(next);
    };
  };
  connect(addKey, &QPushButton::clicked, this, keyCommand(&CConfigEditorModel::AddKey));
  connect(modifyKey, &QPushButton::clicked, this, keyCommand(&CConfigEditorModel::ModifyKey));
  // A deleted key answers -1, which takes away the selection that Refresh has just put back on the
  // same row number; a refused deletion answers the old row.
  connect(deleteKey, &QPushButton::clicked, this, [this] {
    const int selected = secured_->currentRow();
    int next = selected;
    Run([&] { next = model_.DeleteKey(selected); });
    secured_->setCurrentRow(next);
  });
}

QWidget* CConfigEditorDlg::control(int id) const {
  auto it = controls_.find(id);
  return it == controls_.end() ? nullptr : it->second;
}

// The class goes to the model before the first Run, because Refresh copies the model's class back
// into deviceClass and would otherwise overwrite what the caller set.
void CConfigEditorDlg::InitDialog() {
  findPos_ = 0;
  model_.deviceClass = deviceClass;
  model_.rights = rights;
  Run([this] { model_.LoadConfigurationList(); });
  ApplyRights("CFG", this, *rights);
  if (migration.ports.root.empty()) {
    control(1674)->setEnabled(false);
    control(1028)->setEnabled(false);
  }
  // Migration reads and writes configurations as Import and Export do, so
  // it takes their rights; the handlers check them again.
  RightInfo right;
  // A right that Lookup does not find leaves the button as it is; one that is found and not
  // allowed disables it.
  if (rights && rights->Lookup(kMigrateInRight, &right) && !right.allowed) control(1674)->setEnabled(false);
  if (rights && rights->Lookup(kMigrateOutRight, &right) && !right.allowed) control(1028)->setEnabled(false);
}

// Not modal and without buttons: show() returns at once, and the window lives as long as the block
// in OnMigrateIn that holds it.
CMigrateInDlg::CMigrateInDlg(QWidget* owner) : QDialog(owner) {
  setWindowTitle("Migrate In");
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Stopping Active DSMs. Please wait...", this));
}

namespace {

// Puts each skipped item on a line of its own under the heading, so two skipped items give three
// lines.
std::string MigrationFailedText(const DsmMigration& run) {
  std::string text = "DSM Migration Failed!";
  for (const std::string& skipped : run.Skipped()) text += "\n" + skipped;
  return text;
}

}  // namespace

// The run is built before the question because the question names its folder. An answer other than
// OK leaves everything untouched. The model takes no part, so edits waiting in the editor are
// neither committed nor sent.
void CConfigEditorDlg::OnMigrateOut() {
  if (!CheckRight(rights, kMigrateOutRight, prompt_)) return;
  DsmMigration run(migration.ports);
  if (prompt_.Show("Export DSM Configurations to: " + run.ExtractFolder() + "/ ?", "Confirm!",
                   PromptButtons::kOkCancel, PromptIcon::kQuestion) != PromptAnswer::kOk) {
    return;
  }
  if (run.MigrateOut()) {
    prompt_.Show("DSM Migration Successful", "Done", PromptButtons::kOk, PromptIcon::kNone);
  } else {
    prompt_.Show(MigrationFailedText(run), "Done", PromptButtons::kOk, PromptIcon::kWarning);
  }
}

// Gives up at the first DSM that does not stop; those stopped before it are not started again.
bool CConfigEditorDlg::StopActiveDSMs() {
  auto unverified = [&] {
    prompt_.Show("Unable to verify / shutdown  active DSMs.", "Warning!", PromptButtons::kOk, PromptIcon::kWarning);
    return false;
  };
  Nim::DSInfoSeq_var active;
  try {
    // An unset hook is thrown into the last handler below, so it ends in the same two boxes as an
    // unknown failure.
    if (!migration.deviceMgr) throw std::runtime_error("no DeviceMgr");
    // The _var releases its reference at the end, so it takes a duplicate and leaves the hook's
    // own reference alone. The lambda copies the _var and so holds a reference for the call.
    const Nim::DeviceMgr_var device = Nim::DeviceMgr::_duplicate(migration.deviceMgr());
    active = RemoteSequence<Nim::DSInfoSeq>("the active DSMs", [device] { return device->ListActiveDS(); });
  } catch (const CORBA::SystemException& ex) {
    prompt_.Show(GetExceptionId(ex), kAppTitle, PromptButtons::kOk, PromptIcon::kWarning);
    return unverified();
  } catch (...) {
    prompt_.Show("Unknown Exception!", "Error!", PromptButtons::kOk, PromptIcon::kNone);
    return unverified();
  }
  for (CORBA::ULong i = 0; i < active->length(); ++i) {
    Nim::DSInfo& record = active[i];
    // A record in state null needs no stop and does not hold up the migration.
    if (record.state == Nim::null) continue;
    // An unset stopDsm counts as a failed stop; calling an empty std::function would throw
    // instead.
    if (!migration.stopDsm || !migration.stopDsm(record)) {
      prompt_.Show(std::string(record.dsmName.in()) +
                       "  could not be shutdown. Please shutdown all DSMs before running Migrate In.",
                   "Warning!", PromptButtons::kOk, PromptIcon::kWarning);
      return false;
    }
  }
  return true;
}

// The order is right, confirmation, stop, load. The load may start only after StopActiveDSMs
// answered true.
void CConfigEditorDlg::OnMigrateIn() {
  if (!CheckRight(rights, kMigrateInRight, prompt_)) return;
  DsmMigration run(migration.ports);
  if (prompt_.Show("Load DSM Configuration Data from: " + run.ExtractFolder() +
                       "/ ?\n    **ALL ACTIVE DSMs WILL BE SHUTDOWN FIRST...",
                   "Confirm!", PromptButtons::kOkCancel, PromptIcon::kQuestion) != PromptAnswer::kOk) {
    return;
  }
  bool stopped = false;
  {
    // The block ends the busy cursor and the wait window before the migration runs and its result
    // box opens.
    WaitCursorScope busy;
    CMigrateInDlg wait(this);
    wait.show();
    // Lets the wait window paint now, as this handler does not return to the event loop before the
    // stop begins.
    QApplication::processEvents();
    stopped = StopActiveDSMs();
  }
  if (!stopped) return;
  if (run.MigrateIn()) {
    prompt_.Show("DSM Migration Successful", "Done", PromptButtons::kOk, PromptIcon::kNone);
  } else {
    prompt_.Show(MigrationFailedText(run), "Done", PromptButtons::kOk, PromptIcon::kWarning);
  }
  // The database changed behind the editor's list.
  Run([this] { model_.LoadConfigurationList(); });
  // Called after a failed run as well, since the DSMs have been stopped by then.
  if (migration.refreshView) migration.refreshView();
}

// A dialog opened with show() instead would stay empty until InitDialog is called.
int CConfigEditorDlg::exec() {
  InitDialog();
  return QDialog::exec();
}

// Done answers false when the right is missing or an entry was not accepted; the editor then stays
// open with that entry still pending.
void CConfigEditorDlg::accept() {
  bool saved = false;
  Run([&] { saved = model_.Done(); });
  if (saved) QDialog::accept();
}

// Escape and the window's close button arrive here too, through QDialog. True from Cancel means
// that the editor may close, even when nothing was saved.
void CConfigEditorDlg::reject() {
  bool saved = false;
  Run([&] { saved = model_.Cancel(); });
  if (saved) QDialog::reject();
}

// Refresh follows a refused command as well, which puts controls the operator has already moved,
// such as the class buttons, back to what the model holds.
template <typename Command>
void CConfigEditorDlg::Run(Command command) {
  WaitCursorScope wait;
  Pull();
  command();
  Refresh();
}

// Leaves model_.modified alone: OnDetailsChanged sets it, so pulling an unedited text does not
// count as a change.
void CConfigEditorDlg::Pull() { model_.details = details_->toPlainText().toStdString(); }

void CConfigEditorDlg::Refresh() {
  refreshing_ = true;
  deviceClass = model_.deviceClass;
  seRadio_->setChecked(deviceClass == 0);
  dsRadio_->setChecked(deviceClass == 1);
  const std::vector<std::string> names = model_.ListedNames();
  std::vector<std::string> listed;
  for (int i = 0; i < configs_->count(); ++i) listed.push_back(configs_->item(i)->text().toStdString());
  // The list is rebuilt only when its names changed: a selection in it
  // runs this while the list is still emitting.
  if (listed != names) {
    configs_->clear();
    for (const std::string& name : names) configs_->addItem(QString::fromStdString(name));
  }
  // Cleared first, so that no row stays selected when currentName is empty or no longer listed.
  configs_->setCurrentRow(-1);
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == model_.currentName) configs_->setCurrentRow(static_cast<int>(i));
  }
  // With no configuration listed there is no entry that typed text could be committed into.
  details_->setEnabled(!names.empty());
  const bool modified = model_.modified;
  const QString text = ShownText(model_.details);
  // Set only when it differs, because setPlainText throws away the cursor, the scroll position and
  // the undo history.
  if (details_->toPlainText() != text) details_->setPlainText(text);
  // A stored configuration is shown whole, even past the limit; it may then
  // be edited but not grow.
  acceptedDetails_ = details_->toPlainText();
  // Were the editor's limit 1000, a stored text of 1200 characters would get the limit 1200 and
  // one of 300 the limit 1000.
  detailsLimit_ = std::max(static_cast<int>(kMaxDetailsLength), static_cast<int>(acceptedDetails_.size()));
  model_.modified = modified;
  // The row is restored by number, not by text, and only while it exists: row 4 of a list that now
  // has four rows is not selected again.
  const int securedRow = secured_->currentRow();
  secured_->clear();
  for (const std::string& line : model_.secured) secured_->addItem(QString::fromStdString(line));
  if (securedRow >= 0 && securedRow < secured_->count()) secured_->setCurrentRow(securedRow);
  const std::string note = model_.LoadNote();
  loadNote_->setText(QString::fromStdString(note));
  loadNote_->setVisible(!note.empty());
  refreshing_ = false;
}

// Takes an edit within the limit as the new accepted text, or undoes it. The text itself reaches
// the model later, through Pull.
void CConfigEditorDlg::OnDetailsChanged() {
  if (refreshing_) return;
  QString text = details_->toPlainText();
  if (text.size() > detailsLimit_) {
    // An edit that would take the text past its limit is refused whole:
    // the text stays as it was, and nothing already there is dropped.
    const int grown = static_cast<int>(text.size() - acceptedDetails_.size());
    // Puts the cursor back where the edit began: 20 characters pasted at 40 leave it at 60, and 60
    // - 20 gives 40.
    const int cursor = std::max(0, details_->textCursor().position() - grown);
    const int vertical = details_->verticalScrollBar()->value();
    const int horizontal = details_->horizontalScrollBar()->value();
    // Keeps the setPlainText below from calling this method again and from marking the restored
    // text as modified.
    refreshing_ = true;
    details_->setPlainText(acceptedDetails_);
    QTextCursor restored = details_->textCursor();
    restored.setPosition(std::min(cursor, static_cast<int>(acceptedDetails_.size())));
    details_->setTextCursor(restored);
    details_->verticalScrollBar()->setValue(vertical);
    details_->horizontalScrollBar()->setValue(horizontal);
    refreshing_ = false;
    QApplication::beep();
    return;
  }
  // detailsLimit_ is not lowered here: a text of 1200 cut to 1100 may grow back to 1200 until the
  // next Refresh.
  acceptedDetails_ = std::move(text);
  model_.modified = true;
}

// findPos_ is a byte offset into the UTF-8 text, or -1 after a miss. An empty search text changes
// neither it nor the selection.
void CConfigEditorDlg::FindFrom(long from) {
  const std::string needle = find_->text().toStdString();
  if (needle.empty()) return;
  const std::string text = details_->toPlainText().toStdString();
  findPos_ = FindText(text, needle, from, caseSensitive_->isChecked());
  details_->setFocus();
  QTextCursor cursor = details_->textCursor();
  if (findPos_ < 0) {
    cursor.clearSelection();
  } else {
    // Byte offsets of the UTF-8 text, counted again in the edit's characters.
    const int start = static_cast<int>(QString::fromStdString(text.substr(0, findPos_)).size());
    // In "é=1" the "1" is found at byte 3, since é takes two bytes, but it stands at character 2,
    // which is where the selection must start.
    const int length = static_cast<int>(QString::fromStdString(needle).size());
    cursor.setPosition(start);
    cursor.setPosition(start + length, QTextCursor::KeepAnchor);
  }
  details_->setTextCursor(cursor);
  details_->ensureCursorVisible();
}

void CConfigEditorDlg::OnFind() { FindFrom(0); }

// Goes on behind the last match, so matches do not overlap: one of length 4 found at 10 continues
// from 14.
void CConfigEditorDlg::OnFindAgain() {
  FindFrom(findPos_ + static_cast<long>(find_->text().toStdString().size()));
}

void CConfigEditorDlg::keyPressEvent(QKeyEvent* event) {
  // Enter never presses a button: in the find box it runs Find (its own
  // signal), in the details it breaks the line.
  if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
    event->accept();
    return;
  }
  // Other keys keep QDialog's handling, so Escape still leads to reject.
  QDialog::keyPressEvent(event);
}

}  // namespace nim::varnel
