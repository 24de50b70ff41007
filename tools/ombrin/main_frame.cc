/*
 * Builds the main window and joins it to the document. The constructor creates the dialogs, the
 * tree and list, the menus and the toolbars, and then hands itself and both views to the document,
 * so callbacks find a complete window. Menu and toolbar share their actions, which commands_ lists
 * by number; most triggers call the document, and UpdateCommands asks it which commands are
 * enabled. active_view_ remembers which of the two views last had the focus and decides whether
 * Detail and printing apply. The destructor undoes the links before the widgets go.
 */
#include "main_frame.h"

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenuBar>
#include <QPainter>
#include <QPrintDialog>
#include <QPrinter>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QVBoxLayout>

#include "open_session_dlg.h"

namespace nim::ombrin {
namespace {

// AddCommand uses these numbers as keys and in object names: the Exit action is "command_32787".
constexpr int kCommandExit = 32787;
constexpr int kCommandAbout = 57664;

}  // namespace

CMainFrame::CMainFrame(CLDAPDoc& doc, Prompter& prompter, QWidget* parent)
    : QMainWindow(parent), doc_(doc), prompter_(prompter) {
  own_session_dialog_ = std::make_unique<QtSessionDialogRunner>(prompter_, this);
  own_location_dialog_ = std::make_unique<QtLocationDialogRunner>(this);
  own_chooser_ = std::make_unique<QtResultChooser>(this);
  own_class_chooser_ = std::make_unique<QtClassChooser>(this);
  own_new_entry_dialog_ = std::make_unique<QtNewEntryRunner>(doc_, this);
  // The own_ members hold the objects; the command handlers go through these plain pointers when
  // they are triggered.
  session_dialog_ = own_session_dialog_.get();
  class_chooser_ = own_class_chooser_.get();
  new_entry_dialog_ = own_new_entry_dialog_.get();
  location_dialog_ = own_location_dialog_.get();

  tree_ = new CLDAPTreeView(doc_, this);
  list_ = new CLDAPListView(this);
  // The detail dialog lives as long as the list, hidden until Detail, and
  // follows the list's selection whether it is shown or not.
  entry_dialog_ = new CEntryDlg(doc_, this);
  // Both hooks capture this, and the destructor clears them again.
  list_->on_entry_selected = [this](const std::string& dn) { entry_dialog_->Fill(dn); };
  list_->on_detail = [this](const std::string& dn) { entry_dialog_->ShowEntry(dn); };
  splitter_ = new QSplitter(Qt::Horizontal, this);
  splitter_->addWidget(tree_);
  splitter_->addWidget(list_);
  splitter_->setStretchFactor(0, 0);
  // When the window grows, the added width goes to the list and the tree keeps its own.
  splitter_->setStretchFactor(1, 1);
  splitter_->setSizes({200, 600});
  setCentralWidget(splitter_);
  active_view_ = list_;
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    // The focus may sit in a child of a view, so the parents are searched too. Focus moving to the
    // search bar, or out of the program (now is null), finds neither view and leaves active_view_
    // as it was, which lets a later command still know its view.
    for (QWidget* w = now; w; w = w->parentWidget()) {
      if (w == tree_ || w == list_) {
        active_view_ = w;
        return;
      }
    }
  });

  QMenu* session = menuBar()->addMenu(tr("&Session"));
  QAction* connect_action = AddCommand(session, kCommandConnect, tr("&Connect"), "Connect to an LDAP Server\nConnect");
  AddCommand(session, kCommandSettings, tr("Se&ttings"), nullptr);
  session->addSeparator();
  QAction* exit = AddCommand(session, kCommandExit, tr("&Exit"), nullptr);

  QMenu* entry = menuBar()->addMenu(tr("&Entry"));
  QAction* detail = AddCommand(entry, kCommandDetail, tr("Detail"), "View Detail of an Entry\n View");
  QAction* add = AddCommand(entry, kCommandNew, tr("New"), "Add an LDAP Entry\nAdd");
  QAction* remove = AddCommand(entry, kCommandDelete, tr("Delete"), "Delete an LDAP Entry\nDelete");
  QAction* search = AddCommand(entry, kCommandSearch, tr("&Search"), nullptr);

  QMenu* view = menuBar()->addMenu(tr("&View"));
  tool_bar_ = new QToolBar(tr("Toolbar"), this);
  tool_bar_->setObjectName("toolbar");
  tool_bar_->setIconSize(QSize(22, 22));
  search_bar_ = new CSearchBar(doc_, this);
  // The toolbar's own action follows its visibility; the status bar offers none, so one is made
  // checkable and wired by hand.
  QAction* show_toolbar = tool_bar_->toggleViewAction();
  show_toolbar->setText(tr("&Toolbar"));
  show_toolbar->setObjectName("view_toolbar");
  view->addAction(show_toolbar);
  QAction* show_status = view->addAction(tr("&Status Bar"));
  show_status->setObjectName("view_statusbar");
  show_status->setCheckable(true);
  show_status->setChecked(true);
  connect(show_status, &QAction::toggled, this, [this](bool on) { statusBar()->setVisible(on); });
  view->addSeparator();
  QAction* refresh = AddCommand(view, kCommandRefresh, tr("&Refresh"), "Reconnect to LDAP to Refresh LDAP Data\n Refresh");
  refresh->setShortcut(Qt::Key_F5);

  QMenu* help = menuBar()->addMenu(tr("&Help"));
  QAction* topics = help->addAction(tr("&Help Topics"));
  topics->setObjectName("help_topics");
  topics->setShortcut(Qt::Key_F1);
  help->addSeparator();
  AddCommand(help, kCommandAbout, tr("&About Ombrin..."), nullptr);

  // Keys without a menu item.
  auto* context_help = new QAction(this);
  context_help->setObjectName("context_help");
  context_help->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F1));
  auto* next_view = new QAction(this);
  next_view->setObjectName("next_view");
  next_view->setShortcut(Qt::Key_F6);
  auto* previous_view = new QAction(this);
  previous_view->setObjectName("previous_view");
  previous_view->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F6));
  auto* print = new QAction(this);
  print->setObjectName("print");
  print->setShortcut(QKeySequence::Print);
  // A shortcut works only once its action belongs to a widget, and these are in no menu or
  // toolbar.
  addActions({context_help, next_view, previous_view, print});

  // The flat toolbar: Connect | New, Delete, Detail | Refresh.
  QStyle* s = style();
  connect_action->setIcon(s->standardIcon(QStyle::SP_DriveNetIcon));
  add->setIcon(s->standardIcon(QStyle::SP_FileIcon));
  remove->setIcon(s->standardIcon(QStyle::SP_TrashIcon));
  detail->setIcon(s->standardIcon(QStyle::SP_FileDialogDetailedView));
  refresh->setIcon(s->standardIcon(QStyle::SP_BrowserReload));
  // The same QAction objects as in the menus, so enabling or disabling a command shows in both
  // places.
  tool_bar_->addAction(connect_action);
  tool_bar_->addSeparator();
  tool_bar_->addAction(add);
  tool_bar_->addAction(remove);
  tool_bar_->addAction(detail);
  tool_bar_->addSeparator();
  tool_bar_->addAction(refresh);
  // The search bar docks in the toolbar's row, just after it.
  addToolBar(Qt::TopToolBarArea, tool_bar_);
  addToolBar(Qt::TopToolBarArea, search_bar_);
  statusBar()->showMessage(tr("Ready"));

  connect(connect_action, &QAction::triggered, this, [this] { doc_.OnConnect(*session_dialog_); });
  connect(exit, &QAction::triggered, this, &QWidget::close);
  connect(detail, &QAction::triggered, this, [this] {
    // The list view handles Detail; with the tree active it does nothing.
    if (active_view_ == list_) list_->ShowDetail();
  });
  connect(add, &QAction::triggered, this, [this] { doc_.OnNew(*class_chooser_, *new_entry_dialog_); });
  connect(remove, &QAction::triggered, this, [this] { doc_.OnDelete(); });
  connect(search, &QAction::triggered, this, [this] { doc_.OnLocationSearch(*location_dialog_); });
  connect(refresh, &QAction::triggered, this, [this] { doc_.OnRefresh(); });
  connect(Action(kCommandAbout), &QAction::triggered, this, &CMainFrame::ShowAbout);
  connect(topics, &QAction::triggered, this, [this] { prompter_.Information(kHelpText); });
  connect(context_help, &QAction::triggered, this, [this] { prompter_.Information(kHelpText); });
  connect(next_view, &QAction::triggered, this, [this] { NextView(false); });
  connect(previous_view, &QAction::triggered, this, [this] { NextView(true); });
  connect(print, &QAction::triggered, this, [this] {
    if (active_view_ == tree_) PrintTree();
  });

  // Comes after the widgets and actions, because UpdateCommands needs commands_ and search_bar_
  // filled in. The title and the command states are fetched here once to give the window its first
  // state.
  doc_.SetViews(this);
  doc_.SetControls(tree_, list_);
  doc_.SetResultChooser(own_chooser_.get());
  TitleChanged(doc_.title());
  UpdateCommands();
  resize(960, 600);
  list_->setFocus();
}

// The views and the detail dialog are child widgets, which Qt deletes only after this body has run
// and the members are gone. Clearing the hooks keeps a late selection change from using a
// half-destroyed frame. The document is left without pointers to the window, so it must still
// exist here.
CMainFrame::~CMainFrame() {
  list_->on_entry_selected = nullptr;
  list_->on_detail = nullptr;
  doc_.SetViews(nullptr);
  doc_.SetControls(nullptr, nullptr);
  doc_.SetResultChooser(nullptr);
}

QAction* CMainFrame::AddCommand(QMenu* menu, int command, const QString& text, const char* prompt) {
  QAction* action = menu->addAction(text);
  action->setObjectName(QString("command_%1").arg(command));
  if (prompt) {
    // The text before the line break is the status-bar prompt, the rest the toolbar tip.
    const QStringList parts = QString(prompt).split('\n');
    // "Add an LDAP Entry\nAdd" gives the prompt "Add an LDAP Entry" and the tip "Add". value(1) is
    // empty when there is no line break, and trimmed() drops the blank in "\n View".
    action->setStatusTip(parts.value(0));
    action->setToolTip(parts.value(1).trimmed());
  }
  commands_[command] = action;
  return action;
}

QAction* CMainFrame::Action(int command) const {
  const auto it = commands_.find(command);
  return it == commands_.end() ? nullptr : it->second;
}

QAction* CMainFrame::ActionNamed(const QString& name) const { return findChild<QAction*>(name); }

void CMainFrame::UpdateCommands() {
  for (const auto& [command, action] : commands_) action->setEnabled(doc_.IsCommandEnabled(command));
  search_bar_->UpdateCommands();
}

void CMainFrame::TitleChanged(const std::string& title) {
  setWindowTitle(QString::fromStdString(title) + " - " + kAppTitle);
}

// Busy calls nest: true, true, false, false sets the wait cursor at the first and restores it at
// the last. An extra false at depth 0 is ignored, so an override cursor set elsewhere is not
// popped.
void CMainFrame::BusyChanged(bool busy) {
  if (busy) {
    if (busy_depth_++ == 0) QGuiApplication::setOverrideCursor(Qt::WaitCursor);
  } else if (busy_depth_ > 0 && --busy_depth_ == 0) {
    QGuiApplication::restoreOverrideCursor();
  }
}

void CMainFrame::Connected() {
  search_bar_->FillAttributes(doc_.naming_attributes());
  UpdateCommands();
}

void CMainFrame::NextView(bool backwards) {
  // Two views: forwards and backwards both reach the other one.
  (void)backwards;
  QWidget* next = active_view_ == tree_ ? static_cast<QWidget*>(list_) : tree_;
  next->setFocus(Qt::OtherFocusReason);
  // Set directly, since focusChanged need not come at once when the window is inactive.
  active_view_ = next;
}

void CMainFrame::ShowAbout() {
  QDialog about(this);
  about.setWindowTitle(tr("About Ombrin"));
  auto* icon = new QLabel(&about);
  icon->setPixmap(EntryIcons()[kImageFolder].pixmap(32, 32));
  auto* text = new QVBoxLayout;
  text->addWidget(new QLabel(tr("Nimbrel Browser"), &about));
  text->addWidget(new QLabel(tr("v3.1 Update 1"), &about));
  text->addWidget(new QLabel(tr("Part of the Nimbrel directory synchronisation system."), &about));
  text->addWidget(new QLabel(tr("Built with Qt and OpenLDAP."), &about));
  auto* row = new QHBoxLayout;
  row->addWidget(icon, 0, Qt::AlignTop);
  row->addLayout(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok, &about);
  connect(buttons, &QDialogButtonBox::accepted, &about, &QDialog::accept);
  auto* layout = new QVBoxLayout(&about);
  layout->addLayout(row);
  layout->addWidget(buttons);
  about.exec();
}

void CMainFrame::PrintTree() {
  QPrinter printer;
  QPrintDialog dialog(&printer, this);
  // Cancelling leaves before the painter begins, so no print job is started.
  if (dialog.exec() != QDialog::Accepted) return;
  QPainter painter(&printer);
  const QRect page = painter.viewport();
  // The smaller ratio keeps the proportions and fits both sides: a 4800 by 6800 page and a 200 by
  // 500 tree give 24 and 13.6, so 13.6 is used and the print is 2720 by 6800.
  const double scale = std::min(1.0 * page.width() / tree_->width(), 1.0 * page.height() / tree_->height());
  painter.scale(scale, scale);
  // Draws the widget as it stands at its present size, without rows scrolled out of view.
  tree_->render(&painter);
}

}  // namespace nim::ombrin
