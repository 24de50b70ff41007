/*
 * Shows the scheduled events in a Qt dialog: a tree on one side, the fields of the selected event,
 * group or item beside it, and a row of command buttons. The widgets hold no state of their own
 * that counts; handlers pass operator actions to the model, and Refresh copies the model's tree,
 * fields and enabled states back. Widgets are found by numeric control id, so the ids given while
 * building must match those used when connecting. The construction order is fixed: model, widgets,
 * connections, loading, first refresh.
 */
#include "event_scheduling_dlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "apply_rights.h"
#include "control_id.h"
#include "last_run_info_dlg.h"
#include "scheduler_dlg.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {
namespace {

// The tree's images: an event (a calendar leaf), a group (a folder) and an
// action item (a cog), 16 by 16.
QIcon NodeIcon(int level) {
  // The drawing stays inside the 16 by 16 square. The calendar's day marks are 2 by 2 squares at x
  // 3, 7 and 11 and y 8 and 11. Any level other than 1 or 2 gets the cog.
  QPixmap pixmap(16, 16);
  pixmap.fill(Qt::transparent);
  QPainter paint(&pixmap);
  paint.setRenderHint(QPainter::Antialiasing);
  paint.setPen(QPen(QColor(40, 40, 40), 1));
  if (level == 1) {
    paint.setBrush(Qt::white);
    paint.drawRect(1, 2, 13, 12);
    paint.fillRect(2, 3, 12, 3, QColor(178, 34, 34));
    for (int row = 0; row < 2; ++row)
      for (int column = 0; column < 3; ++column) paint.fillRect(3 + column * 4, 8 + row * 3, 2, 2, QColor(60, 60, 60));
  } else if (level == 2) {
    paint.setBrush(QColor(230, 190, 60));
    paint.drawRect(1, 4, 14, 10);
    paint.drawRect(1, 2, 6, 2);
  } else {
    paint.setBrush(QColor(70, 130, 180));
    paint.drawEllipse(QPointF(8, 8), 6, 6);
    paint.setBrush(Qt::white);
    paint.drawEllipse(QPointF(8, 8), 2.5, 2.5);
  }
  return QIcon(pixmap);
}

// The model keeps argument lines separated by "\r\n" while the edit control works with "\n", so
// "a\r\nb" becomes "a\nb" here and FromEdit turns it back. Comparisons with the model's arguments
// are made in the "\r\n" form.
QString ToEdit(const std::string& lines) { return QString::fromStdString(lines).replace("\r\n", "\n"); }
// The copy is needed because replace works in place and the parameter is const.
std::string FromEdit(const QString& text) { return QString(text).replace("\n", "\r\n").toStdString(); }

}  // namespace

// The parameter is moved from in the initializer list, so the body has to read ports_ and not
// ports. Build must precede Connect, which looks the buttons up by id, and the model must exist
// before both the connections and the first Refresh.
CEventSchedulingDlg::CEventSchedulingDlg(EventSchedulingPorts ports, QWidget* parent)
    : QDialog(parent), ports_(std::move(ports)) {
  setWindowTitle("ZQM Server Event Scheduling");
  EventSchedulePorts modelPorts;
  // A port supplied by the caller wins; otherwise the real dialog is run with this one as its
  // parent. The same choice is made for the last run info below.
  modelPorts.runRecurrence = ports_.runRecurrence
                                 ? ports_.runRecurrence
                                 : [this](RecurrenceRequest& request) { return RunSchedulerDialog(this, request); };
  modelPorts.showLastRunInfo = ports_.showLastRunInfo ? ports_.showLastRunInfo
                                                      : [this](const std::string& run, const std::string& results) {
                                                          CLastRunInfoDlg info(this);
                                                          info.lastRun = run;
                                                          info.lastResults = results;
                                                          info.exec();
                                                        };
  modelPorts.waitCursor = ShowAppWaitCursor;
  modelPorts.now = ports_.now;
  // The model keeps a reference to its prompt, so the fallback has to outlive every dialog; being
  // static, one instance serves them all. A prompt supplied through the ports must likewise
  // outlive this dialog.
  static SilentPrompt silent;
  model_ = std::make_unique<CEventScheduleModel>(ports_.configMgr, ports_.scheduler,
                                                 ports_.prompt ? *ports_.prompt : silent, std::move(modelPorts));
  Build();
  Connect();
  const bool complete = model_->Open();
  const std::string note = model_->LoadNote();
  loadNote_->setText(QString::fromStdString(note));
  loadNote_->setVisible(!note.empty());
  Refresh();
  tree_->setFocus();
  if (complete) ApplyRights("SCHED", this);
  // Without the service's events there is nothing to save or run.
  if (!model_->canSave()) {
    // This runs after the rights are applied, so both buttons end up disabled whatever that step
    // did to them. Refresh does not touch these two, so they are not switched on again by later
    // edits.
    button(1265)->setEnabled(false);
    findChild<QPushButton*>("save")->setEnabled(false);
  }
}

CEventSchedulingDlg::~CEventSchedulingDlg() = default;

// Creates every control once and then arranges them. Adding a control to a group box's layout
// makes the box its parent, but control() searches all descendants, so it is still found by its
// id.
void CEventSchedulingDlg::Build() {
  tree_ = Tagged(new QTreeWidget(this), kTreeId, "tree");
  tree_->setHeaderHidden(true);
  tree_->setIconSize(QSize(16, 16));
  tree_->setMinimumWidth(260);
  // A scroll area's context menu events arrive at its viewport and not at the tree itself, so the
  // filter has to sit there for eventFilter to see them.
  tree_->viewport()->installEventFilter(this);

  name_ = Tagged(new QLineEdit(this), 1224, "name");
  description_ = Tagged(new QLineEdit(this), 1209, "description");
  enabled_ = Tagged(new QCheckBox("Enabled", this), 1181, "enabled");
  scheduled_ = Tagged(new QLabel(this), 1211, "scheduled");
  scheduled_->setMinimumWidth(150);
  reportTo_ = Tagged(new QLineEdit(this), 1214, "reportTo");
  auto* set = Tagged(new QPushButton("Set", this), 1210, "set");
  // Kept by the service; not shown.
  auto* lastRun = Tagged(new QLineEdit(this), 1212, "lastRun");
  auto* lastResult = Tagged(new QLineEdit(this), 1213, "lastResult");
  auto* interval = Tagged(new QLineEdit(this), 1225, "interval");
  asynchronous_ = Tagged(new QCheckBox("Asynchronous", this), 1215, "asynchronous");
  deviceClass_ = Tagged(new QComboBox(this), 1219, "deviceClass");
  deviceClass_->addItems({"DSM", "SE"});
  action_ = Tagged(new QComboBox(this), 1216, "action");
  for (const std::string& action : OfferedActions()) action_->addItem(QString::fromStdString(action));
  device_ = Tagged(new QComboBox(this), 1228, "device");
  device_->setMinimumContentsLength(16);
  critical_ = Tagged(new QCheckBox("Critical Action", this), 1217, "critical");
  itemEnabled_ = Tagged(new QCheckBox("Enabled", this), 1218, "itemEnabled");
  args_ = Tagged(new QPlainTextEdit(this), 1222, "args");
  // Tab moves on to the next control instead of entering a tab character into the arguments.
  args_->setTabChangesFocus(true);
  // Room for about four lines of text, with 10 pixels added for the frame and margins.
  args_->setFixedHeight(args_->fontMetrics().height() * 4 + 10);
  objects_ = Tagged(new QComboBox(this), 1679, "objects");
  objects_->setMinimumContentsLength(10);
  addObject_ = Tagged(new QPushButton("Add", this), 1671, "addObject");
  auto* unused = Tagged(new QLineEdit(this), 1221, "unused");
  auto* itemLastRun = Tagged(new QLineEdit(this), 1223, "itemLastRun");
  auto* itemLastResult = Tagged(new QLineEdit(this), 1220, "itemLastResult");
  // These controls are in no layout; left visible, they would be drawn over the dialog's top left
  // corner.
  for (QWidget* hidden : std::initializer_list<QWidget*>{lastRun, lastResult, interval, unused, itemLastRun,
                                                          itemLastResult})
    hidden->hide();
  // Refresh enables and disables the controls of this list together, by the event state; the next
  // list follows the item state in the same way.
  eventFields_ = {name_, description_, enabled_, scheduled_, lastRun, lastResult, reportTo_};
  itemFields_ = {deviceClass_, action_, unused, args_, critical_, itemEnabled_, itemLastRun, itemLastResult,
                 objects_,     addObject_, device_};

  auto* eventBox = new QGroupBox("Event", this);
  auto* eventForm = new QFormLayout(eventBox);
  eventForm->addRow("Name:", name_);
  eventForm->addRow("Description:", description_);
  auto* when = new QHBoxLayout;
  when->addWidget(scheduled_, 1);
  when->addWidget(set);
  eventForm->addRow("Scheduled:", when);
  eventForm->addRow("Report to:", reportTo_);
  eventForm->addRow("", enabled_);

  auto* groupBox = new QGroupBox("Group", this);
  auto* groupLayout = new QHBoxLayout(groupBox);
  groupLayout->addWidget(asynchronous_);

  auto* itemBox = new QGroupBox("Action Item", this);
  auto* itemForm = new QFormLayout(itemBox);
  itemForm->addRow("Device Class:", deviceClass_);
  itemForm->addRow("Action:", action_);
  itemForm->addRow("Device:", device_);
  auto* checks = new QHBoxLayout;
  checks->addWidget(critical_);
  checks->addWidget(itemEnabled_);
  checks->addStretch();
  itemForm->addRow("", checks);
  auto* pick = new QHBoxLayout;
  pick->addWidget(objects_, 1);
  pick->addWidget(addObject_);
  auto* argsColumn = new QVBoxLayout;
  argsColumn->addWidget(new QLabel("Arguments (Objects to Sync):", itemBox));
  argsColumn->addLayout(pick);
  argsColumn->addWidget(args_);
  itemForm->addRow(argsColumn);

  auto* fields = new QVBoxLayout;
  fields->addWidget(eventBox);
  fields->addWidget(groupBox);
  fields->addWidget(itemBox);
  fields->addStretch();
  auto* top = new QHBoxLayout;
  top->addWidget(tree_, 1);
  top->addLayout(fields);

  auto* buttons = new QHBoxLayout;
  const struct {
    const char* text;
    int id;
    const char* name;
  } commands[] = {{"Add Event", 1226, "addEvent"}, {"Add Group", 1174, "addGroup"}, {"Add Item", 1175, "addItem"},
                  {"Delete Node", 1227, "deleteNode"}, {"Run Now", 1265, "runNow"}};
  for (const auto& command : commands) {
    auto* push = Tagged(new QPushButton(command.text, this), command.id, command.name);
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter pressed in a
    // field could then trigger one of these commands. The same goes for Save, Done and Cancel
    // below.
    push->setAutoDefault(false);
    buttons->addWidget(push);
  }
  buttons->addStretch();
  auto* save = Tagged(new QPushButton("&Save", this), 1176, "save");
  auto* done = Tagged(new QPushButton("&Done", this), 1, "done");
  auto* cancel = Tagged(new QPushButton("Cancel", this), 2, "cancel");
  for (QPushButton* push : {save, done, cancel}) {
    push->setAutoDefault(false);
    buttons->addWidget(push);
  }
  // Said over the tree when the events could not be listed: the empty tree
  // is not what the service stores.
  loadNote_ = new QLabel(this);
  loadNote_->setObjectName("loadNote");
  loadNote_->setWordWrap(true);
  loadNote_->hide();
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(loadNote_);
  layout->addLayout(top, 1);
  layout->addLayout(buttons);
  resize(820, 560);
}

// Used for actions whose effect can reach other controls, such as a new tree node, a changed label
// or a different set of enabled fields. Handlers that call the model directly leave such effects
// to be shown by the next Refresh.
template <typename Action>
void CEventSchedulingDlg::Do(Action action) {
  action();
  Refresh();
}

void CEventSchedulingDlg::Connect() {
  // The handlers keep this reference for as long as they are connected, so model_ must not be
  // replaced after this point.
  CEventScheduleModel& m = *model_;
  connect(tree_, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* current) {
    // A vetoed change puts the selection back where the model kept it.
    model_->SelectNode(NodeOf(current));
    Refresh();
  });
  // The signals textEdited, clicked and activated come from the operator only, not from values set
  // by the program, so Refresh cannot set off these edits.
  connect(name_, &QLineEdit::textEdited, this, [&m](const QString& text) { m.EditName(text.toStdString()); });
  connect(description_, &QLineEdit::textEdited, this,
          [&m](const QString& text) { m.EditDescription(text.toStdString()); });
  connect(reportTo_, &QLineEdit::textEdited, this, [&m](const QString& text) { m.EditReportTo(text.toStdString()); });
  connect(enabled_, &QCheckBox::clicked, this, [&m](bool on) { m.EditEventEnabled(on); });
  connect(asynchronous_, &QCheckBox::clicked, this, [this, &m](bool on) { Do([&] { m.EditAsynchronous(on); }); });
  connect(deviceClass_, &QComboBox::activated, this,
          [this, &m] { Do([&] { m.EditDeviceClass(deviceClass_->currentText().toStdString()); }); });
  connect(action_, &QComboBox::activated, this,
          [this, &m] { Do([&] { m.EditAction(action_->currentText().toStdString()); }); });
  connect(device_, &QComboBox::activated, this, [this, &m](int index) { Do([&] { m.EditDevice(index); }); });
  connect(critical_, &QCheckBox::clicked, this, [this, &m](bool on) { Do([&] { m.EditCritical(on); }); });
  connect(itemEnabled_, &QCheckBox::clicked, this, [this, &m](bool on) { Do([&] { m.EditItemEnabled(on); }); });
  connect(args_, &QPlainTextEdit::textChanged, this, [this, &m] {
    // Unlike textEdited, textChanged also fires when the program sets the text. A text the model
    // already holds is no edit and is dropped, so it does not reach EditArgs.
    if (FromEdit(args_->toPlainText()) == m.fields().args) return;
    Do([&] { m.EditArgs(FromEdit(args_->toPlainText())); });
  });
  connect(objects_, &QComboBox::activated, this, [&m](int index) { m.SelectObject(index); });
  connect(addObject_, &QPushButton::clicked, this, [this, &m] { Do([&] { m.AddObject(); }); });
  connect(button(1210), &QPushButton::clicked, this, [this, &m] { Do([&] { m.Set(); }); });
  connect(button(1226), &QPushButton::clicked, this, [this, &m] { Do([&] { m.AddEvent(); }); });
  connect(button(1174), &QPushButton::clicked, this, [this, &m] { Do([&] { m.AddGroup(); }); });
  connect(button(1175), &QPushButton::clicked, this, [this, &m] { Do([&] { m.AddItem(); }); });
  connect(button(1227), &QPushButton::clicked, this, [this, &m] { Do([&] { m.DeleteNode(); }); });
  connect(button(1265), &QPushButton::clicked, this, [this, &m] { Do([&] { m.RunNow(); }); });
  connect(button(1176), &QPushButton::clicked, this, [this, &m] { Do([&] { m.Save(); }); });
  connect(button(1), &QPushButton::clicked, this, [this] { accept(); });
  connect(button(2), &QPushButton::clicked, this, [this] { reject(); });
}

// Returns the first descendant with this id, or null. A widget without the property reads as 0, so
// 0 is no usable id: it would match an untagged child such as a group box.
QWidget* CEventSchedulingDlg::control(int id) const {
  for (QWidget* child : findChildren<QWidget*>())
    if (child->property("controlId").toInt() == id) return child;
  return nullptr;
}

// Null also when the id belongs to another kind of control: 1224 is a line edit and gives null
// here. The constructor uses the result unchecked, so an id changed in Build has to be changed at
// its callers too.
QPushButton* CEventSchedulingDlg::button(int id) const { return qobject_cast<QPushButton*>(control(id)); }

// Any index outside the shown nodes gives null. That covers -1, which stands both for the missing
// parent of an event and for no selection.
QTreeWidgetItem* CEventSchedulingDlg::ItemOf(int node) const {
  return node >= 0 && node < static_cast<int>(itemOfNode_.size()) ? itemOfNode_[node] : nullptr;
}

// The reverse of ItemOf; a null item, as when the tree has no current one, gives -1, which the
// model takes as no selection.
int CEventSchedulingDlg::NodeOf(QTreeWidgetItem* item) const {
  const auto it = nodeOfItem_.find(item);
  return it == nodeOfItem_.end() ? -1 : it->second;
}

// Brings the tree in line with the model in three steps: its shape, then the labels, then the
// selection. Refresh calls it with the tree's signals blocked; otherwise clearing the tree or
// setting the current item would call SelectNode in the middle of the update.
void CEventSchedulingDlg::RefreshTree() {
  const std::vector<EventTreeNode>& nodes = model_->nodes();
  if (shownTreeVersion_ != model_->treeVersion()) {
    // Nodes only ever come last under their parent, so what is shown is
    // kept and the new nodes appended; a rebuilt tree is shown anew.
    const bool appended = itemOfNode_.size() < nodes.size() && shownTreeVersion_ >= 0 &&
                          model_->treeVersion() - shownTreeVersion_ ==
                              static_cast<int>(nodes.size() - itemOfNode_.size());
    // The test relies on each added node raising the version by one. With 4 items shown at version
    // 7, 6 nodes at version 9 are two additions and two items are appended; 5 nodes at version 10
    // are three changes for one more node, so all is rebuilt. A negative shown version also forces
    // a full build.
    if (!appended) {
      // Clearing deletes the items, so both lookups, which hold plain pointers to them, must be
      // emptied along with it.
      tree_->clear();
      itemOfNode_.clear();
      nodeOfItem_.clear();
    }
    for (size_t i = itemOfNode_.size(); i < nodes.size(); ++i) {
      const EventTreeNode& node = nodes[i];
      // A parent must come before its children in the model's list. Otherwise its item does not
      // exist yet, ItemOf gives null and the child lands at the top level.
      QTreeWidgetItem* parent = ItemOf(node.parent);
      auto* item = parent ? new QTreeWidgetItem(parent) : new QTreeWidgetItem(tree_);
      item->setData(0, Qt::UserRole, node.level);
      item->setIcon(0, NodeIcon(node.level));
      // Position i here must stay the item of node i: parents, labels and the selection are all
      // looked up by that index.
      itemOfNode_.push_back(item);
      nodeOfItem_[item] = static_cast<int>(i);
      // A parent is opened only when it gains a child, so branches the operator has collapsed stay
      // collapsed through other refreshes.
      if (parent) parent->setExpanded(true);
    }
    shownTreeVersion_ = model_->treeVersion();
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    const QString label = QString::fromStdString(nodes[i].label);
    if (itemOfNode_[i]->text(0) != label) itemOfNode_[i]->setText(0, label);
  }
  QTreeWidgetItem* current = ItemOf(model_->selected());
  if (tree_->currentItem() != current) {
    // After a vetoed move the model still has the old node selected, and this puts the tree back
    // on it.
    tree_->setCurrentItem(current);
    if (current == nullptr) tree_->clearSelection();
  }
}

void CEventSchedulingDlg::Refresh() {
  // The blockers live until the function returns, so none of the listed widgets reports the values
  // set below as operator edits. A new control whose signal also fires on program changes belongs
  // in this list.
  std::vector<QSignalBlocker> quiet;
  for (QObject* object : std::initializer_list<QObject*>{tree_, name_, description_, enabled_, reportTo_,
                                                         asynchronous_, deviceClass_, action_, device_, critical_,
                                                         itemEnabled_, args_, objects_})
    quiet.emplace_back(object);
  RefreshTree();
  const EventFields& f = model_->fields();
  const FieldStates& states = model_->states();
  auto setText = [](QLineEdit* edit, const std::string& text) {
    // Setting a line edit's text moves the cursor to the end, so an unchanged text is left alone.
    if (edit->text().toStdString() != text) edit->setText(QString::fromStdString(text));
  };
  setText(name_, f.name);
  setText(description_, f.description);
  setText(reportTo_, f.reportTo);
  enabled_->setChecked(f.enabled);
  scheduled_->setText(QString::fromStdString(f.dateTime));
  asynchronous_->setChecked(f.asynchronous);
  deviceClass_->setCurrentIndex(deviceClass_->findText(QString::fromStdString(f.deviceClass)));
  // A text the box does not offer gives index -1 and leaves the box blank, rather than showing a
  // wrong action; the device class above works alike.
  action_->setCurrentIndex(action_->findText(QString::fromStdString(f.action)));
  // The box starts empty, so the names go in at the first Refresh after loading and are not added
  // again while the count stays the same.
  if (device_->count() != static_cast<int>(model_->devices().size())) {
    device_->clear();
    for (const std::string& name : model_->devices()) device_->addItem(QString::fromStdString(name));
  }
  device_->setCurrentIndex(model_->deviceIndex());
  critical_->setChecked(f.critical);
  itemEnabled_->setChecked(f.itemEnabled);
  // Replacing the text would reset the cursor and the undo history, and this runs after every
  // keystroke in the arguments.
  if (FromEdit(args_->toPlainText()) != f.args) args_->setPlainText(ToEdit(f.args));
  QStringList objects;
  for (const std::string& object : model_->objects()) objects << QString::fromStdString(object);
  QStringList shown;
  for (int i = 0; i < objects_->count(); ++i) shown << objects_->itemText(i);
  // The texts themselves are compared, as two different object lists can have the same length.
  if (shown != objects) {
    objects_->clear();
    objects_->addItems(objects);
  }
  // Must follow the refill, because clearing the box and adding entries changes its current index.
  objects_->setCurrentIndex(model_->objectIndex());

  for (QWidget* field : eventFields_) field->setEnabled(states.event);
  asynchronous_->setEnabled(states.group);
  for (QWidget* field : itemFields_) field->setEnabled(states.item);
  // Narrows the loop before it, so it has to come second. With the item state on and syncObjects
  // off, the device and action stay editable while the objects, "Add" and the arguments are
  // disabled.
  for (QWidget* field : std::initializer_list<QWidget*>{objects_, addObject_, args_})
    field->setEnabled(states.item && states.syncObjects);
}

// Builds the menu for the selected node without running it; the caller owns it and gets null when
// the model reports level 0. Toggling goes through Do because the group changes, while showing the
// last run info needs no refresh.
std::unique_ptr<QMenu> CEventSchedulingDlg::ContextMenu() {
  const int level = model_->ContextMenuLevel();
  if (level == 0) return nullptr;
  auto menu = std::make_unique<QMenu>(this);
  if (level == 2) {
    QAction* toggle = menu->addAction("Toggle Sync");
    toggle->setData(kToggleSyncId);
    connect(toggle, &QAction::triggered, this, [this] { Do([this] { model_->ToggleSync(); }); });
  } else {
    QAction* show = menu->addAction("Show last run info");
    show->setData(level == 1 ? kShowEventRunId : kShowItemRunId);
    connect(show, &QAction::triggered, this, [this] { model_->ShowLastRunInfo(); });
  }
  return menu;
}

bool CEventSchedulingDlg::eventFilter(QObject* watched, QEvent* event) {
  if (watched == tree_->viewport() && event->type() == QEvent::ContextMenu) {
    auto* request = static_cast<QContextMenuEvent*>(event);
    // Only a right-click inside the tree opens the menu, for the selected node.
    if (request->reason() == QContextMenuEvent::Mouse && tree_->viewport()->rect().contains(request->pos())) {
      // The menu runs until it is closed, and its action is handled within that call, so the menu
      // may be destroyed at the end of this statement.
      if (std::unique_ptr<QMenu> menu = ContextMenu()) menu->exec(request->globalPos());
    }
    // Every context menu event of the viewport ends here, including one from the keyboard, which
    // opens nothing.
    return true;
  }
  return QDialog::eventFilter(watched, event);
}

// The Done button comes through here, and the model decides whether the dialog may close. The
// refresh comes first so that, when it stays open, the operator sees the state the attempt left
// behind.
void CEventSchedulingDlg::accept() {
  const bool close = model_->Done();
  Refresh();
  if (close) QDialog::accept();
}

}  // namespace nim::varnel
