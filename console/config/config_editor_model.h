#pragma once
// The configuration editor without widgets: the text rules (secured "@"
// lines kept apart from the free text, sections grouped), the cache of
// configurations that the service sees only on save, the secured-key
// commands and the import and export of one configuration.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "config_lines.h"
#include "ports.h"
#include "rights.h"

namespace nim::varnel {

// The most characters the details text holds.
constexpr size_t kMaxDetailsLength = 300000;


// The non-empty lines of an edited text. A line ends at a carriage return,
// a line feed or the pair of both, so no character is taken for a line end
// that is not one.
std::vector<std::string> SplitLines(const std::string& text);

// Each "@" line holding "=" gets its value after the first "=" scrambled:
// a secured value typed in clear is stored scrambled.
void ScrambleTypedKeys(std::vector<std::string>* lines);

// Sections in byte order of their header texts, each with its lines in their
// order; repeated sections merge, sections without lines drop, and lines
// before any header come first under an empty line.
std::vector<std::string> GroupBySection(const std::vector<std::string>& lines);

// The details lines and the secured list as one grouped text. A secured line
// listed before any header stays before the first header.
std::vector<std::string> MergeSecuredKeys(const std::vector<std::string>& details,
                                          const std::vector<std::string>& secured);

// What the editor shows of a configuration: the free text (each line ended
// by CR LF) and the secured list, each section header listed before its
// section's first secured line.
struct ShownConfiguration {
  std::string details;
  std::vector<std::string> secured;
};
ShownConfiguration SplitForDisplay(const std::vector<std::string>& lines);

// True when the value is what the scrambler writes: an even number of
// hexadecimal digits.
bool IsScrambledForm(const std::string& value);

// A file read for Import: headers and plain lines go to the text (CR LF
// between lines), secured lines to the list under their section, "[Default]"
// before the first header. A secured value not in scrambled form is taken
// as clear and scrambled.
ShownConfiguration BuildImportedText(const std::vector<std::string>& fileLines);

// The first occurrence of `needle` in `text` at or after `from`, letters
// compared without case unless `caseSensitive`; -1 when there is none.
long FindText(const std::string& text, const std::string& needle, long from, bool caseSensitive);

// The Secure Key Editor as the editor runs it.
struct SecureKeyRequest {
  std::string section;
  std::string key;
  bool modify = false;
  std::string value;  // after OK: the clear value
};
class SecureKeyEditor {
 public:
  virtual ~SecureKeyEditor() = default;
  // False when the operator cancelled.
  virtual bool Run(SecureKeyRequest& request) = 0;
};

// Asks the name of a new configuration given the names in use.
class NewConfigNamer {
 public:
  virtual ~NewConfigNamer() = default;
  virtual bool Ask(const std::vector<std::string>& namesInUse, std::string* name) = 0;
};

class CConfigEditorModel {
 public:
  struct Entry {
    std::string name;
    bool changed = false;
    bool deleted = false;
    bool read = false;  // lines came from the service or a commit
    // Added here and not stored yet: its save first asks the service again
    // whether the name is free, as another client may have stored it since.
    bool added = false;
    // Why the service's text could not be read; empty once it was. What
    // is typed over an unread configuration is not kept: it would replace
    // a text nobody saw.
    std::string readFailure;
    std::vector<std::string> lines;
  };

  CConfigEditorModel(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt, const std::string& settingsPath);

  // The listed class: 0 synchronisation engines, 1 DSMs.
  int deviceClass = 1;
  std::string details;
  std::vector<std::string> secured;
  std::string currentName;
  bool modified = false;
  std::vector<Entry> cache;
  // Why the list could not be loaded; empty after a good load. The list
  // then holds none of the stored configurations.
  std::string loadFailure;
  // The rights every command checks before it acts (Save, Done, Cancel and
  // a change of class before they send anything); null checks none.
  const CSecurityRights* rights = nullptr;

  // What the editor says over the list of what it could not load (the
  // list, or the shown configuration); empty when everything shown loaded.
  std::string LoadNote() const;
  // The names of the entries not marked deleted, sorted as the list shows them.
  std::vector<std::string> ListedNames() const;
  // Fills the cache from the service and shows the first name.
  void LoadConfigurationList();
  // Commits the shown text (asking), then shows `name`.
  void SelectConfiguration(const std::string& name);
  // Takes the shown text into the cache; with `ask`, only after Yes.
  void CommitDetails(bool ask);
  // Sends the marked entries; a mark stays until the service accepts.
  // False when something was refused.
  bool SaveAll();
  // True when committed entries wait for a save.
  bool HasPendingChanges() const;

  // A name is added only when the service says it stores no configuration
  // of that name (the list may not hold it: a load given up, another
  // console's Add since); a name it cannot check is refused. A name the
  // list holds deleted may come back: its deletion is sent first.
  void AddConfiguration(NewConfigNamer& namer);
  void DeleteConfiguration(const std::string& name);
  void Save();
  // Saves under the old class, then lists the new one; stays on the old
  // class when the service refused something, so nothing waiting is lost.
  void ChangeClass(int newClass);
  // Done: commit (asking) and save. False when the service refused
  // something: the editor stays open with the marks kept.
  bool Done();
  // Cancel: asks once whether to save when anything waits; saves on Yes.
  // False when that save was refused.
  bool Cancel();

  // The secured-list commands on the selected line (-1 for none); they
  // return the line to select afterwards, -1 for none.
  int AddKey(int selected, SecureKeyEditor& editor);
  int ModifyKey(int selected, SecureKeyEditor& editor);
  int DeleteKey(int selected);

  // Import into the shown configuration and export of the selected one.
  // False when nothing changed.
  bool Import(FileChooser& chooser);
  bool Export(FileChooser& chooser, bool expand);

 private:
  Entry* Find(const std::string& name);
  void ShowCurrent();
  // The box of ConfigurationLoadFailureTexts for a failed load.
  void ReportLoadFailure(const std::exception_ptr& failure);
  // Whether the service stores a configuration of the listed class under
  // `name`; empty (and `failure` set) when it could not be asked.
  std::optional<bool> StoredAtService(const std::string& name, std::string* failure);
  void RefillList();
  // Whether the service stores no configuration of the listed class under
  // the name, asked at the Add and again at the save of the entry added;
  // says why not (a name stored, or one it cannot check).
  bool NameFreeAtService(const std::string& name, bool atSave);
  // Whether the user may send edits to the service. Without the right the
  // edits waiting are dropped (after a box saying so when any wait), so
  // that no route stores them.
  bool MaySave();
  void DiscardEdits();

  Nim::ConfigMgr_var configMgr_;
  UserPrompt& prompt_;
  std::string settingsPath_;
};

}  // namespace nim::varnel
