#pragma once
// The DSM wizard without widgets: the entry list with the DSMs read from
// the service, the rows the list shows, the selection, the chosen kind and
// the button states, and the commands Add, Edit, Copy, Remove and Exit.
// The dialog shows what it computes; its pages run through WizardPages.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dsm_wizard_entry.h"
#include "rights.h"

namespace nim::varnel {

// What the wizard needs of the main view.
class DSMWizardView {
 public:
  virtual ~DSMWizardView() = default;
  // The view's Stop of one DSM, with its own boxes; true when stopped.
  virtual bool StopDSM(Nim::DSInfo& info) = 0;
  // Reloads the view's DSMs from the service.
  virtual void RefreshDSMs() = 0;
  virtual void WaitCursor(bool on) = 0;
};

// The view's side given as functions; a missing one does nothing (and a
// missing Stop answers false, so nothing active is removed).
class FunctionWizardView : public DSMWizardView {
 public:
  bool StopDSM(Nim::DSInfo& info) override { return stop ? stop(info) : false; }
  void RefreshDSMs() override {
    if (refresh) refresh();
  }
  void WaitCursor(bool on) override {
    if (waitCursor) waitCursor(on);
  }
  std::function<bool(Nim::DSInfo&)> stop;
  std::function<void()> refresh;
  std::function<void(bool)> waitCursor;
};

// The progress window of Finish, "Creating ZQM DSMs please wait...".
class CreatingDSMsProgress {
 public:
  virtual ~CreatingDSMsProgress() = default;
  // Shows the window for `count` DSMs: the bar from 0 to 13 x count.
  virtual void Open(int count) = 0;
  // The DSM being created, or with `finished` the closing text, shown for
  // a while.
  virtual void SetProgressText(const std::string& name, bool finished) = 0;
  // The bar moves by one DSM.
  virtual void StepProgress() = 0;
  // Hands the window its pending input; true once the operator cancelled.
  virtual bool Cancelled() = 0;
  virtual void Close() = 0;
};

// Runs a page modally on the wizard's list: true when it ended with Done.
class WizardPages {
 public:
  virtual ~WizardPages() = default;
  virtual bool RunPage(DSMKind kind, PageMode mode, const std::string& pageName) = 0;
};

struct DSMWizardPorts {
  Nim::ConfigMgr_ptr configMgr = Nim::ConfigMgr::_nil();  // not owned
  Nim::DeviceMgr_ptr deviceMgr = Nim::DeviceMgr::_nil();  // not owned
  UserPrompt* prompt = nullptr;
  DSMWizardView* view = nullptr;
  const CSecurityRights* rights = nullptr;  // the process's table by default
  // Answers Browse of the messaging page; the file dialog by default.
  FileChooser* chooser = nullptr;
  // Holds Finish's closing text on screen; a real sleep by default.
  Clock* clock = nullptr;
};

// One row of the list, its columns in order.
struct WizardRow {
  std::string name;
  std::string type;
  std::string host;
  std::string port;
  std::string release;
  std::string comment;
  std::string status;
};

// The configuration text of an entry by its kind; empty for no known kind.
std::string GenerateConfiguration(const DSMWizardEntry& entry);

class CDSMWizardModel {
 public:
  explicit CDSMWizardModel(DSMWizardPorts ports);

  // The opening: the stored DSMs, the list, the defined DSMs with the
  // active ones' states, and the right DSM.WIZARD.
  void OnInitDialog();
  // The entries shown (not of KIND_NONE), sorted by column 0.
  void FillList();

  // A row chosen by click or keyboard (-1: none).
  void OnListClick(int row);
  // The radio buttons: one of the three kinds, or the LDAP DSM.
  void OnKindRadio(DSMKind kind);
  void OnLdapRadio();
  DSMKind GetChosenKind() const;

  // The commands; `pages` runs the page a command opens.
  void OpenPage(PageMode mode, WizardPages& pages);
  void OnRemove();
  // Removes a saved DSM from the service; false keeps its entry.
  bool RemoveStoredDSM(const std::string& name);
  // True when the wizard may close.
  bool OnExit();

  // Creates a DSM for every entry not saved, in list order.
  void OnFinish(CreatingDSMsProgress& progress);
  // Stores the configuration, defines the DSM, has it registered and stops
  // a running one; true when the DSM was defined.
  bool CreateDSM(const DSMWizardEntry& entry, const std::vector<std::string>& lines);

  // The view's registration and unregistration of a DSM: the service is
  // asked, a refusal or failure is shown; nothing is answered.
  void RegisterDSM(const Nim::DSInfo& info);
  void UnRegisterDSM(const Nim::DSInfo& info);

  void CopyActiveState(const Nim::DSInfo& active);
  bool IsDSMActive(const std::string& name) const;

  DSMWizardEntries entries;
  std::vector<Nim::DSInfo> defined;
  // What the opening could not load, each with why; the list then is not
  // what the service stores.
  std::vector<std::string> loadFailures;
  // The note the wizard shows over its list; empty when everything loaded.
  std::string LoadNote() const;
  std::vector<WizardRow> rows;
  // The row selected (-1: none) and the row the chosen kind and the
  // commands look at, which a lost selection keeps.
  int selected = -1;
  int mark = -1;
  // The radio button checked: a kind of the three, or KIND_LDAP.
  DSMKind radio = KIND_PBX;
  bool addEnabled = true;
  bool copyEnabled = true;
  bool removeEnabled = true;
  bool finishEnabled = true;
  // Whether the operator holds DSM.WIZARD.
  bool wizardAllowed = true;

  const DSMWizardPorts& ports() const { return ports_; }

 private:
  bool IsDorezRow(int row) const;
  void Select(int row);
  void SetCommandButtons(bool enabled);
  void SelectKindFromType(const std::string& type);
  void AskRegistration(const Nim::DSInfo& info, bool registering);
  // The first entry named exactly `name`; end() when none.
  DSMWizardEntries::iterator FindEntry(const std::string& name);
  PromptAnswer Box(const std::string& text, const char* title, PromptButtons buttons = PromptButtons::kOk,
                   PromptIcon icon = PromptIcon::kWarning);
  // Before an edited DSM's configuration is rewritten: keys its stored
  // configuration holds and the wizard's text does not (added through the
  // editor) are named, and kept in their sections unless the operator
  // drops them. kSkip when the operator cancelled, kFailed when the stored
  // configuration could not be read: nothing is written then.
  enum class KeptKeys { kWrite, kSkip, kFailed };
  KeptKeys KeepOperatorKeys(const std::string& name, std::vector<std::string>* lines);

  DSMWizardPorts ports_;
};

}  // namespace nim::varnel
