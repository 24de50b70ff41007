#pragma once
// The browser's one document: the directory connection, the session
// settings, what the settings file holds and the type schema. Views, entry
// dialogs and the search all work through it.

#include <memory>
#include <string>
#include <vector>

#include "controls.h"
#include "entry_form.h"
#include "ldap_connection.h"
#include "prompter.h"
#include "session_form.h"
#include "settings.h"
#include "type_schema.h"

namespace nim::ombrin {

// Command ids of the menus, the toolbar and the search bar.
enum Command : int {
  kCommandGo = 1010,
  kCommandSettings = 32783,
  kCommandConnect = 32786,
  kCommandRefresh = 32806,
  kCommandDetail = 32808,
  kCommandDelete = 32810,
  kCommandNew = 32816,
  kCommandSearch = 32824,
};

// What the windows do when the document changes; every hook may be left alone.
class DocumentViews {
 public:
  virtual ~DocumentViews() = default;
  virtual void TitleChanged(const std::string& title) {}
  // The document gained or lost its connection: command states change.
  virtual void ConnectionChanged() {}
  // A wait cursor while a connect runs.
  virtual void BusyChanged(bool busy) {}
  // A bind succeeded: the views show the directory below the base.
  virtual void Connected() {}
};

// The results dialog: offers the DNs (sorted, the first selected) with the
// count shown; true with the DN chosen for "Go To".
class SearchResultChooser {
 public:
  virtual ~SearchResultChooser() = default;
  virtual bool Choose(const std::vector<std::string>& dns, int count, std::string* chosen) = 0;
};

struct LocationQuery {
  std::string building;
  std::string room;
  std::string jack;
};

// The location-search dialog; false for "Cancel".
class LocationDialogRunner {
 public:
  virtual ~LocationDialogRunner() = default;
  virtual bool Run(LocationQuery* query) = 0;
};

// The class chooser of the New command: offers the type names in the order
// given; true with the chosen name (empty when no row was chosen) for "OK".
class ClassChooser {
 public:
  virtual ~ClassChooser() = default;
  virtual bool Choose(const std::vector<std::string>& types, std::string* chosen) = 0;
};

// The new-entry dialog for a type below a parent; it saves through the
// document itself.
class NewEntryDialogRunner {
 public:
  virtual ~NewEntryDialogRunner() = default;
  virtual void Run(const CLDAPObjDef& definition, const std::string& parent) = 0;
};

class CLDAPDoc {
 public:
  static constexpr char kNotConnected[] = "Not connected";
  static constexpr char kNoSchemaSetting[] = " Cannot find setting 'SchemaDefFile'!";
  static constexpr char kCannotOpen[] = "Cannot open connection";
  static constexpr char kSslOpenFailed[] = "ldapssl_init error. Cannot Connect to SSL server.";
  static constexpr char kNoEntries[] = "No entries found";
  static constexpr char kEntryNotFound[] = "Entry not found!";
  static constexpr char kListColumn[] = "Name (DN)";
  static constexpr char kDetailNone[] = "Detail (None)";
  static constexpr char kNoEntryFound[] = "Error: No entry found!";
  static constexpr char kSearchErrorCaption[] = "Error Searching LDAP";
  static constexpr char kRenameErrorCaption[] = "Error renaming the entry";
  static constexpr char kDone[] = "Done!";
  static constexpr char kNothingToSave[] = "Nothing to save: the directory holds what the dialog shows.";
  static constexpr char kBadDn[] = "\nIncorrect format of the DN";
  static constexpr char kRepeatNeedsNumber[] = "The RDN value must be a number to repeat.";
  static constexpr char kDeleteBase[] = "Attempt to delete the base encountered!\nDeletion aborted.";
  static constexpr char kDeleteAdmin[] = "Attempt to delete the AdminUser encountered!\nDeletion aborted.";
  static constexpr char kDeleteSuccessful[] = "Delete Successful.";
  static constexpr char kDeleteSeriesFailed[] = "Error(s) encountered during the delete operation!";

  CLDAPDoc(Prompter& prompter, LdapConnector& connector, std::string settings_path);
  ~CLDAPDoc();
  CLDAPDoc(const CLDAPDoc&) = delete;
  CLDAPDoc& operator=(const CLDAPDoc&) = delete;

  void SetViews(DocumentViews* views) { views_ = views; }
  // The views register their controls when they are made.
  void SetControls(TreeControl* tree, ListControl* list) {
    tree_ = tree;
    list_ = list;
  }
  void SetResultChooser(SearchResultChooser* chooser) { chooser_ = chooser; }

  // Reads the settings and the schema; tells the operator once when no
  // schema file is set.
  void Start();

  // The Connect command: the session dialog, then Connect with what it
  // gave. False when cancelled or when the connection failed.
  bool OnConnect(SessionDialogRunner& dialog);
  // Steps after the session dialog's OK: keep the fields, save them when
  // asked, open, bind and show the directory. False on any failure, which
  // has been shown.
  bool Connect(const SessionForm& form);

  // The directory tree and the entry list.
  void RebuildTree(const std::string& dn);
  int FillChildren(const std::string& dn, TreeItem parent);
  // Reads one level below each child on the item's first expansion only.
  void ExpandItem(TreeItem item);
  std::string ItemDN(TreeItem item) const;
  // Lists the entries below the DN, or below the selected item when it is empty.
  void ListEntries(const std::string& dn);
  void GoToEntry(const std::string& dn);
  int ClassImage(const std::vector<std::string>& object_classes) const;
  // Refresh: the tree again from the base.
  void OnRefresh();

  // The search bar's Go, the search behind it and the location search.
  void OnGo(const std::string& attribute, int search_operator, const std::string& value);
  void SearchEntries(const std::string& filter, int search_operator, const std::string& lower,
                     const std::string& upper, const std::string& value);
  void OnLocationSearch(LocationDialogRunner& dialog);

  // The entry dialogs. ShowEntry fills the form with an entry's attributes.
  void ShowEntry(const std::string& dn, EntryForm* form);
  // Writes the form's rows: a rename when the naming value changed, then one
  // replace per edited attribute (or an add with the object classes). A
  // "Repeat" series writes every text attribute of the rows to each entry;
  // binary values go to none but the form's own entry, and only when edited.
  // After a modify the form holds the entry as the directory now has it, so
  // the next Save compares with that. False on a failure, which has been
  // shown; a Save with nothing to write says so and answers true.
  bool SaveEntry(EntryForm* form, bool add, const std::vector<std::string>& object_classes);
  // Deletes the entry with everything below it, never the base or the bind DN.
  bool DeleteEntry(const std::string& dn, bool report);
  // The detail dialog's Delete after its question: the entry, or the series.
  void DeleteFromDetail(const EntryForm& form);
  // The question the detail dialog's Delete asks; true for OK.
  bool ConfirmDetailDelete(const EntryForm& form);
  // The Delete command on the entry selected in the list.
  void OnDelete();
  // The type names as the New command offers them.
  std::vector<std::string> NewEntryTypes() const;
  // The New command: the chooser, then the new-entry dialog below the
  // selected container.
  void OnNew(ClassChooser& chooser, NewEntryDialogRunner& dialog);
  // The new-entry dialog's rows for a type, and its "Save"; false keeps the
  // dialog open.
  EntryForm NewEntryForm(const CLDAPObjDef& definition, const std::string& parent) const;
  bool SaveNewEntry(EntryForm* form, const CLDAPObjDef& definition, const std::string& parent);

  bool IsConnected() const { return connection_ != nullptr; }
  bool IsCommandEnabled(int command) const;
  // The text of the connection's last error.
  std::string ErrorText() const;
  // Whether an attribute is never shown in the detail dialog (any case).
  bool IsIgnored(const std::string& attribute) const;

  LdapConnection* connection() { return connection_.get(); }
  const std::string& title() const { return title_; }
  const SessionSettings& session() const { return settings_.session; }
  const BrowserSettings& settings() const { return settings_; }
  const CTypeSchema& schema() const { return schema_; }
  const std::vector<std::string>& naming_attributes() const { return naming_attributes_; }
  const std::string& settings_path() const { return settings_path_; }
  Prompter& prompter() { return prompter_; }

 private:
  void SetTitle(std::string title);
  void ReplaceConnection(std::unique_ptr<LdapConnection> connection);
  // DeleteEntry, with the reason of a failure on one line (naming the entry
  // below `dn` that stopped it).
  bool DeleteEntry(const std::string& dn, bool report, std::string* reason);
  bool DeleteTree(const std::string& top, const std::string& dn, bool report, std::string* reason);
  // ShowEntry's reading, without messages; false when the entry could not
  // be read (the form is then left as it was), with the search's result.
  bool ReadEntry(const std::string& dn, EntryForm* form, int* rc);
  // After a modify: the form reads the entry again, so that its rows'
  // originals are what the directory now holds.
  void RefreshAfterSave(EntryForm* form);

  Prompter& prompter_;
  LdapConnector& connector_;
  const std::string settings_path_;
  DocumentViews* views_ = nullptr;
  BrowserSettings settings_;
  CTypeSchema schema_;
  std::vector<std::string> naming_attributes_;
  std::unique_ptr<LdapConnection> connection_;
  TreeControl* tree_ = nullptr;
  ListControl* list_ = nullptr;
  SearchResultChooser* chooser_ = nullptr;
  // Items whose first expansion has been made.
  std::vector<TreeItem> expanded_once_;
  std::string title_ = kNotConnected;
};

}  // namespace nim::ombrin
