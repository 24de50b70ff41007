#include "ref_data_model.h"
#include "remote_call.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "exception_id.h"

namespace nim::varnel {
namespace {

const char* const kSelectFirst = "You must first select an item";
const char* const kDeleteProblem = "Problem deleting reference data item.";
const char* const kSaveProblem = "Problem saving reference data item.";

// Whether the table defines the right and does not allow it (CheckRight
// would refuse it), without a box.
bool Refused(const CSecurityRights* table, const std::string& name) {
  RightInfo info;
  return table && table->Lookup(name, &info) && !info.allowed;
}

Nim::RefDat ToRecord(const RefDataRow& row) {
  Nim::RefDat record;
  record.scope = row.scope.c_str();
  record.major = row.major.c_str();
  record.minor = row.minor.c_str();
  record.dataValue = row.value.c_str();
  record.bDirty = row.bDirty;
  record.bDeleted = row.bDeleted;
  return record;
}

}  // namespace

std::string CheckRefDataEntry(const RefDataEntry& entry) {
  if (entry.scope.empty()) return "You must specify a Scope.";
  if (entry.major.empty()) return "You must specify a Major Code";
  if (entry.minor.empty()) return "You must specify a Minor Code";
  return "";
}

CRefDataModel::CRefDataModel(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt)
    : configMgr_(Nim::ConfigMgr::_duplicate(configMgr)), prompt_(prompt) {}

std::optional<std::vector<RefDataRow>> CRefDataModel::ReadStored() {
  std::string failure;
  try {
    const Nim::ConfigMgr_var config = configMgr_;
    Nim::RefDatSeq_var list =
        RemoteSequence<Nim::RefDatSeq>("the reference data", [config] { return config->GetAllRefData(); });
    std::vector<RefDataRow> rows;
    for (CORBA::ULong i = 0; i < list->length(); ++i) {
      rows.push_back({list[i].scope.in(), list[i].major.in(), list[i].minor.in(), list[i].dataValue.in()});
    }
    return rows;
  } catch (const CORBA::SystemException& ex) {
    failure = GetExceptionId(ex);
    if (IsStoppedWaiting(ex)) {
      // The outcome is not known: no error is claimed.
      loadFailure_ = failure;
      prompt_.Show(failure, kAppTitle, PromptButtons::kOk, PromptIcon::kWarning);
      return std::nullopt;
    }
  } catch (...) {
    failure = "???";
  }
  loadFailure_ = failure;
  prompt_.Show("Error retrieving reference data: " + failure, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
  return std::nullopt;
}

bool CRefDataModel::Load() {
  rows_.clear();
  pendingRemovals_.clear();
  loadFailure_.clear();
  if (CORBA::is_nil(configMgr_)) return true;
  std::optional<std::vector<RefDataRow>> stored = ReadStored();
  if (!stored) return false;
  rows_ = std::move(*stored);
  return true;
}

bool CRefDataModel::StoredAtService(const RefDataRow& key) {
  if (CORBA::is_nil(configMgr_)) return false;
  const std::string failedBefore = loadFailure_;
  std::optional<std::vector<RefDataRow>> stored = ReadStored();
  // The read at an Add says nothing about the list's own load.
  loadFailure_ = failedBefore;
  if (!stored) return true;
  return std::any_of(stored->begin(), stored->end(), [&](const RefDataRow& row) {
    return row.scope == key.scope && row.major == key.major && row.minor == key.minor;
  });
}

std::vector<const RefDataRow*> CRefDataModel::Shown() const {
  std::vector<const RefDataRow*> shown;
  for (const RefDataRow& row : rows_) {
    if (!row.bDeleted) shown.push_back(&row);
  }
  return shown;
}

std::vector<RefDataRow>::iterator CRefDataModel::Find(const std::string& scope, const std::string& major,
                                                      const std::string& minor) {
  for (auto it = rows_.begin(); it != rows_.end(); ++it) {
    if (it->scope == scope && it->major == major && it->minor == minor) return it;
  }
  return rows_.end();
}

bool CRefDataModel::Add(RefDataEditor& editor) {
  if (!CheckRight(rights, "REF.ADD", prompt_)) return false;
  RefDataEntry entry;
  if (!editor.Run(entry, true)) return false;
  RefDataRow row{entry.scope, entry.major, entry.minor, entry.value.empty() ? " " : entry.value, true, false};
  // A row of the same key is replaced: SetRefData overwrites it at the
  // service, which is a modify and needs its right too. A key the list
  // holds deleted leaves the service before the new row is stored. A key
  // the list does not hold is asked of the service itself.
  auto old = Find(row.scope, row.major, row.minor);
  const bool overwrites = old != rows_.end() ? !old->bDeleted : Refused(rights, "REF.MOD") && StoredAtService(row);
  if (overwrites && !CheckRight(rights, "REF.MOD", prompt_)) return false;
  if (old != rows_.end()) rows_.erase(old);
  KeepAtService(row);
  rows_.push_back(std::move(row));
  return true;
}

bool CRefDataModel::Modify(int row, RefDataEditor& editor) {
  if (!CheckRight(rights, "REF.MOD", prompt_)) return false;
  const auto shown = Shown();
  if (row < 0 || row >= static_cast<int>(shown.size())) {
    prompt_.Show(kSelectFirst, "", PromptButtons::kOk, PromptIcon::kNone);
    return false;
  }
  const RefDataRow before = *shown[row];
  RefDataEntry entry{before.scope, before.major, before.minor, before.value};
  if (!editor.Run(entry, false)) return false;
  if (auto same = Find(entry.scope, entry.major, entry.minor); same != rows_.end()) {
    same->value = entry.value;
    same->bDirty = true;
    return true;
  }
  // A new key adds a row and removes one: both rights are needed.
  if (!CheckRight(rights, "REF.ADD", prompt_) || !CheckRight(rights, "REF.DEL", prompt_)) return false;
  // A new key: the old row leaves the list now, and the service only once
  // Done has stored the new one, so that a failed store loses nothing.
  pendingRemovals_.push_back(before);
  if (auto old = Find(before.scope, before.major, before.minor); old != rows_.end()) rows_.erase(old);
  RefDataRow moved{entry.scope, entry.major, entry.minor, entry.value, true, false};
  KeepAtService(moved);
  rows_.push_back(std::move(moved));
  return true;
}

bool CRefDataModel::Delete(int row) {
  if (!CheckRight(rights, "REF.DEL", prompt_)) return false;
  const auto shown = Shown();
  if (row < 0 || row >= static_cast<int>(shown.size())) {
    prompt_.Show(kSelectFirst, "", PromptButtons::kOk, PromptIcon::kNone);
    return false;
  }
  if (prompt_.Show("This will remove reference data. Continue?", "Warning!", PromptButtons::kYesNo,
                   PromptIcon::kWarning) != PromptAnswer::kYes) {
    return false;
  }
  const RefDataRow* target = shown[row];
  Find(target->scope, target->major, target->minor)->bDeleted = true;
  return true;
}

void CRefDataModel::KeepAtService(const RefDataRow& key) {
  pendingRemovals_.erase(std::remove_if(pendingRemovals_.begin(), pendingRemovals_.end(),
                                        [&](const RefDataRow& row) {
                                          return row.scope == key.scope && row.major == key.major &&
                                                 row.minor == key.minor;
                                        }),
                         pendingRemovals_.end());
}

bool CRefDataModel::SendDelete(const RefDataRow& row) {
  if (CORBA::is_nil(configMgr_)) return false;
  bool removed = false;
  try {
    const Nim::ConfigMgr_var config = configMgr_;
    const Nim::RefDat record = ToRecord(row);
    removed = RemoteCall<bool>("the reference data", [config, record] { return config->DeleteRefData(record); });
  } catch (...) {
    removed = false;
  }
  if (!removed) prompt_.Show(kDeleteProblem, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
  return removed;
}

void CRefDataModel::Done() {
  if (CORBA::is_nil(configMgr_)) return;
  // After a load that failed (or was given up) a Done with nothing to send
  // asks nothing of a service that did not answer: the empty store below
  // would only wait for it again.
  const bool anything = !pendingRemovals_.empty() || std::any_of(rows_.begin(), rows_.end(), [](const RefDataRow& row) {
                          return row.bDeleted || row.bDirty;
                        });
  if (!loadFailure_.empty() && !anything) return;
  Nim::RefDatSeq changed;
  for (const RefDataRow& row : rows_) {
    if (row.bDeleted) {
      SendDelete(row);
    } else if (row.bDirty) {
      const CORBA::ULong n = changed.length();
      changed.length(n + 1);
      changed[n] = ToRecord(row);
    }
  }
  bool saved = false;
  try {
    const Nim::ConfigMgr_var config = configMgr_;
    saved = RemoteCall<bool>("the reference data", [config, changed] { return config->SetRefData(changed); });
  } catch (...) {
    saved = false;
  }
  if (!saved) {
    // The rows under their old keys stay at the service.
    prompt_.Show(kSaveProblem, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  for (const RefDataRow& row : pendingRemovals_) SendDelete(row);
  pendingRemovals_.clear();
}

}  // namespace nim::varnel
