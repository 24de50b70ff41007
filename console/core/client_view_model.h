#pragma once
// The main view's picture of the administration service, without widgets:
// the defined sync engines with the one taken as running, the DSM cache with
// each entry's current state, the rows both lists show, and the status-poll
// rules. The view owns one and shows what it computes.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "ports.h"
#include "settings.h"
#include "configtext/seq_str_lines.h"

namespace nim::varnel {

// Set at start; while cleared (a macro runs) the view's quiet boxes are not
// shown. The macro runner knows it as its view-message switch too.
extern std::atomic<bool> g_bShowViewMessages;

// The view's quiet box: shown while g_bShowViewMessages is set, answering
// the framework's button id (OK 1, Cancel 2, Yes 6, No 7); 0 and no box
// while it is clear.
int ShowViewMessage(UserPrompt& prompt, const std::string& text, const std::string& caption,
                    PromptButtons buttons, PromptIcon icon);

// The state a DSM is shown in once the operator stopped waiting for a
// command on it: what the service did is not known until the next poll.
// Outside the enumeration, and not a value the lists otherwise show.
constexpr int32_t kStateUnknown = INT32_MIN;

// The texts are a contract: the macro runner reads "Detached", "Ready",
// "Running", "Offline" and "Active" back from the lists. kStateUnknown reads
// "Unknown", any other value outside the enumeration "???".
std::string DSMStateText(int32_t state);
// 0 offline, 1 in transition, 2 error, 3 active or running.
int DSMStateImage(int32_t state);

constexpr const char* kSEActive = "Active";
constexpr const char* kSEOffline = "Offline";
// An engine row kept from before a load that did not come.
constexpr const char* kSEUnknown = "Unknown";

// What each page says over its list while the list is not current: an
// empty text when it is. `anyRows` says whether rows loaded before are
// still shown.
std::string SELoadNote(bool current, bool anyRows);
std::string DSMLoadNote(bool current, bool anyRows);

struct SERow {
  std::string name;
  std::string host;
  std::string configuration;
  std::string status;
  int image = 0;
};

struct DSMRow {
  std::string name;
  std::string type;
  std::string configuration;
  std::string comment;  // the DSM's deviceName
  std::string status;
  int image = 0;
};

// Timer 1 of the view, so tests tick it by hand.
class ViewTimer {
 public:
  virtual ~ViewTimer() = default;
  virtual void SetTimer(int milliseconds) = 0;
  virtual void KillTimer() = 0;
};

// Where the model gets the service's managers (not duplicated; nil when the
// session cannot have them).
struct ViewServices {
  std::function<Nim::DeviceMgr_ptr()> deviceMgr;
  std::function<Nim::ConfigMgr_ptr()> configMgr;
};

class ClientViewModel {
 public:
  static constexpr int kStartInterval = 30000;
  static constexpr int kMinimumSeconds = 30;

  ClientViewModel(ViewServices services, UserPrompt& prompt, ViewTimer& timer);

  // A new document: no active engine, polling off; the engines and DSMs
  // loaded before stay listed, their states "Unknown" and the lists not
  // current, until the new document's loads replace them.
  void Reset();

  // Sync engines; boxes on failure, what was loaded before stays, the list
  // then not current.
  void LoadSEList();
  // True once a load of the engines succeeded and no load or new document
  // since failed.
  bool SEListCurrent() const { return seCurrent_; }
  void UpdateSEStatus();
  // Rows sorted by name, as the list shows them.
  std::vector<SERow> SERows() const;
  int activeSERow() const { return activeSERow_; }
  const std::string& activeSEName() const { return activeSEName_; }
  // What Activate and Shutdown record.
  void SetActiveSE(int row, const std::string& name);
  // The row's status as Activate and Shutdown leave it: "Active" with
  // image 3, or "Offline" with image 0; nothing for a row out of range.
  void SetSEStatus(int row, bool active);

  // DSMs. A load that fails (given up among them) keeps the DSMs loaded
  // before, their states shown "Unknown" and the cache marked not current;
  // false then, after the box. A load that succeeds shows every state
  // "Unknown" until the device manager's listing (LoadActiveDSMStates, a
  // poll or a callback) says it.
  bool LoadDSMCache();
  // The states of ListActiveDS: a DSM it leaves out is offline; on failure
  // (after the box) the states stay as they were.
  void LoadActiveDSMStates();
  // False without a cache, on a nil answer and on any failure (no box); the
  // states copied before a failure stay.
  bool PollDSMStates();
  // Why the last poll failed (an exception's repository id, or "Unknown
  // Exception!"); empty when it did not raise.
  std::string LastPollFailure() const;
  void SetCachedState(const Nim::DSInfo& info);
  void SetCachedState(const std::string& dsmName, int32_t state);
  bool HasCache() const;
  // True once a load succeeded and no load or new document since failed.
  bool CacheCurrent() const;
  // A copy of the first entry carrying the name (case-sensitive), with its
  // current state (null when the state is outside the enumeration); `state`
  // gets the value as recorded.
  bool FindCached(const std::string& dsmName, Nim::DSInfo* out, int32_t* state = nullptr) const;
  // Empty without a cache; sorted by name (entries of one name in cache order).
  std::vector<DSMRow> DSMRows() const;

  // Status polling. The edit's text is read and may be rewritten.
  void OnPollStatus(std::string* intervalText);
  // True when a tick polled (the list is to be rebuilt).
  bool OnTimer();
  bool polling() const { return polling_; }
  const std::string& pollInterval() const { return pollInterval_; }
  // Timer 1 at its start interval.
  void StartTimer();
  void StopTimer();

  // The standard failure box (ShowCallFailure) for the load operations and
  // the commands; always shown. A Stop Waiting among them is noted in
  // gaveUp(), so that a series of loads ends at the first.
  void ReportFailure(const std::exception_ptr& failure);
  bool gaveUp() const { return gaveUp_; }
  void ClearGaveUp() { gaveUp_ = false; }

  // The names of the stored configurations of the class, in the order the
  // service gives them (none for a nil answer); false after the boxes of
  // ReportFailure when they could not be had.
  bool ConfigurationNames(Nim::DeviceClass deviceClass, std::vector<std::string>* names);

  // The managers, not duplicated; a nil one raises INV_OBJREF, as a call to
  // a dead object fails.
  Nim::DeviceMgr_ptr DeviceMgr();
  Nim::ConfigMgr_ptr ConfigMgr();

 private:

  ViewServices services_;
  UserPrompt& prompt_;
  ViewTimer& timer_;

  std::vector<SERow> seRows_;  // sorted by name
  bool seCurrent_ = false;
  // The rows stay, their states "Unknown", the list not current.
  void MarkSEListNotCurrent();
  int activeSERow_ = -1;
  std::string activeSEName_;

  // cacheLock_ guards cache_ and every entry's state; it is never held
  // across a remote call.
  mutable std::mutex cacheLock_;
  std::unique_ptr<Nim::DSInfoSeq> cache_;
  // Each entry's state as a plain value beside it: a callback may carry a
  // value outside the enumeration, which the entry's enum member cannot hold.
  std::vector<int32_t> states_;
  bool cacheCurrent_ = false;
  std::string pollFailure_;  // guarded by cacheLock_
  // Marks the cache not current and every state not known; under cacheLock_.
  void MarkCacheNotCurrentLocked();
  // The states of a complete listing of the device manager: those listed
  // as they come, every other DSM offline. Takes cacheLock_.
  void ApplyListedStates(const Nim::DSInfoSeq& listed);

  bool gaveUp_ = false;
  bool polling_ = false;
  std::string pollInterval_ = "30";
  int pollSeconds_ = kMinimumSeconds;
};

// The rows to select after a rebuild: each remembered name selects the next
// row of that name not yet selected, so the selection follows the DSMs and
// not their positions.
std::vector<int> RowsOfNames(const std::vector<DSMRow>& rows, const std::vector<std::string>& names);

// The configuration lines of a sequence, as the console copies them out.
class CSeqStrLines : public nim::CSeqStrLines {
 public:
  using nim::CSeqStrLines::CSeqStrLines;
  // Appends the lines, in order, to `lines` and returns it.
  std::list<std::string>& GetLines(std::list<std::string>& lines) const;
};

// Key host of section initial of the console's settings file, "none" when
// missing, at most 255 characters.
std::string GetIniHost(const std::string& settingsPath = SettingsFilePath());

}  // namespace nim::varnel
