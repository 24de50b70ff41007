#pragma once
// CActionRunner: carries out one action item (activate, attach, sync, run,
// shut down or detach a DSM or sync engine). The base holds the dispatch by
// action code, the action names and the failure policy; a derived runner
// supplies the six actions. The scheduler's EventRunner and the console's
// macro runner derive from it.

#include <optional>
#include <string>
#include <vector>

namespace nim::admin {

enum ActionCode : long {
  kActivate = 0,
  kAttach = 1,
  kSync = 2,
  kRun = 3,
  kShutdown = 4,
  kDetach = 5,
  kInit = 6,
  kPause = 7,
  kResume = 8,
};

struct ActionItem {
  long idNumber = 0;
  long actionCode = 0;
  std::string deviceClass;  // "DSM" for a DSM; any other text a sync engine
  std::string deviceName;   // the DSM name or the sync engine's router name
  bool critical = false;
  bool sync = false;
  std::vector<std::string> args;
  std::string result = " ";
};

// A named list of action items: a console macro.
struct ActionProfile {
  std::string name;
  std::string description;
  std::string text;  // kept for other runners; the console leaves it empty
  std::vector<ActionItem> items;

  // A copy of the first item, in list order, numbered `idNumber`; none when
  // no item carries the number.
  std::optional<ActionItem> FindItem(long idNumber) const;
};

class CActionRunner {
 public:
  virtual ~CActionRunner() = default;

  virtual bool RunProfile() = 0;
  virtual bool RunItem(const std::string& itemText) = 0;
  // A critical item fails ("Critical Failure", false); any other passes
  // ("Non-critical Failure", true).
  virtual bool OnItemFailure(ActionItem& item);
  // Codes 0 to 5 call their action; any other code answers true and leaves
  // the result alone.
  virtual bool Dispatch(ActionItem& item);
  virtual bool Activate(ActionItem& item) = 0;
  virtual bool Attach(ActionItem& item) = 0;
  virtual bool Sync(ActionItem& item) = 0;
  virtual bool Run(ActionItem& item) = 0;
  virtual bool Shutdown(ActionItem& item) = 0;
  virtual bool Detach(ActionItem& item) = 0;

  // "Activate" ... "Resume"; "???" for any other code.
  static std::string GetActionName(long actionCode);

 protected:
  // For derived runners that keep a list of items of their own.
  std::string profile_name_;
  std::string profile_path_;
  std::string profile_text_;
  std::vector<ActionItem> items_;
};

}  // namespace nim::admin
