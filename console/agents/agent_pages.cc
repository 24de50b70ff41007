/*
 * Builds the agent pages and their dialogs in Qt, passes what the user does to models without
 * widgets, and redraws from the state of those models. On the trigger page and the agent list page
 * a button runs one model command and then Refresh. The property sheet's two tabs work on one
 * shared model, and the page being left must agree before a tab change or OK goes through.
 * Sub-dialogs open through callbacks, for which defaults are filled in here. Buttons and some
 * edits are looked up by an object name made from their control number.
 */
#include "agent_pages.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QDialogButtonBox>
#include <QEventLoop>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIntValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <cstdlib>

#include "agent_dialogs.h"
#include "dib.h"

namespace nim::varnel {

namespace {

QString Q(const std::string& text) { return QString::fromStdString(text); }
std::string S(const QString& text) { return text.toStdString(); }

// edit() finds the field again by this object name, so a control number may be used for only one
// edit in a dialog.
QLineEdit* MakeEdit(QWidget* parent, int controlId) {
  auto* edit = new QLineEdit(parent);
  edit->setProperty("controlId", controlId);
  edit->setObjectName(QString("edit%1").arg(controlId));
  return edit;
}

// The object name serves the button() lookups in the same way: control 1269 becomes "button1269".
QPushButton* MakeButton(QWidget* parent, const char* text, int controlId) {
  auto* button = new QPushButton(text, parent);
  button->setProperty("controlId", controlId);
  button->setObjectName(QString("button%1").arg(controlId));
  return button;
}

// A report list that selects whole rows.
QTreeWidget* MakeList(QWidget* parent, int controlId, const QStringList& headings) {
  // The pages treat row i of such a list as entry i of their model, so rows must stay in the order
  // they were added. The headings take no clicks.
  auto* list = new QTreeWidget(parent);
  list->setProperty("controlId", controlId);
  list->setRootIsDecorated(false);
  list->setSelectionBehavior(QAbstractItemView::SelectRows);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->setHeaderLabels(headings);
  list->header()->setSectionsClickable(false);
  return list;
}

// Gives -1 when nothing is selected. The current item alone is not enough, because an item can
// stay current after its selection was cleared.
int CurrentRow(const QTreeWidget* list) {
  const QTreeWidgetItem* item = list->currentItem();
  return item && item->isSelected() ? list->indexOfTopLevelItem(const_cast<QTreeWidgetItem*>(item)) : -1;
}

// A row outside the list, such as -1, clears the selection, so a model can use it to say that
// nothing is selected.
void SelectRow(QTreeWidget* list, int row) {
  if (row < 0 || row >= list->topLevelItemCount()) {
    list->clearSelection();
    return;
  }
  list->setCurrentItem(list->topLevelItem(row));
}

// A picture of the console's resources, stretched over the widget.
class PictureBox : public QWidget {
 public:
  // The picture is borrowed and must outlive the widget. A bitmap stored top-down has a negative
  // height, hence the absolute value; a null or empty picture gives a widget of size 0 by 0.
  PictureBox(const CDib* picture, int controlId, QWidget* parent) : QWidget(parent), picture_(picture) {
    setProperty("controlId", controlId);
    setFixedSize(picture && picture->width() > 0 ? QSize(picture->width(), std::abs(picture->height())) : QSize(0, 0));
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    if (!picture_) return;
    QPainter painter(this);
    picture_->Draw(painter, 0, 0, width(), height());
  }

 private:
  const CDib* picture_;
};

// accept and reject are virtual, so a dialog that overrides accept, as CAgentPropSheet does, has
// its own version run on OK.
QDialogButtonBox* OkCancel(QDialog* dialog) {
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
  buttons->button(QDialogButtonBox::Ok)->setProperty("controlId", 1);
  buttons->button(QDialogButtonBox::Cancel)->setProperty("controlId", 2);
  QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return buttons;
}

}  // namespace

// --- Connect To RIRuriz ---

CConnectAgentDlg::CConnectAgentDlg(const ConnectValues& values, QWidget* parent)
    : QDialog(parent), port_(values.port) {
  setWindowTitle("Connect To RIRuriz");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  QLineEdit* server = MakeEdit(this, 1035);
  QLineEdit* user = MakeEdit(this, 1004);
  QLineEdit* password = MakeEdit(this, 1005);
  password->setEchoMode(QLineEdit::Password);
  QLineEdit* port = MakeEdit(this, 1003);
  port->setValidator(new QIntValidator(0, 65535, port));
  server->setText(Q(values.host));
  user->setText(Q(values.user));
  password->setText(Q(values.password));
  port->setText(QString::number(values.port));
  form->addRow("Server:", server);
  form->addRow("User:", user);
  form->addRow("Password:", password);
  // The label is made by hand so that it can be hidden together with the edit; one created by
  // addRow from a text would have to be looked up first.
  auto* port_label = new QLabel("Port:", this);
  form->addRow(port_label, port);
  // The port is kept but not offered.
  port_label->hide();
  port->hide();
  port->setEnabled(false);
  layout->addLayout(form);
  save_ = new QCheckBox("Save these settings as default", this);
  save_->setProperty("controlId", 1006);
  layout->addWidget(save_);
  layout->addWidget(OkCancel(this));
  setMinimumWidth(320);
}

QLineEdit* CConnectAgentDlg::edit(int controlId) const {
  return findChild<QLineEdit*>(QString("edit%1").arg(controlId));
}

ConnectValues CConnectAgentDlg::Values() const {
  ConnectValues values;
  values.host = S(edit(1035)->text());
  values.user = S(edit(1004)->text());
  values.password = S(edit(1005)->text());
  bool ok = false;
  // Text that does not parse, such as an empty field, gives back the port the dialog was opened
  // with; "3999" gives 3999.
  const int port = edit(1003)->text().toInt(&ok);
  values.port = ok ? port : port_;
  values.saveAsDefault = save_->isChecked();
  return values;
}

// --- Add New Trigger ---

CAddTriggerDlg::CAddTriggerDlg(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Add New Trigger");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  node_ = MakeEdit(this, 1273);
  form->addRow("LDAP Node:", node_);
  layout->addLayout(form);
  auto* group = new QGroupBox("Trigger Type", this);
  auto* row = new QHBoxLayout(group);
  passive_ = new QRadioButton("Passive", group);
  active_ = new QRadioButton("Active", group);
  row->addWidget(passive_);
  row->addWidget(active_);
  active_->setChecked(true);
  layout->addWidget(group);
  layout->addWidget(OkCancel(this));
  setMinimumWidth(360);
}

// Uses the numbers of CAgentInfo::TriggerType. The two buttons share a group box, so one excludes
// the other, and testing Active is enough.
int CAddTriggerDlg::Type() const { return active_->isChecked() ? 1 : 0; }

// --- Populate Triggers ---

CPopulateTriggersDlg::CPopulateTriggersDlg(const PopulateValues& values, QWidget* parent)
    : QDialog(parent), locations_(values.locations) {
  setWindowTitle("Populate Triggers");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  host_ = MakeEdit(this, 1029);
  host_->setText(Q(values.host));
  port_ = MakeEdit(this, 1003);
  port_->setValidator(new QIntValidator(0, 65535, port_));
  port_->setText(QString::number(values.port));
  form->addRow("Host:", host_);
  form->addRow("Port:", port_);
  layout->addLayout(form);
  save_ = new QCheckBox("Save these settings as default", this);
  save_->setProperty("controlId", 1015);
  layout->addWidget(save_);
  layout->addWidget(new QLabel("Locations:", this));
  list_ = MakeList(this, 1001, {"Name", "Type"});
  list_->setMinimumSize(420, 160);
  // Leaves 75 of the 420 pixels for the Type column, so Name gets 345.
  list_->setColumnWidth(0, 420 - 75);
  layout->addWidget(list_);
  auto* buttons = new QHBoxLayout;
  QPushButton* add = MakeButton(this, "&Add", 3);
  QPushButton* remove = MakeButton(this, "&Remove", 4);
  buttons->addWidget(add);
  buttons->addWidget(remove);
  buttons->addStretch();
  layout->addLayout(buttons);
  layout->addWidget(OkCancel(this));
  // OnAdd opens the dialog through this callable and looks only at the result code, so a
  // replacement must return QDialog::Accepted for the node to be added.
  runAddDialog = [](CAddTriggerDlg& dialog) { return dialog.exec(); };
  connect(add, &QPushButton::clicked, this, [this] { OnAdd(); });
  connect(remove, &QPushButton::clicked, this, [this] { RemoveLocation(CurrentRow(list_)); });
  FillList();
}

// Builds the list from locations_. From then on AddLocation and RemoveLocation change both
// together, which keeps row numbers valid for either.
void CPopulateTriggersDlg::FillList() {
  list_->clear();
  for (const PopulateLocationEntry& entry : locations_.entries())
    list_->addTopLevelItem(new QTreeWidgetItem({Q(entry.node), PopulateLocations::TypeText(entry.type)}));
}

void CPopulateTriggersDlg::AddLocation(const std::string& node, int type) {
  locations_.AddLocation(node, type);
  list_->addTopLevelItem(new QTreeWidgetItem({Q(node), PopulateLocations::TypeText(type)}));
}

// The model is asked first and returns the row to select afterwards, counted after the removal.
// That is why the selection is made only once the item is gone. With nothing selected row is -1,
// and the list is left alone.
void CPopulateTriggersDlg::RemoveLocation(int row) {
  const int next = locations_.RemoveLocation(row);
  if (row < 0 || row >= list_->topLevelItemCount()) return;
  // takeTopLevelItem hands the item over to the caller, so it has to be deleted here.
  delete list_->takeTopLevelItem(row);
  SelectRow(list_, next);
}

void CPopulateTriggersDlg::OnAdd() {
  CAddTriggerDlg dialog(this);
  if (runAddDialog(dialog) != QDialog::Accepted) return;
  AddLocation(S(dialog.node()->text()), dialog.Type());
}

PopulateValues CPopulateTriggersDlg::Values() const {
  PopulateValues values;
  values.host = S(host_->text());
  // An empty field reads as port 0.
  values.port = port_->text().toInt();
  values.saveAsDefault = save_->isChecked();
  values.locations = locations_.entries();
  return values;
}

// --- The RIRuriz page ---

CRIRurizDlg::CRIRurizDlg(RIRurizPorts ports, FileChooser* chooser, const CDib* picture, QWidget* parent)
    : QWidget(parent) {
  // Callbacks the caller supplied are kept; only empty ones get the dialogs of this file. This has
  // to happen before ports is moved into the page. The values are replaced only on OK, so a
  // cancelled dialog leaves the page's copy as it was.
  if (!ports.connectDialog) {
    ports.connectDialog = [this](ConnectValues& values) {
      CConnectAgentDlg dialog(values, this);
      if (dialog.exec() != QDialog::Accepted) return false;
      values = dialog.Values();
      return true;
    };
  }
  if (!ports.populateDialog) {
    ports.populateDialog = [this](PopulateValues& values) {
      CPopulateTriggersDlg dialog(values, this);
      if (dialog.exec() != QDialog::Accepted) return false;
      values = dialog.Values();
      return true;
    };
  }
  // The start-up dialog needs a file chooser, so without one this callback stays empty. The prompt
  // is copied into a local first because the lambda outlives ports.
  if (!ports.startupDialog && chooser) {
    UserPrompt* prompt = ports.prompt;
    ports.startupDialog = [this, prompt, chooser](const std::string& location) {
      CAgentStartupDlg dialog(*prompt, *chooser, this);
      dialog.SetLocation(location);
      return dialog.exec() == QDialog::Accepted;
    };
  }
  // Lets the page wait for a listing without knowing about Qt: it passes a status text and a test
  // for the end, and gets back whether the listing finished.
  if (!ports.waitListing) {
    ports.waitListing = [this](const std::string& status, const std::function<bool()>& finished) {
      return WaitForListing(status, finished);
    };
  }
  // ports is emptied by the move and must not be read below this line.
  page_ = std::make_unique<RIRurizPage>(std::move(ports));

  auto* layout = new QGridLayout(this);
  layout->addWidget(new QLabel("Triggers List:", this), 0, 0);
  layout->addWidget(new QLabel("Details:", this), 0, 1);
  triggers_ = MakeList(this, 1001, {"Name"});
  details_ = MakeList(this, 1002, {"Property", "Value"});
  details_->setColumnWidth(0, 75);
  layout->addWidget(triggers_, 1, 0);
  layout->addWidget(details_, 1, 1);
  layout->setColumnStretch(0, 1);
  layout->setColumnStretch(1, 1);

  auto* buttons = new QHBoxLayout;
  const std::pair<const char*, int> texts[] = {{"Connect", 4},  {"Clear All", 6}, {"Populate", 3},
                                               {"Commit", 1269}, {"Startup", 5},   {"** Set Default", 1271}};
  for (const auto& [text, id] : texts) buttons->addWidget(MakeButton(this, text, id));
  buttons->addStretch();
  buttons->addWidget(new PictureBox(picture, 1272, this));
  layout->addLayout(buttons, 2, 0, 1, 2);
  status_ = new QLabel("Not Connected", this);
  status_->setProperty("controlId", 1270);
  layout->addWidget(status_, 3, 0, 1, 2);

  // button() searches the children by name, so these connections must come after the loop that
  // creates the buttons.
  connect(button(4), &QPushButton::clicked, this, [this] { Run(&RIRurizPage::OnConnect); });
  connect(button(6), &QPushButton::clicked, this, [this] { Run(&RIRurizPage::OnClearAll); });
  connect(button(3), &QPushButton::clicked, this, [this] { Run(&RIRurizPage::OnPopulate); });
  connect(button(1269), &QPushButton::clicked, this, [this] { Run(&RIRurizPage::OnCommit); });
  connect(button(5), &QPushButton::clicked, this, [this] { Run(&RIRurizPage::OnStartup); });
  connect(button(1271), &QPushButton::clicked, this, [this] { Run(&RIRurizPage::OnSetDefault); });
  connect(triggers_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item, QTreeWidgetItem*) {
    // The current item is null when the list has none, and there are no details to show then.
    if (!item) return;
    // The row number is taken before Refresh, which clears the list and deletes the item.
    page_->ShowDetails(triggers_->indexOfTopLevelItem(item));
    Refresh();
  });
  // Opened last, because WaitForListing and Refresh use the labels, lists and buttons created
  // above.
  page_->Open();
  Refresh();
}

CRIRurizDlg::~CRIRurizDlg() = default;

namespace {

// Esc pressed anywhere in one window.
class EscapeInWindow : public QObject {
 public:
  EscapeInWindow(QWidget* window, std::function<void()> onEscape) : window_(window), onEscape_(std::move(onEscape)) {}
  // Installed on the application, so it sees the events of all its widgets and must let everything
  // but Esc in its own window pass. Returning true swallows the key, so a dialog around the page
  // does not close on it.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress || static_cast<QKeyEvent*>(event)->key() != Qt::Key_Escape)
      return false;
    // Key events also arrive here for objects that are not widgets, such as the native window.
    // Those pass on, and Esc is taken when it reaches a widget.
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || widget->window() != window_) return false;
    onEscape_();
    return true;
  }

 private:
  QWidget* window_;
  std::function<void()> onEscape_;
};

}  // namespace

// Waits in a nested event loop, so the window keeps painting and answering while a timer asks
// whether the listing has ended. Returns false when Esc or the end of the program cut the wait
// short.
bool CRIRurizDlg::WaitForListing(const std::string& status, const std::function<bool()>& finished) {
  // A listing that is already complete skips the loop, and the controls are not disabled and
  // enabled again for nothing.
  if (finished()) return true;
  listing_ = true;
  status_->setText(Q(status));
  // The page's controls wait with it: the listing owns the connection until
  // it ends. The rest of the window goes on answering.
  std::vector<QPointer<QWidget>> disabled;
  // Only controls that are enabled now are disabled and remembered. Populate, for example, is off
  // while there is no connection; it is skipped here and therefore not switched on by the restore
  // below.
  for (QWidget* control : findChildren<QWidget*>()) {
    if (control == status_ || !control->isEnabled()) continue;
    if (qobject_cast<QPushButton*>(control) || control == triggers_ || control == details_) {
      control->setEnabled(false);
      disabled.emplace_back(control);
    }
  }
  // The Esc filter and the timer both refer to loop, so it is declared before them and destroyed
  // after them.
  QEventLoop loop;
  EscapeInWindow escape(window(), [&loop] { loop.quit(); });
  qApp->installEventFilter(&escape);
  QTimer poll;
  poll.setInterval(25);
  QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
    if (finished()) loop.quit();
  });
  poll.start();
  // Ends when the listing did, at Esc, or when the program quits.
  loop.exec();
  // Removed as soon as the loop ends, so that Esc gets its normal meaning back.
  qApp->removeEventFilter(&escape);
  // Events ran during the wait and may have deleted a control; its QPointer is then null and is
  // passed over.
  for (const QPointer<QWidget>& control : disabled)
    if (control) control->setEnabled(true);
  listing_ = false;
  // Asks again instead of remembering what ended the loop, so a listing that finished just as Esc
  // was pressed still counts as finished.
  return finished();
}

QPushButton* CRIRurizDlg::button(int controlId) const {
  return findChild<QPushButton*>(QString("button%1").arg(controlId));
}

// Takes the command as a member pointer so that the six buttons share one path. The view is
// redrawn whatever the command did, since commands return nothing.
void CRIRurizDlg::Run(void (RIRurizPage::*command)()) {
  ((*page_).*command)();
  Refresh();
}

void CRIRurizDlg::Refresh() {
  const RIRurizView& view = page_->view();
  // Clearing the list and selecting a row would emit currentItemChanged, whose handler calls
  // Refresh again. Blocking the signals prevents that recursion.
  const QSignalBlocker block(triggers_);
  triggers_->clear();
  for (const std::string& name : view.triggers) triggers_->addTopLevelItem(new QTreeWidgetItem({Q(name)}));
  SelectRow(triggers_, view.selected);
  triggers_->resizeColumnToContents(0);
  details_->clear();
  for (const auto& [property, value] : view.details)
    details_->addTopLevelItem(new QTreeWidgetItem({Q(property), Q(value)}));
  details_->resizeColumnToContents(1);
  status_->setText(Q(view.status));
  // Populate and Clear All are available only with a connection. Connect stays usable and changes
  // its text instead; the other three buttons are not touched here.
  button(3)->setEnabled(view.connected);
  button(6)->setEnabled(view.connected);
  button(4)->setText(view.connected ? "Reconnect" : "Connect");
}

// --- Edit Trigger Properties ---

CEditTriggerDlg::CEditTriggerDlg(const EditTriggerValues& values, QWidget* parent) : QDialog(parent) {
  setWindowTitle("Edit Trigger  Properties");
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  // Holds pointers into values, which is enough because the texts are copied into the edits before
  // the constructor ends.
  const std::pair<const char*, std::pair<int, const std::string*>> fields[] = {
      {"LDAP Root:", {1647, &values.root}},
      {"LDAP Nodes:", {1656, &values.nodes}},
      {"Agent Host:", {1644, &values.host}},
      {"Agent Port:", {1645, &values.port}},
  };
  for (const auto& [label, field] : fields) {
    QLineEdit* edit = MakeEdit(this, field.first);
    edit->setText(Q(*field.second));
    form->addRow(label, edit);
  }
  layout->addLayout(form);
  auto* note = new QLabel(
      "The LDAP nodes are objects underneath the root you specify above that you wish to monitor for changes (add, "
      "modify, or deletes). \n\n** Please add nodes separated by a comma,  e.g:  ou=Gateway Users,ou=Messaging "
      "Servers,ou=KORVATH Users",
      this);
  note->setWordWrap(true);
  layout->addWidget(note);
  layout->addWidget(OkCancel(this));
  setMinimumWidth(460);
}

QLineEdit* CEditTriggerDlg::edit(int controlId) const {
  return findChild<QLineEdit*>(QString("edit%1").arg(controlId));
}

// Hands the four texts over as typed, the port included; reading and checking them is left to the
// receiver.
EditTriggerValues CEditTriggerDlg::Values() const {
  EditTriggerValues values;
  values.root = S(edit(1647)->text());
  values.nodes = S(edit(1656)->text());
  values.host = S(edit(1644)->text());
  values.port = S(edit(1645)->text());
  return values;
}

// --- The agent property sheet ---

CAgentConfigPage::CAgentConfigPage(CAgentPropSheet& sheet, QWidget* parent) : QWidget(parent), sheet_(sheet) {
  auto* layout = new QVBoxLayout(this);
  auto* form = new QFormLayout;
  name_ = MakeEdit(this, 1641);
  folder_ = MakeEdit(this, 1648);
  form->addRow("Agent Name:", name_);
  form->addRow("Configuration:", folder_);
  layout->addLayout(form);
  auto* buttons = new QHBoxLayout;
  QPushButton* browse = MakeButton(this, "&Browse", 1028);
  QPushButton* edit = MakeButton(this, "&Edit", 1643);
  buttons->addWidget(browse);
  buttons->addWidget(edit);
  buttons->addStretch();
  layout->addLayout(buttons);
  layout->addStretch();
  connect(browse, &QPushButton::clicked, this, [this] { OnBrowse(); });
  connect(edit, &QPushButton::clicked, this, [this] { OnEdit(); });
  // textEdited is emitted for typing but not for setText, so filling in the name in OnOpen does
  // not mark the agent as modified.
  connect(name_, &QLineEdit::textEdited, this, [this] { sheet_.model().SetModified(true); });
}

void CAgentConfigPage::OnOpen() {
  const CAgentInfo& record = sheet_.model().record();
  folder_->setText(Q(record.CfgFile));
  name_->setText(Q(record.Name));
  sheet_.model().OpenConfigPage();
}

// The edits are not copied into the record while the user types; this is where their contents
// reach the model. A false result keeps the sheet on this page.
bool CAgentConfigPage::OnLeave() { return sheet_.model().LeaveConfigPage(S(name_->text()), S(folder_->text())); }

void CAgentConfigPage::OnBrowse() {
  std::string folder;
  // Without a chooser, or after a cancelled choice, neither the field nor the model changes.
  if (!sheet_.dialogs().chooser || !sheet_.dialogs().chooser->ChooseFolder(S(folder_->text()), &folder)) return;
  folder_->setText(Q(folder));
  sheet_.model().ChooseFolder(folder);
}

void CAgentConfigPage::OnEdit() {
  if (!sheet_.dialogs().prompt || !sheet_.dialogs().chooser) return;
  CAgentStartupDlg dialog(*sheet_.dialogs().prompt, *sheet_.dialogs().chooser, this);
  dialog.SetLocation(S(folder_->text()));
  // The location must be set before this call, which reads that folder's file. Loading here also
  // fills the fields when RunDialog uses a replacement that never shows the dialog, and a later
  // show does not load a second time.
  dialog.LoadFields();
  if (sheet_.RunDialog(dialog) != QDialog::Accepted) return;
  // The model gets the fields only after OK; the folder edit on this page is not rewritten from
  // them.
  sheet_.model().ApplyStartup(dialog.Fields());
}

CTriggerSetupPage::CTriggerSetupPage(CAgentPropSheet& sheet, QWidget* parent) : QWidget(parent), sheet_(sheet) {
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel("Trigger Node List", this));
  nodes_ = MakeList(this, 1637, {"Node"});
  nodes_->setColumnWidth(0, 393);
  layout->addWidget(nodes_);
  layout->addWidget(new QLabel("Trigger Global Properties", this));
  global_ = MakeList(this, 1170, {"ZQM Agent Host", "LDAP Root", "DSM Ports"});
  global_->setColumnWidth(0, 121);
  global_->setColumnWidth(1, 161);
  global_->setColumnWidth(2, 111);
  global_->setMaximumHeight(60);
  layout->addWidget(global_);
  QPushButton* edit = MakeButton(this, "&Edit", 1029);
  layout->addWidget(edit, 0, Qt::AlignLeft);
  connect(edit, &QPushButton::clicked, this, [this] { OnEdit(); });
}

// Draws from the record alone and changes nothing in it. The lower list has a single row: host in
// column 0, root in column 1, ports in column 2.
void CTriggerSetupPage::ShowLists() {
  const CAgentInfo& record = sheet_.model().record();
  nodes_->clear();
  for (const std::string& node : NodeRows(record.Nodes)) nodes_->addTopLevelItem(new QTreeWidgetItem({Q(node)}));
  global_->clear();
  global_->addTopLevelItem(new QTreeWidgetItem({Q(record.AgtHost), Q(record.Root), Q(record.Port)}));
}

// The model brings its own lists up to date first, so that ShowLists draws the result.
void CTriggerSetupPage::RefreshLists() {
  sheet_.model().RefreshLists();
  ShowLists();
}

void CTriggerSetupPage::OnActivate() {
  // The configuration page may have read another root.
  if (QTreeWidgetItem* row = global_->topLevelItem(0)) row->setText(1, Q(sheet_.model().record().Root));
}

bool CTriggerSetupPage::OnLeave() { return sheet_.model().LeaveTriggerPage(); }

// The dialog works on a copy of the fields. Cancel leaves the record alone; after OK the lists are
// redrawn from the record the model has updated.
void CTriggerSetupPage::OnEdit() {
  CEditTriggerDlg dialog(EditTriggerFields(sheet_.model().record()), this);
  if (sheet_.RunDialog(dialog) != QDialog::Accepted) return;
  sheet_.model().ApplyEditTrigger(dialog.Values());
  ShowLists();
}

CAgentPropSheet::CAgentPropSheet(AgentSheetPorts ports, AgentSheetDialogs dialogs, CAgentInfo& record,
                                 const std::string& title, QWidget* parent)
    : QDialog(parent), model_(std::move(ports), record, title), dialogs_(std::move(dialogs)) {
  setWindowTitle(Q(title));
  auto* layout = new QVBoxLayout(this);
  tabs_ = new QTabWidget(this);
  // Both pages reach the record through sheet_.model(), so model_ must be constructed before them.
  // addTab makes the tab widget's stack their parent, and Qt deletes them with the sheet.
  config_ = new CAgentConfigPage(*this);
  setup_ = new CTriggerSetupPage(*this);
  tabs_->addTab(config_, "Agent Configuration");
  tabs_->addTab(setup_, "Agent Trigger Setup");
  layout->addWidget(tabs_);
  layout->addWidget(OkCancel(this));
  setMinimumSize(480, 360);
  config_->OnOpen();
  setup_->RefreshLists();
  // Connected last, so the currentChanged signal that the first addTab emits does not reach
  // OnTabChange.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) { OnTabChange(index); });
}

// The single way out to a sub-dialog: a supplied run callback takes the place of exec and must
// return the same result codes.
int CAgentPropSheet::RunDialog(QDialog& dialog) { return dialogs_.run ? dialogs_.run(dialog) : dialog.exec(); }

// The signal arrives after the tabs have switched, so current_ still names the page being left and
// index the new one. Going from 0 to 1 asks config_ first; if it agrees, current_ becomes 1 and
// setup_ updates its root cell.
void CAgentPropSheet::OnTabChange(int index) {
  if (index == current_) return;
  const bool leave = current_ == 0 ? config_->OnLeave() : setup_->OnLeave();
  if (!leave) {
    // The page that refused stays.
    const QSignalBlocker block(tabs_);
    // The tabs are already on the new page and have to be put back. With the signals blocked this
    // does not come in here a second time.
    tabs_->setCurrentIndex(current_);
    return;
  }
  current_ = index;
  if (index == 1) setup_->OnActivate();
}

void CAgentPropSheet::accept() {
  // OK checks the page shown, then the trigger setup page saves the agent.
  const bool leave = current_ == 0 ? config_->OnLeave() : setup_->OnLeave();
  // A refusal keeps the sheet open and skips OnOk, so nothing is saved from a page that did not
  // pass.
  if (!leave) return;
  model_.OnOk();
  setWindowTitle(Q(model_.title()));
  QDialog::accept();
}

// --- The agent list page ---

CRIRurizList::CRIRurizList(AgentListPorts ports, AgentSheetPorts sheetPorts, AgentSheetDialogs dialogs,
                           const CDib* picture, QWidget* parent)
    : QWidget(parent) {
  // The lambda keeps its own copies of sheetPorts and dialogs, because it runs long after this
  // constructor has returned. The sheet works on the caller's record, and the call returns only
  // when the sheet has been run, so AgentListModel can test Saved right after it.
  if (!ports.openSheet) {
    ports.openSheet = [this, sheetPorts, dialogs](CAgentInfo& record, const std::string& title) {
      CAgentPropSheet sheet(sheetPorts, dialogs, record, title, this);
      if (dialogs.run)
        dialogs.run(sheet);
      else
        sheet.exec();
    };
  }
  model_ = std::make_unique<AgentListModel>(std::move(ports));
  auto* layout = new QVBoxLayout(this);
  auto* group = new QGroupBox("Agent List:", this);
  auto* group_layout = new QVBoxLayout(group);
  QStringList headings;
  // Headings, widths and the cell texts in Refresh come from the same table, so the columns cannot
  // drift apart.
  for (const AgentListColumn& column : kAgentListColumns) headings << column.heading;
  list_ = MakeList(group, 1636, headings);
  for (int i = 0; i < 6; ++i) list_->setColumnWidth(i, kAgentListColumns[i].width);
  group_layout->addWidget(list_);
  layout->addWidget(group);
  auto* buttons = new QHBoxLayout;
  const std::pair<const char*, int> texts[] = {
      {"&Add", 1633}, {"&Edit", 1632}, {"&Delete", 1634}, {"Clear All", 1655}, {"**Activate Default", 1635}};
  for (const auto& [text, id] : texts) buttons->addWidget(MakeButton(this, text, id));
  buttons->addStretch();
  layout->addLayout(buttons);
  auto* note_row = new QHBoxLayout;
  note_row->addWidget(new PictureBox(picture, 216, this));
  auto* note = new QLabel(
      "**   If you want the ZQM Administrator to configure and activate the Default Triggers using the PrimaryLDAP  "
      "     DSM configuration settings currently defined, click the \"Activate Default\" button",
      this);
  note->setWordWrap(true);
  note_row->addWidget(note, 1);
  layout->addLayout(note_row);

  connect(button(1633), &QPushButton::clicked, this, [this] {
    model_->OnAdd();
    Refresh();
  });
  // With no row selected SelectedRow gives -1, which the model answers with a message; Delete
  // works the same way.
  connect(button(1632), &QPushButton::clicked, this, [this] {
    model_->OnEdit(SelectedRow());
    Refresh();
  });
  connect(button(1634), &QPushButton::clicked, this, [this] {
    model_->OnDelete(SelectedRow());
    Refresh();
  });
  connect(button(1655), &QPushButton::clicked, this, [this] {
    model_->OnClearAll();
    Refresh();
  });
  connect(button(1635), &QPushButton::clicked, this, [this] {
    model_->OnActivateDefault();
    Refresh();
  });
  connect(list_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item, QTreeWidgetItem*) {
    // Edit is switched off only for a row the model does not allow, the default agent. With no
    // current item it stays on, so that pressing it brings up the model's request to select an
    // agent.
    button(1632)->setEnabled(!item || model_->EditEnabledFor(list_->indexOfTopLevelItem(item)));
  });
  // Loaded before the user can press anything, since each command that changes the list stores the
  // whole of it.
  model_->Load();
  Refresh();
}

QPushButton* CRIRurizList::button(int controlId) const {
  return findChild<QPushButton*>(QString("button%1").arg(controlId));
}

int CRIRurizList::SelectedRow() const { return CurrentRow(list_); }

// Rebuilds the list from the model, which drops the selection. The blocked signals also keep the
// handler that sets the Edit button from running, so the button is enabled by hand at the end, as
// for a list without a current item.
void CRIRurizList::Refresh() {
  const QSignalBlocker block(list_);
  list_->clear();
  for (const CAgentInfo& row : model_->rows()) {
    QStringList texts;
    for (const AgentListColumn& column : kAgentListColumns) texts << Q(row.*column.field);
    list_->addTopLevelItem(new QTreeWidgetItem(texts));
  }
  button(1632)->setEnabled(true);
}

}  // namespace nim::varnel
