/*
 * Holds a working copy of the service's mail targets and edits it without touching the service
 * until the save. Load turns the remote records into plain rows; Add, Modify and Delete change
 * those rows and set their flags; Save sends just the flagged rows. Callers name a target by its
 * position in what Shown returns, so that position has to come from the list as it stands at the
 * call. One failed load is remembered and blocks the later save.
 */
#include "mail_targets_model.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "remote_call.h"
#include "call_failure.h"
#include "text/ascii_case.h"

namespace nim::varnel {
namespace {

const char* const kSelectFirst = "You must first select a MailTarget";

struct CodeText {
  int code;
  const char* text;
};
// The list and the settings dialog spell code 0 differently, "Information" and "Informational", so
// texts for the two places come from separate tables.
constexpr CodeText kTypeTexts[] = {{-1, "All"}, {0, "Information"}, {1, "Transaction"}, {2, "Device"}};
constexpr CodeText kTypeEntries[] = {{-1, "All"}, {0, "Informational"}, {1, "Transaction"}, {2, "Device"}};
constexpr CodeText kSeverityTexts[] = {{0, "None"}, {1, "Warning"}, {2, "Error"}, {3, "Severe"}, {4, "Fatal"}};

// Searches the table in order; a code outside it gives "Unknown", as severity 7 would.
template <size_t N>
std::string TextOf(const CodeText (&table)[N], int code) {
  for (const CodeText& entry : table) {
    if (entry.code == code) return entry.text;
  }
  return "Unknown";
}

// Both flags keep their default false, so a loaded row that is not edited is not sent back by
// Save.
MailTargetRow FromRecord(const Nim::MailTarget& t) {
  MailTargetRow row;
  row.IDNumber = t.IDNumber;
  row.recipientName = t.recipientName.in();
  row.address = t.address.in();
  row.msgType = t.msgType;
  row.severity = t.severity;
  row.srcClass = t.srcClass.in();
  row.srcID = t.srcID.in();
  return row;
}

Nim::MailTarget ToRecord(const MailTargetRow& row) {
  Nim::MailTarget t;
  t.IDNumber = row.IDNumber;
  t.recipientName = row.recipientName.c_str();
  t.address = row.address.c_str();
  t.msgType = row.msgType;
  t.severity = row.severity;
  t.srcClass = row.srcClass.c_str();
  t.srcID = row.srcID.c_str();
  t.bDirty = row.bDirty;
  t.bDeleted = row.bDeleted;
  return t;
}

// The dialog's fields copied into a target, marked changed.
void TakeFields(const MailSettingsFields& fields, MailTargetRow* row) {
  row->recipientName = fields.recipientName;
  row->address = fields.recipientAddress;
  row->msgType = MsgTypeCode(fields.messageType);
  row->severity = SeverityCode(fields.severity);
  row->srcClass = fields.deviceClass;
  row->srcID = fields.deviceId;
  row->bDirty = true;
  row->bDeleted = false;
}

}  // namespace

std::string MsgTypeText(int msgType) { return TextOf(kTypeTexts, msgType); }
std::string SeverityText(int severity) { return TextOf(kSeverityTexts, severity); }

// Reads the dialog's table, so "informational" gives 0, while a text it does not hold, "Unknown"
// included, falls back to -1, "All".
short MsgTypeCode(const std::string& text) {
  for (const CodeText& entry : kTypeEntries) {
    if (text::IEquals(text, entry.text)) return static_cast<short>(entry.code);
  }
  return -1;
}

// Code 4 is the result for "Fatal" and equally for a text the table does not hold: "error" gives
// 2, "Unknown" gives 4.
short SeverityCode(const std::string& text) {
  for (const CodeText& entry : kSeverityTexts) {
    if (entry.code != 4 && text::IEquals(text, entry.text)) return static_cast<short>(entry.code);
  }
  return 4;
}

// Numbers 1, 2 and 5 give 6, and an empty list gives 1. With 1, 2 and 32767 in use the sum would
// no longer fit a short, so the search finds 3. Counting in int lets the loop step past 32767 and
// end.
short NextTargetNumber(const std::vector<MailTargetRow>& targets) {
  constexpr int kLargest = std::numeric_limits<short>::max();
  std::set<int> used;
  int largest = 0;
  for (const MailTargetRow& row : targets) {
    used.insert(row.IDNumber);
    largest = std::max(largest, static_cast<int>(row.IDNumber));
  }
  if (largest < kLargest) return static_cast<short>(largest + 1);
  for (int number = 1; number <= kLargest; ++number) {
    if (used.count(number) == 0) return static_cast<short>(number);
  }
  return 0;
}

CMailTargetsModel::CMailTargetsModel(std::function<Nim::ConfigMgr_ptr()> configMgr, UserPrompt& prompt)
    : configMgr_(std::move(configMgr)), prompt_(prompt) {}

Nim::ConfigMgr_ptr CMailTargetsModel::Manager() {
  return configMgr_ ? configMgr_() : Nim::ConfigMgr::_nil();
}

void CMailTargetsModel::ReportFailure(const std::exception_ptr& failure) {
  ShowCallFailure(prompt_, failure, {"Error: ", "Error!", "Unknown error from ConfigMgr", "Error!"});
}

// Rows are appended to the list, so the call expects it to be empty. Without a manager source it
// succeeds with no rows.
bool CMailTargetsModel::Load() {
  loadFailed_ = false;
  if (!configMgr_) return true;
  try {
    // The _var releases its reference when it goes out of scope; duplicating first leaves the
    // reference held by the lender intact.
    const Nim::ConfigMgr_var manager = Nim::ConfigMgr::_duplicate(Manager());
    if (CORBA::is_nil(manager)) {
      loadFailed_ = true;
      ReportFailure(nullptr);
      return false;
    }
    Nim::MailTargetSeq_var list =
        RemoteSequence<Nim::MailTargetSeq>("the mail targets", [manager] { return manager->ListMailTargets(); });
    for (CORBA::ULong i = 0; i < list->length(); ++i) targets_.push_back(FromRecord(list[i]));
  } catch (...) {
    loadFailed_ = true;
    // A failure halfway through the copying must not leave a partial list on show.
    targets_.clear();
    ReportFailure(std::current_exception());
    return false;
  }
  std::stable_sort(targets_.begin(), targets_.end(),
                   [](const MailTargetRow& a, const MailTargetRow& b) { return a.IDNumber < b.IDNumber; });
  return true;
}

// The pointers lead into targets_ and become invalid when it grows. Positions skip deleted rows:
// with targets 1, 2 (deleted) and 3, position 1 is target 3.
std::vector<const MailTargetRow*> CMailTargetsModel::Shown() const {
  std::vector<const MailTargetRow*> shown;
  for (const MailTargetRow& row : targets_) {
    if (!row.bDeleted) shown.push_back(&row);
  }
  return shown;
}

std::vector<std::string> CMailTargetsModel::Columns(const MailTargetRow& row) {
  return {std::to_string(row.IDNumber), row.address, row.recipientName, MsgTypeText(row.msgType),
          SeverityText(row.severity), row.srcClass, row.srcID};
}

bool CMailTargetsModel::Add(MailSettingsEditor& editor) {
  // Numbers are drawn from the whole list, not from Shown, so a target deleted in this visit still
  // holds its number.
  const short number = NextTargetNumber(targets_);
  if (number == 0) {
    prompt_.Show("Every mail target number is in use: delete a target first.", "Error!", PromptButtons::kOk,
                 PromptIcon::kWarning);
    return false;
  }
  MailSettingsFields fields = NewTargetFields(std::to_string(number));
  if (!editor.Run(fields, true)) return false;
  MailTargetRow row;
  // The number comes from the reservation above, not from the dialog's fields.
  row.IDNumber = number;
  TakeFields(fields, &row);
  targets_.push_back(std::move(row));
  return true;
}

bool CMailTargetsModel::Modify(int row, MailSettingsEditor& editor) {
  const auto shown = Shown();
  if (row < 0 || row >= static_cast<int>(shown.size())) {
    prompt_.Show(kSelectFirst, "", PromptButtons::kOk, PromptIcon::kNone);
    return false;
  }
  const MailTargetRow& target = *shown[row];
  MailSettingsFields fields;
  fields.number = std::to_string(target.IDNumber);
  fields.recipientAddress = target.address;
  fields.recipientName = target.recipientName;
  // The entry text, so that OK without a change keeps the type ("Information"
  // would code as "All").
  fields.messageType = TextOf(kTypeEntries, target.msgType);
  fields.severity = SeverityText(target.severity);
  fields.deviceClass = target.srcClass;
  fields.deviceId = target.srcID;
  if (!editor.Run(fields, false)) return false;
  for (MailTargetRow& candidate : targets_) {
    // The row is found again by the number the editor hands back, since the position counts shown
    // rows and not entries of targets_. If no number matches, nothing changes and the result is
    // false.
    if (std::to_string(candidate.IDNumber) == fields.number) {
      TakeFields(fields, &candidate);
      return true;
    }
  }
  return false;
}

bool CMailTargetsModel::Delete(int row) {
  const auto shown = Shown();
  if (row < 0 || row >= static_cast<int>(shown.size())) {
    prompt_.Show(kSelectFirst, "", PromptButtons::kOk, PromptIcon::kNone);
    return false;
  }
  const short number = shown[row]->IDNumber;
  if (prompt_.Show("Delete Mail Target " + std::to_string(number) + "?", "Confirm!", PromptButtons::kYesNo,
                   PromptIcon::kQuestion) != PromptAnswer::kYes) {
    return false;
  }
  for (MailTargetRow& candidate : targets_) {
    // The row is marked, not erased: Save needs its data for the removal, and its number stays
    // taken.
    if (candidate.IDNumber == number) candidate.bDeleted = true;
  }
  return true;
}

void CMailTargetsModel::Save() {
  if (!configMgr_) return;
  if (loadFailed_) {
    // A new target took a number the list did not know to be in use: saved,
    // it could overwrite a stored one.
    prompt_.Show(kNotSavedAfterFailedLoad, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  try {
    const Nim::ConfigMgr_var manager = Nim::ConfigMgr::_duplicate(Manager());
    if (CORBA::is_nil(manager)) {
      ReportFailure(nullptr);
      return;
    }
    std::vector<Nim::MailTarget> removed;
    Nim::MailTargetSeq changed;
    for (const MailTargetRow& row : targets_) {
      // The deleted flag is tested first, so a target that was modified and then deleted is sent
      // as a removal and not also as a change.
      if (row.bDeleted) {
        removed.push_back(ToRecord(row));
      } else if (row.bDirty) {
        const CORBA::ULong n = changed.length();
        // A CORBA sequence has to be lengthened before its new last element can be assigned.
        changed.length(n + 1);
        changed[n] = ToRecord(row);
      }
    }
    // The closure owns copies of both lists and its own manager reference. Removals go first; an
    // exception from one of them skips the remaining removals and the update, and is reported
    // below.
    RunRemoteCall("the mail targets", [manager, removed, changed] {
      for (const Nim::MailTarget& target : removed) manager->RemoveMailTarget(target);
      manager->SetMailTargets(changed);
    });
  } catch (...) {
    ReportFailure(std::current_exception());
  }
}

}  // namespace nim::varnel
