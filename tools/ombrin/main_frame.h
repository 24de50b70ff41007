#pragma once
// The browser's main window: menus, the toolbar with the search bar in the
// same row, the status bar, and a splitter with the tree on the left and the
// entry list on the right. Commands are actions that the document's
// connected state enables.

#include <QAction>
#include <QMainWindow>
#include <QSplitter>

#include <memory>

#include "entry_dialogs.h"
#include "entry_views.h"
#include "ldap_doc.h"
#include "search_dialogs.h"

namespace nim::ombrin {

class CMainFrame : public QMainWindow, public DocumentViews {
  Q_OBJECT

 public:
  static constexpr char kAppTitle[] = "Vellmar Nimbrel Browser";
  static constexpr char kHelpText[] =
      "Ombrin browses an LDAP directory.\n\n"
      "Session > Connect logs on to a server. The tree on the left shows the containers below the base; "
      "the list on the right shows the entries of the selected container. F5 reads the tree again, F6 and "
      "Shift+F6 move between the two views. The search bar searches below the selected container.";

  CMainFrame(CLDAPDoc& doc, Prompter& prompter, QWidget* parent = nullptr);
  ~CMainFrame() override;

  // The dialogs the commands show; tests put scripted ones in their place.
  void SetSessionDialog(SessionDialogRunner* dialog) { session_dialog_ = dialog; }
  void SetLocationDialog(LocationDialogRunner* dialog) { location_dialog_ = dialog; }
  void SetClassChooser(ClassChooser* chooser) { class_chooser_ = chooser; }
  void SetNewEntryDialog(NewEntryDialogRunner* dialog) { new_entry_dialog_ = dialog; }

  // DocumentViews
  void TitleChanged(const std::string& title) override;
  void ConnectionChanged() override { UpdateCommands(); }
  void BusyChanged(bool busy) override;
  void Connected() override;

  void UpdateCommands();
  // The action of a command id, or of a view command by its object name.
  QAction* Action(int command) const;
  QAction* ActionNamed(const QString& name) const;

  CLDAPTreeView* tree() const { return tree_; }
  CLDAPListView* list() const { return list_; }
  CSearchBar* search_bar() const { return search_bar_; }
  CEntryDlg* entry_dialog() const { return entry_dialog_; }
  QToolBar* tool_bar() const { return tool_bar_; }
  QSplitter* splitter() const { return splitter_; }
  // The view that last had the focus.
  QWidget* active_view() const { return active_view_; }
  void NextView(bool backwards);
  void ShowAbout();

 private:
  QAction* AddCommand(QMenu* menu, int command, const QString& text, const char* prompt);
  void PrintTree();

  CLDAPDoc& doc_;
  Prompter& prompter_;
  std::unique_ptr<SessionDialogRunner> own_session_dialog_;
  std::unique_ptr<LocationDialogRunner> own_location_dialog_;
  std::unique_ptr<SearchResultChooser> own_chooser_;
  std::unique_ptr<ClassChooser> own_class_chooser_;
  std::unique_ptr<NewEntryDialogRunner> own_new_entry_dialog_;
  SessionDialogRunner* session_dialog_;
  ClassChooser* class_chooser_;
  NewEntryDialogRunner* new_entry_dialog_;
  CEntryDlg* entry_dialog_;
  LocationDialogRunner* location_dialog_;
  CLDAPTreeView* tree_;
  CLDAPListView* list_;
  CSearchBar* search_bar_;
  QToolBar* tool_bar_;
  QSplitter* splitter_;
  QWidget* active_view_;
  std::map<int, QAction*> commands_;
  int busy_depth_ = 0;
};

}  // namespace nim::ombrin
