#pragma once
// The reference data editor without widgets: the working list of the
// service's reference rows (scope, major, minor, value), Add, Modify and
// Delete on it, and Done, which sends the removals and then the changed
// rows. A row whose key Modify changed leaves the service only after the
// row under its new key was stored. GUI thread only.

#include <optional>
#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "ports.h"
#include "rights.h"

namespace nim::varnel {

struct RefDataRow {
  std::string scope;
  std::string major;
  std::string minor;
  std::string value;
  bool bDirty = false;
  bool bDeleted = false;
};

// The four texts of "Reference Data Editor".
struct RefDataEntry {
  std::string scope;
  std::string major;
  std::string minor;
  std::string value;
};

// The editor's check of OK: the first missing key part's message, or empty.
std::string CheckRefDataEntry(const RefDataEntry& entry);

// "Reference Data Editor" as the list runs it: false for Cancel.
class RefDataEditor {
 public:
  virtual ~RefDataEditor() = default;
  virtual bool Run(RefDataEntry& entry, bool newRow) = 0;
};

class CRefDataModel {
 public:
  // A nil manager loads and sends nothing.
  CRefDataModel(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt);

  // GetAllRefData into the list; a failure is reported, leaves it empty and
  // is kept in loadFailure(). False on failure.
  bool Load();
  // Why the last Load failed (the exception's id); empty after a good one.
  const std::string& loadFailure() const { return loadFailure_; }
  // The rows the list shows: not marked deleted, in list order.
  std::vector<const RefDataRow*> Shown() const;

  // The commands on the shown row `row` (-1: none selected); true when the
  // list changed. Each checks its right first, whichever control ran it:
  // Add REF.ADD, Modify REF.MOD (and, for a key edited into a new one, also
  // REF.ADD and REF.DEL, as the old row leaves and a new one comes), Delete
  // REF.DEL. An Add over a key the service stores overwrites that row, so
  // it needs REF.MOD too: for a user without it the service is asked at
  // the Add whether it stores the key (the list may not hold it: a failed
  // load, or another console's Add since), and an Add it cannot check is
  // refused.
  bool Add(RefDataEditor& editor);
  bool Modify(int row, RefDataEditor& editor);
  bool Delete(int row);
  // Done (and Esc): one DeleteRefData per deleted row, then one SetRefData
  // with the changed rows, also when there are none; then, when SetRefData
  // stored them, the removals of the rows whose key Modify changed. After a
  // load that failed, a Done with nothing to send calls nothing.
  void Done();

  // The rights the commands check (none: nothing is checked).
  const CSecurityRights* rights = nullptr;

  const std::vector<RefDataRow>& rows() const { return rows_; }
  // Rows whose key Modify changed, as the service still holds them.
  const std::vector<RefDataRow>& pendingRemovals() const { return pendingRemovals_; }

 private:
  // The first entry with the key, deleted or not; end() when none.
  std::vector<RefDataRow>::iterator Find(const std::string& scope, const std::string& major,
                                         const std::string& minor);
  // False (and reported) when the call failed or the service refused.
  bool SendDelete(const RefDataRow& row);
  // Every row the service stores; a failure is reported (and kept in
  // loadFailure_) and answers nothing.
  std::optional<std::vector<RefDataRow>> ReadStored();
  // Whether the service stores a row of the key; a failed read is reported
  // and answers true, so that nothing is overwritten on a guess.
  bool StoredAtService(const RefDataRow& key);

  // A row stored under `key` at Done replaces the service's row of that
  // key: no removal of it may follow.
  void KeepAtService(const RefDataRow& key);

  Nim::ConfigMgr_var configMgr_;
  UserPrompt& prompt_;
  std::vector<RefDataRow> rows_;
  std::vector<RefDataRow> pendingRemovals_;
  std::string loadFailure_;
};

}  // namespace nim::varnel
