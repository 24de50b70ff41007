/*
 * Lets the operator list, edit, delete and run stored macros. CMacrosDlg shows the macros of the
 * store and opens CMacroEditorDlg for one of them, which opens CMacroItemEditorDlg for a single
 * step; CMacroRunnerDlg runs a macro or one of its steps against a view. A change to a step is
 * made in the loaded profile, saved whole and read back, so it does not wait for the editor to be
 * accepted. Callers set up a dialog before they show it, because the first show event fills the
 * widgets.
 */
#include "macro_dialogs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "apply_rights.h"
#include "client_view_model.h"
#include "dialog_buttons.h"
#include "report_list.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {
namespace {

constexpr const char* kError = "Error!";

QString Q(const std::string& text) { return QString::fromStdString(text); }
QString Letters(int count) { return QString(count, QChar('n')); }

QPushButton* AddButton(QWidget* parent, int id, const char* text) {
  auto* button = new QPushButton(text, parent);
  button->setProperty("controlId", id);
  // A focused auto-default button would take over the Enter key, which stays with the dialog's
  // default button this way.
  button->setAutoDefault(false);
  return button;
}

// Shows `text` in a combo box: the first entry that begins with it is
// selected; without one an editable box shows the text itself and a
// drop-down list nothing. The empty text selects nothing.
void ShowInCombo(QComboBox* box, const std::string& text) {
  const QString wanted = Q(text);
  for (int i = 0; i < box->count() && !wanted.isEmpty(); ++i) {
    if (box->itemText(i).startsWith(wanted)) {
      box->setCurrentIndex(i);
      return;
    }
  }
  // Selecting nothing also clears the edit field, so the text has to be set after it.
  box->setCurrentIndex(-1);
  if (box->isEditable()) box->setEditText(wanted);
}

std::string ReadCombo(const QComboBox* box) {
  if (box->isEditable()) return box->currentText().toStdString();
  return box->currentIndex() < 0 ? std::string() : box->currentText().toStdString();
}

void FillCombo(QComboBox* box, std::vector<std::string> texts) {
  // The boxes keep their entries sorted.
  std::sort(texts.begin(), texts.end());
  box->clear();
  for (const std::string& text : texts) box->addItem(Q(text));
  // Adding to an empty box selects its first entry by itself. Callers that want a value shown have
  // to call ShowInCombo after this.
  box->setCurrentIndex(-1);
}

// A decimal number at the start of a list text; 0 without digits.
long NumberOfText(const std::string& text) {
  // stol throws without digits and also when the number does not fit a long, and both end as 0;
  // "12 x" gives 12.
  try {
    size_t used = 0;
    return std::stol(text, &used, 10);
  } catch (...) {
    return 0;
  }
}

}  // namespace

// ---------------------------------------------------------------- runner

CMacroRunnerDlg::CMacroRunnerDlg(UserPrompt* prompt, QWidget* parent) : QDialog(parent), runner_(nullptr, prompt) {
  setWindowTitle("Macro Runner");
  setProperty("resourceId", kResourceId);
  tree_ = new QTreeWidget(this);
  tree_->setProperty("controlId", kTreeId);
  tree_->setHeaderHidden(true);
  tree_->setRootIsDecorated(true);
  tree_->setSelectionMode(QAbstractItemView::SingleSelection);
  tree_->setIconSize(QSize(16, 16));
  tree_->setMinimumSize(340, 260);
  status_ = new QLabel(this);
  status_->setProperty("controlId", kStatusId);
  status_->setMinimumWidth(200);
  run_ = new QPushButton("Run", this);
  run_->setProperty("controlId", kRunId);
  run_->setDefault(true);
  auto* done = new QPushButton("Done", this);
  done->setObjectName("done");
  done->setAutoDefault(false);
  // The template's OK stays hidden and disabled.
  auto* ok = new QPushButton("OK", this);
  ok->setObjectName("ok");
  ok->setEnabled(false);
  ok->hide();

  auto* layout = new QGridLayout(this);
  layout->addWidget(new QLabel("Macro Items", this), 0, 0);
  layout->addWidget(tree_, 1, 0, 3, 1);
  layout->addWidget(run_, 1, 1);
  layout->addWidget(done, 2, 1, Qt::AlignTop);
  layout->addWidget(status_, 4, 0, 1, 2);
  connect(run_, &QPushButton::clicked, this, [this] { OnRun(); });
  connect(done, &QPushButton::clicked, this, &QDialog::reject);
}

void CMacroRunnerDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  OnInitDialog();
}

void CMacroRunnerDlg::OnInitDialog() {
  // Show events also come when a hidden or minimised window returns; without the flag the tree
  // would be filled again.
  if (initialised_) return;
  initialised_ = true;
  // The caller has handed over its runner by the first show, so the tree is filled from that one
  // and not from the runner without a view built in the constructor.
  runner_.SetDialog(this);
  runner_.FillTree();
}

void CMacroRunnerDlg::OnRun() {
  WaitCursorScope wait;
  const QList<QTreeWidgetItem*> selected = tree_->selectedItems();
  QTreeWidgetItem* entry = selected.isEmpty() ? nullptr : selected.first();
  QString text;
  // An entry with others below it stands for the whole macro, and any other is run alone by its
  // text. Without a selection RunItem gets an empty text, and the status shows its answer.
  if (entry && entry->childCount() > 0) {
    text = runner_.RunProfile() ? "Macro run Complete." : "Macro failed.";
  } else {
    const std::string itemText = entry ? entry->text(0).toStdString() : std::string();
    text = runner_.RunItem(itemText) ? "Macro item Complete." : "Macro item Failed.";
  }
  status_->setText(text);
}

// ----------------------------------------------------------- item editor

CMacroItemEditorDlg::CMacroItemEditorDlg(const NameList& seNames, const NameList& dsmNames, long number,
                                         QWidget* parent)
    : QDialog(parent), number(number), seNames_(seNames), dsmNames_(dsmNames) {
  setWindowTitle("Macro Item Editor");
  setProperty("resourceId", kResourceId);
  number_ = new QLineEdit(this);
  number_->setProperty("controlId", 1124);
  number_->setEnabled(false);
  action_ = new QComboBox(this);
  action_->setProperty("controlId", 1127);
  FillCombo(action_, {"Activate", "Attach", "Sync", "Run", "Shutdown", "Detach"});
  critical_ = new QCheckBox("Critical Action", this);
  critical_->setProperty("controlId", 1130);
  class_ = new QComboBox(this);
  class_->setProperty("controlId", 1126);
  name_ = new QComboBox(this);
  name_->setProperty("controlId", 1128);
  name_->setEditable(true);
  name_->setInsertPolicy(QComboBox::NoInsert);
  args_ = new QPlainTextEdit(this);
  args_->setProperty("controlId", 1129);
  args_->setTabChangesFocus(true);
  args_->setMinimumHeight(70);

  auto* form = new QGridLayout;
  form->addWidget(new QLabel("ID:", this), 0, 0);
  form->addWidget(number_, 0, 1);
  form->addWidget(new QLabel("Action:", this), 1, 0);
  form->addWidget(action_, 1, 1);
  form->addWidget(critical_, 1, 2);
  form->addWidget(new QLabel("Device Class:", this), 2, 0);
  form->addWidget(class_, 2, 1);
  form->addWidget(new QLabel("Device Name:", this), 3, 0);
  form->addWidget(name_, 3, 1, 1, 2);
  form->addWidget(new QLabel("Arguments/Parameters", this), 4, 0, 1, 3);
  form->addWidget(args_, 5, 0, 1, 3);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(MakeOkCancelButtons(this));
  // activated comes only from the operator's choice. The index changes made by FillCombo and
  // ShowInCombo do not raise it, so the handlers cannot set each other off.
  connect(action_, qOverload<int>(&QComboBox::activated), this, [this] { OnActionChange(); });
  connect(class_, qOverload<int>(&QComboBox::activated), this, [this] { OnDeviceClassChange(); });
}

void CMacroItemEditorDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  OnInitDialog();
}

// A preset action means an existing item: "Attach" with "DSM" leaves only "DSM" in the class box,
// then fills in the DSM names and shows the stored one. For a new item the class list stays empty
// until an action is chosen.
void CMacroItemEditorDlg::OnInitDialog() {
  if (initialised_) return;
  initialised_ = true;
  Show();
  if (!action.empty()) {
    FillDeviceClasses();
    ShowDeviceClass();
  }
}

void CMacroItemEditorDlg::Show() {
  number_->setText(QString::number(number));
  ShowInCombo(action_, action);
  critical_->setChecked(critical);
  ShowInCombo(class_, deviceClass);
  ShowInCombo(name_, deviceName);
  args_->setPlainText(Q(arguments));
}

// The counterpart of Show: the public fields are what the caller sets before the dialog and reads
// after it, so they have to be refreshed from the widgets before they are used.
void CMacroItemEditorDlg::Read() {
  action = ReadCombo(action_);
  critical = critical_->isChecked();
  deviceClass = ReadCombo(class_);
  deviceName = ReadCombo(name_);
  arguments = args_->toPlainText().toStdString();
}

// Activate, Run and Shutdown can go to the sync engine as well as to a DSM, the other three only
// to a DSM. Another action text leaves the box as it was.
void CMacroItemEditorDlg::FillDeviceClasses() {
  if (action == "Activate" || action == "Run" || action == "Shutdown") {
    FillCombo(class_, {"DSM", "Sync. Engine"});
  } else if (action == "Attach" || action == "Sync" || action == "Detach") {
    FillCombo(class_, {"DSM"});
  }
}

// Filling the name box clears it, so Show has to come last to put the device name back. A class
// other than "DSM", the empty one included, gets the sync engine names.
void CMacroItemEditorDlg::ShowDeviceClass() {
  ShowInCombo(class_, deviceClass);
  FillCombo(name_, deviceClass == "DSM" ? dsmNames_ : seNames_);
  Show();
}

// A name belongs to the list of its class, so picking a class empties it, even when the same class
// is picked again.
void CMacroItemEditorDlg::OnDeviceClassChange() {
  deviceClass = ReadCombo(class_);
  deviceName.clear();
  Show();
  ShowDeviceClass();
}

// Read brings the new action into the field that FillDeviceClasses tests. The refilled class box
// has no selection, so a class has to be chosen again.
void CMacroItemEditorDlg::OnActionChange() {
  Read();
  FillDeviceClasses();
}

void CMacroItemEditorDlg::accept() {
  // Nothing is checked: an empty action counts as Activate.
  Read();
  QDialog::accept();
}

// ---------------------------------------------------------------- editor

CMacroEditorDlg::CMacroEditorDlg(const NameList& seNames, const NameList& dsmNames, MacroPorts ports,
                                 QWidget* parent)
    : QDialog(parent),
      seNames_(seNames),
      dsmNames_(dsmNames),
      ports_(std::move(ports)),
      store_(*ports_.prompt, ports_.dataSource) {
  // The store is built from ports_, which therefore has to be initialised before it and needs a
  // prompt that is not null.
  setWindowTitle("Macro Editor");
  setProperty("resourceId", kResourceId);
  name_ = new QLineEdit(this);
  name_->setProperty("controlId", 1117);
  description_ = new QLineEdit(this);
  description_->setProperty("controlId", 1118);
  list_ = new ReportList(1119, false, this);
  list_->setMinimumSize(560, 200);
  auto* add = AddButton(this, 1122, "Add");
  auto* modify = AddButton(this, 1124, "Modify");
  auto* remove = AddButton(this, 1123, "Delete");
  // The up-down control: its upper arrow moves the item up, the lower down.
  auto* upDown = new QWidget(this);
  upDown->setProperty("controlId", 1131);
  auto* up = new QToolButton(upDown);
  up->setObjectName("moveUp");
  up->setArrowType(Qt::UpArrow);
  auto* down = new QToolButton(upDown);
  down->setObjectName("moveDown");
  down->setArrowType(Qt::DownArrow);
  auto* arrows = new QGridLayout(upDown);
  arrows->setContentsMargins(0, 0, 0, 0);
  arrows->addWidget(up, 0, 0);
  arrows->addWidget(new QLabel("Move Item up", upDown), 0, 1);
  arrows->addWidget(down, 1, 0);
  arrows->addWidget(new QLabel("Move Item down", upDown), 1, 1);

  auto* form = new QGridLayout;
  form->addWidget(new QLabel("Macro Name:", this), 0, 0);
  form->addWidget(name_, 0, 1);
  form->addWidget(new QLabel("Description:", this), 1, 0);
  form->addWidget(description_, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(add);
  buttons->addWidget(modify);
  buttons->addWidget(remove);
  buttons->addStretch();
  buttons->addWidget(upDown);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(form);
  layout->addWidget(new QLabel("Action Items:", this));
  layout->addWidget(list_);
  layout->addLayout(buttons);
  layout->addWidget(MakeOkCancelButtons(this));
  connect(add, &QPushButton::clicked, this, [this] { OnAddItem(); });
  connect(modify, &QPushButton::clicked, this, [this] { OnModifyItem(); });
  connect(remove, &QPushButton::clicked, this, [this] { OnDeleteItem(); });
  connect(up, &QToolButton::clicked, this, [this] { OnMoveItem(-1); });
  connect(down, &QToolButton::clicked, this, [this] { OnMoveItem(1); });
}

// For showing only: code 2 reads "Synch" and both 3 and 6 read "Run", so the text cannot be turned
// back into a code. ActionCodeFromName has its own names and would give 0 for "Synch".
std::string CMacroEditorDlg::ActionDisplayName(long code) {
  static const char* const kNames[] = {"Activate", "Attach", "Synch", "Run", "Shutdown",
                                       "Detach",   "Run",    "Pause", "Resume"};
  if (code < 0 || code > 8) return "???";
  return kNames[code];
}

// The match is exact, and a name that is not found, the empty one included, becomes 0, the code of
// "Activate".
long CMacroEditorDlg::ActionCodeFromName(const std::string& name) {
  static const char* const kNames[] = {"Activate", "Attach", "Sync", "Run", "Shutdown",
                                       "Detach",   "Init",   "Pause", "Resume"};
  for (long code = 0; code < 9; ++code) {
    if (name == kNames[code]) return code;
  }
  return 0;
}

// The editor's form of the arguments, which ParseArguments reads back: "a" and "b" become
// "a\r\nb\r\n" and then two arguments again. An empty argument is dropped on the way back.
std::string CMacroEditorDlg::ArgumentsText(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += arg + "\r\n";
  return text;
}

std::vector<std::string> CMacroEditorDlg::ParseArguments(const std::string& text) {
  // One argument a line; CR LF, LF or CR end a line, and empty lines drop.
  std::vector<std::string> args;
  std::string current;
  for (char c : text) {
    if (c == '\r' || c == '\n') {
      if (!current.empty()) args.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) args.push_back(current);
  return args;
}

void CMacroEditorDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  OnInitDialog();
}

void CMacroEditorDlg::OnInitDialog() {
  if (initialised_) return;
  initialised_ = true;
  name_->setText(Q(name));
  description_->setText(Q(description));
  if (m_bNewMacro) {
    m_bNameNotStored = true;
  } else {
    // The store looks a macro up by its name, so that of a stored macro is fixed here; its
    // description and items can change.
    name_->setEnabled(false);
  }
  list_->SetColumns({{"Item ID", Letters(12)},
                     {"Action", Letters(12)},
                     {"Device Name", Letters(19)},
                     {"Device Class", Letters(13)},
                     {"Critical", Letters(17)}});
  RefreshItems();
}

void CMacroEditorDlg::Read() {
  name = name_->text().toStdString();
  description = description_->text().toStdString();
}

int CMacroEditorDlg::RunModal(QDialog& dialog) { return ports_.runDialog ? ports_.runDialog(dialog) : dialog.exec(); }

void CMacroEditorDlg::Error(const char* text) {
  ports_.prompt->Show(text, kError, PromptButtons::kOk, PromptIcon::kWarning);
}

// Replaces profile_ with what the store holds, so after a save the list shows the stored macro. A
// new macro without a name has nothing to load, and the list stays as it is.
void CMacroEditorDlg::RefreshItems() {
  WaitCursorScope wait;
  if (name.empty()) return;
  profile_ = store_.LoadProfile(name);
  if (profile_.name.empty()) return;
  // A copy is sorted, so profile_ keeps its stored order; items with equal numbers stay in that
  // order in the list too.
  std::vector<ActionItem> sorted = profile_.items;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const ActionItem& a, const ActionItem& b) { return a.idNumber < b.idNumber; });
  std::vector<std::vector<std::string>> rows;
  for (const ActionItem& item : sorted) {
    rows.push_back({std::to_string(item.idNumber), ActionDisplayName(item.actionCode), item.deviceName,
                    item.deviceClass, item.critical ? "Yes" : "No"});
  }
  list_->SetRows(rows, std::vector<int>(rows.size(), -1));
}

// Numbers left free in the middle are not used again: 1, 3 and 7 give 8. They are taken from the
// rows and not from profile_, so the list has to be current.
long CMacroEditorDlg::NextItemId() const {
  if (list_->RowCount() == 0) return 1;
  long largest = 1;
  for (int row = 0; row < list_->RowCount(); ++row) largest = std::max(largest, NumberOfText(list_->Text(row, 0)));
  return largest + 1;
}

ActionItem CMacroEditorDlg::ItemFrom(const CMacroItemEditorDlg& editor, long number) const {
  ActionItem item;
  item.idNumber = number;
  item.deviceClass = editor.deviceClass;
  item.deviceName = editor.deviceName;
  item.actionCode = ActionCodeFromName(editor.action);
  item.args = ParseArguments(editor.arguments);
  item.critical = editor.critical;
  return item;
}

// Works on profile_ alone; the caller has to save. `removed` may be null, and is filled before the
// erase makes the iterator invalid.
bool CMacroEditorDlg::RemoveItem(long number, ActionItem* removed) {
  auto it = std::find_if(profile_.items.begin(), profile_.items.end(),
                         [number](const ActionItem& item) { return item.idNumber == number; });
  if (it == profile_.items.end()) return false;
  if (removed) *removed = *it;
  profile_.items.erase(it);
  return true;
}

void CMacroEditorDlg::OnAddItem() {
  Read();
  // Saving an item writes the whole profile under its name, so a new macro needs a name that is
  // free before the first item is entered. Later items skip this, since the name is then the
  // macro's own.
  if (m_bNewMacro && m_bNameNotStored) {
    if (name.empty()) {
      Error(kNameFirst);
      return;
    }
    if (!NameIsFree()) return;
    profile_.name = name;
    profile_.description = description;
    m_bNameNotStored = false;
  }
  CMacroItemEditorDlg editor(seNames_, dsmNames_, NextItemId(), this);
  if (RunModal(editor) != QDialog::Accepted) return;
  WaitCursorScope wait;
  profile_.items.push_back(ItemFrom(editor, editor.number));
  if (store_.SaveProfile(profile_)) {
    RefreshItems();
  } else {
    Error("Error setting item!");
  }
}

void CMacroEditorDlg::OnDeleteItem() {
  const std::vector<int> rows = list_->SelectedRows();
  if (rows.empty()) {
    ports_.prompt->Show("You must first select an Item.", kAppTitle, PromptButtons::kOk, PromptIcon::kNone);
    return;
  }
  // The number in the first column identifies the item; the row cannot, because the list is sorted
  // and profile_ need not be.
  RemoveItem(NumberOfText(list_->Text(rows.front(), 0)));
  WaitCursorScope wait;
  store_.SaveProfile(profile_);
  RefreshItems();
}

void CMacroEditorDlg::OnModifyItem() {
  const std::vector<int> rows = list_->SelectedRows();
  if (rows.empty()) {
    ports_.prompt->Show("You must first select an Item.", kAppTitle, PromptButtons::kOk, PromptIcon::kNone);
    return;
  }
  const long number = NumberOfText(list_->Text(rows.front(), 0));
  const std::optional<ActionItem> item = profile_.FindItem(number);
  if (!item) {
    Error("Unable to edit selected item!");
    return;
  }
  CMacroItemEditorDlg editor(seNames_, dsmNames_, number, this);
  // The display name would not do: "Synch" matches no entry of the editor's action box, which
  // lists "Sync".
  editor.action = nim::admin::CActionRunner::GetActionName(item->actionCode);
  editor.deviceClass = item->deviceClass;
  editor.deviceName = item->deviceName;
  editor.arguments = ArgumentsText(item->args);
  editor.critical = item->critical;
  if (RunModal(editor) != QDialog::Accepted) return;
  WaitCursorScope wait;
  // The item is replaced by removing it and adding the edited one under the same number. Its place
  // in the vector may change, but the list sorts by number, so it keeps its row.
  RemoveItem(number);
  profile_.items.push_back(ItemFrom(editor, number));
  if (store_.SaveProfile(profile_)) {
    RefreshItems();
  } else {
    Error("Error setting item!");
  }
}

// Moves an item by exchanging numbers with its neighbour. With rows 1, 2, 3 and the second
// selected, up gives `other` 0, `mine` 2 and `theirs` 1: the item becomes number 1, the former
// first becomes 2, and the reload sorts them.
void CMacroEditorDlg::OnMoveItem(int delta) {
  const std::vector<int> rows = list_->SelectedRows();
  if (rows.empty()) {
    ports_.prompt->Show("You must first select an Item.", kAppTitle, PromptButtons::kOk, PromptIcon::kNone);
    return;
  }
  const int row = rows.front();
  const int other = delta == 1 ? row + 1 : row - 1;
  if (other < 0 || other >= list_->RowCount()) return;
  const long mine = NumberOfText(list_->Text(row, 0));
  const long theirs = NumberOfText(list_->Text(other, 0));
  ActionItem first;
  ActionItem second;
  if (!RemoveItem(mine, &first)) return;
  // Without the second item there is nothing to exchange, so the first goes back unchanged and no
  // save follows.
  if (!RemoveItem(theirs, &second)) {
    profile_.items.push_back(first);
    return;
  }
  first.idNumber = theirs;
  second.idNumber = mine;
  profile_.items.push_back(first);
  profile_.items.push_back(second);
  if (store_.SaveProfile(profile_)) {
    RefreshItems();
    // The reload put the item at the neighbour's row; selecting it there lets repeated clicks move
    // the same item on.
    list_->SelectRows({other});
  } else {
    Error("Error moving item!");
  }
}

void CMacroEditorDlg::accept() {
  Read();
  if (!m_bNewMacro) {
    // Items were saved as they were changed, so only the description is left to compare and save.
    // A failed save is reported, and the dialog closes all the same.
    if (description != profile_.description) {
      profile_.description = description;
      if (!store_.SaveProfile(profile_)) Error("Error saving description change!");
    }
    QDialog::accept();
    return;
  }
  if (name.empty()) {
    Error(kNameMissing);
    return;
  }
  // Once an item has been added the name is the macro's own, and asking again could find it stored
  // by this very editor.
  if (m_bNameNotStored && !NameIsFree()) return;
  QDialog::accept();
}

bool CMacroEditorDlg::NameIsFree() {
  // A save replaces the stored macro of the name whole: a new macro takes
  // only a name the database does not hold, asked now (the list may be
  // older, or not read at all).
  const std::optional<bool> stored = store_.IsStored(name);
  // No answer from the store counts as not free, so a failed query cannot lead to replacing a
  // stored macro.
  if (!stored) {
    Error(kNameNotChecked);
    return false;
  }
  if (*stored) {
    Error(kNameStored);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- macros

CMacrosDlg::CMacrosDlg(const NameList& seNames, const NameList& dsmNames, MacroPorts ports, QWidget* parent)
    : QDialog(parent),
      seNames_(seNames),
      dsmNames_(dsmNames),
      ports_(std::move(ports)),
      store_(*ports_.prompt, ports_.dataSource) {
  setWindowTitle("ZQM Server Macros");
  setProperty("resourceId", kResourceId);
  list_ = new ReportList(1113, false, this);
  list_->setMinimumSize(780, 220);
  auto* add = AddButton(this, 1116, "Add");
  auto* modify = AddButton(this, 1115, "Modify");
  auto* remove = AddButton(this, 1114, "Delete");
  auto* run = AddButton(this, 1117, "Run...");
  auto* side = new QVBoxLayout;
  for (QPushButton* button : {add, modify, remove, run}) side->addWidget(button);
  side->addStretch();
  auto* body = new QHBoxLayout;
  auto* left = new QVBoxLayout;
  left->addWidget(new QLabel("Defined Macros", this));
  left->addWidget(list_);
  body->addLayout(left);
  body->addLayout(side);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(body);
  QDialogButtonBox* box = MakeOkCancelButtons(this);
  box->button(QDialogButtonBox::Ok)->setText("Done");
  layout->addWidget(box);
  connect(add, &QPushButton::clicked, this, [this] { OnAdd(); });
  connect(modify, &QPushButton::clicked, this, [this] { OnModify(); });
  connect(remove, &QPushButton::clicked, this, [this] { OnDelete(); });
  connect(run, &QPushButton::clicked, this, [this] { OnRun(); });
}

QPushButton* CMacrosDlg::Button(int id) const {
  for (QPushButton* button : findChildren<QPushButton*>()) {
    if (button->property("controlId").toInt() == id) return button;
  }
  return nullptr;
}

void CMacrosDlg::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  OnInitDialog();
}

void CMacrosDlg::OnInitDialog() {
  if (initialised_) return;
  initialised_ = true;
  list_->SetColumns({{"Macro Name", Letters(23)},
                     // Two tab stops of the original sample, as blanks: a list measures a
                     // tab as wide as its whole stop.
                     {"Description", Letters(36) + QString(9, ' ') + Letters(18) + "i."},
                     {"Status", Letters(8)}});
  RefreshList();
  // No MACRO rights are defined; whatever a later table defines applies here.
  ApplyRights("MACRO", this, ports_.rights ? *ports_.rights : CSecurityRights::Instance());
}

void CMacrosDlg::RefreshList() {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& text : store_.ListProfiles()) {
    // Each text is "name:description", cut at its first colon: "night:sync: all" gives "night" and
    // "sync: all". One without a colon is left out.
    const size_t colon = text.find(':');
    if (colon == std::string::npos) continue;
    rows.push_back({text.substr(0, colon), text.substr(colon + 1), "Ready"});
  }
  list_->SetRows(rows, std::vector<int>(rows.size(), -1));
}

int CMacrosDlg::RunModal(QDialog& dialog) { return ports_.runDialog ? ports_.runDialog(dialog) : dialog.exec(); }

void CMacrosDlg::Error(const char* text) {
  ports_.prompt->Show(text, kError, PromptButtons::kOk, PromptIcon::kWarning);
}

// Tells the operator itself when nothing is selected, so callers just return; the outputs are then
// untouched. `description` may be null.
bool CMacrosDlg::Selected(std::string* name, std::string* description) {
  const std::vector<int> rows = list_->SelectedRows();
  if (rows.empty()) {
    ports_.prompt->Show(kSelectFirst, kAppTitle, PromptButtons::kOk, PromptIcon::kNone);
    return false;
  }
  *name = list_->Text(rows.front(), 0);
  if (description) *description = list_->Text(rows.front(), 1);
  return true;
}

void CMacrosDlg::OnAdd() {
  CMacroEditorDlg editor(seNames_, dsmNames_, ports_, this);
  editor.m_bNewMacro = true;
  editor.m_bNameNotStored = true;
  if (RunModal(editor) != QDialog::Accepted) return;
  // Still set when no item was added: the editor saved nothing then, so the macro is stored here
  // without items.
  if (editor.m_bNameNotStored) {
    ActionProfile profile;
    profile.name = editor.name;
    profile.description = editor.description;
    if (!store_.SaveProfile(profile)) Error("Error saving profile!");
  }
  RefreshList();
}

void CMacrosDlg::OnDelete() {
  WaitCursorScope wait;
  std::string name;
  if (!Selected(&name)) return;
  if (ports_.prompt->Show("Delete Profile?", "Confirm!", PromptButtons::kOkCancel, PromptIcon::kNone) !=
      PromptAnswer::kOk) {
    return;
  }
  ActionProfile profile;
  profile.name = name;
  if (store_.DeleteProfile(profile)) {
    list_->items()->removeRow(list_->SelectedRows().front());
  } else {
    Error("Failed to delete Profile!");
  }
}

void CMacrosDlg::OnModify() {
  std::string name;
  std::string description;
  if (!Selected(&name, &description)) return;
  CMacroEditorDlg editor(seNames_, dsmNames_, ports_, this);
  editor.m_bNewMacro = false;
  editor.name = name;
  editor.description = description;
  // The answer is not looked at, because items may have been saved even when the editor is
  // cancelled; the list is read again either way.
  RunModal(editor);
  RefreshList();
}

void CMacrosDlg::OnRun() {
  std::string name;
  if (!Selected(&name)) return;
  const ActionProfile profile = store_.LoadProfile(name);
  // A load that fails shows as a profile whose name is not the one asked for.
  if (profile.name != name) {
    Error("Unable to load Profile!");
    return;
  }
  MacroView* view = ports_.activeView ? ports_.activeView() : nullptr;
  if (!view) {
    Error("Unable to access main frame window!");
    return;
  }
  // This runner brings the view and the profile that the dialog's own lacks, and SetRunner has to
  // come before the dialog is shown. Declared first, it outlives the dialog.
  CMacroRunner runner(view, ports_.prompt);
  runner.SetProfile(profile);
  CMacroRunnerDlg dialog(ports_.prompt, this);
  dialog.SetRunner(runner);
  RunModal(dialog);
}

}  // namespace nim::varnel
