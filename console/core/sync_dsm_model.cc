/*
 * Holds the offered types in two sorted lists and turns the selected one into a synchronization
 * request. Open fills the available list from the types set before, and the moves then shift
 * entries between the two. Sync checks the selection locally first, then asks the device manager
 * for the active DSMs, and only then sends the request. Both remote steps show their own boxes and
 * report back with a bool, so Sync adds no box when they fail.
 */
#include "sync_dsm_model.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "exception_id.h"
#include "remote_call.h"
#include "res_strings.h"

namespace nim::varnel {
namespace {

enum : int {
  kErrorTitle = 1311,
  kUnknownError = 1600,
  kSelectTypes = 1602,
  kOtherSynchronizing = 1603,
  kContinueAnyway = 1604,
  kRequestFailed = 1605,
  kOneKorvathList = 1696,
};

// Called by each model built, but the texts are registered once per process, whichever thread
// comes first.
void RegisterTexts() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterConsoleStrings({
        {kErrorTitle, "Error!"},
        {kUnknownError, "Unknown Error."},
        {kSelectTypes, "You must select one or more types."},
        {kOtherSynchronizing, "Other DSM currently synchronizing!"},
        {kContinueAnyway, "Continue Anyway?"},
        {kRequestFailed, "Synchronization request has failed at the Service level."},
        {kOneKorvathList,
         "You can only sync one korvathAbbrdialpers list object at a time. Please remove one or more "
         "korvathAbbrdialpers list objects from the \"Selected Types\"  list."},
    });
  });
}

std::string Text(int id) {
  std::string text;
  LoadResString(&text, id);
  return text;
}

// The order of a sorted list box: letter case aside, then bytes.
bool ListBoxLess(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int x = std::tolower(static_cast<unsigned char>(a[i]));
    const int y = std::tolower(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  // Equal so far apart from letter case: the shorter text goes first, and at equal length the
  // bytes decide, so "Ab" (65) comes before "ab" (97).
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

// Needs a list already sorted by ListBoxLess. A duplicate goes in behind its equals.
void InsertSorted(std::vector<std::string>* list, const std::string& entry) {
  list->insert(std::upper_bound(list->begin(), list->end(), entry, ListBoxLess), entry);
}

void Move(std::vector<std::string>* from, int index, std::vector<std::string>* to) {
  if (index < 0 || index >= static_cast<int>(from->size())) return;
  // Must come before the erase, since the entry is passed as a reference into the list it leaves.
  InsertSorted(to, (*from)[index]);
  from->erase(from->begin() + index);
}

bool IsKorvathList(const std::string& type) {
  return type == "korvathAbbrdialperslist3" || type == "korvathAbbrdialperslist2" || type == "korvathAbbrdialpers";
}

}  // namespace

SyncDSMModel::SyncDSMModel(Nim::DeviceMgr_ptr deviceMgr, std::string dsmName, UserPrompt& prompt)
    : deviceMgr_(Nim::DeviceMgr::_duplicate(deviceMgr)), dsmName_(std::move(dsmName)), prompt_(prompt) {
  RegisterTexts();
}

void SyncDSMModel::Open() {
  optimize = false;
  target_ = dsmName_;
  available_.clear();
  selected_.clear();
  for (const std::string& type : types_) InsertSorted(&available_, type);
}

void SyncDSMModel::Add(int availableIndex) { Move(&available_, availableIndex, &selected_); }
void SyncDSMModel::Remove(int selectedIndex) { Move(&selected_, selectedIndex, &available_); }

void SyncDSMModel::RemoveAll() {
  for (const std::string& type : selected_) InsertSorted(&available_, type);
  selected_.clear();
}

void SyncDSMModel::AddAll() {
  // Pools everything in the available list first, so the selection is rebuilt from empty and no
  // type is lost or doubled.
  RemoveAll();
  for (const std::string& type : available_) InsertSorted(&selected_, type);
  available_.clear();
}

void SyncDSMModel::ErrorBox(const std::string& text) {
  prompt_.Show(text, Text(kErrorTitle), PromptButtons::kOk, PromptIcon::kWarning);
}

void SyncDSMModel::StoppedWaitingBox() {
  // The outcome is not known: no error is claimed.
  prompt_.Show(kStoppedWaitingText, kAppTitle, PromptButtons::kOk, PromptIcon::kWarning);
}

bool SyncDSMModel::Sync() {
  if (selected_.empty()) {
    ErrorBox(Text(kSelectTypes));
    return false;
  }
  // The three names count together: one type ending in "list3" and one ending in "list2" make 2
  // and are refused.
  if (std::count_if(selected_.begin(), selected_.end(), IsKorvathList) > 1) {
    ErrorBox(Text(kOneKorvathList));
    return false;
  }
  bool synchronizing = false;
  if (!AnotherSynchronizing(&synchronizing)) return false;
  if (synchronizing && prompt_.Show(Text(kOtherSynchronizing), Text(kContinueAnyway), PromptButtons::kYesNo,
                                    PromptIcon::kWarning) != PromptAnswer::kYes) {
    return false;
  }
  return Request();
}

// Only ever sets the flag to true, so the caller must start it at false. The result says whether
// the list could be read, not whether a DSM synchronises.
bool SyncDSMModel::AnotherSynchronizing(bool* synchronizing) {
  try {
    // A nil manager is turned into a system exception, which ends in the "System Exception" box
    // below.
    if (CORBA::is_nil(deviceMgr_)) throw CORBA::INV_OBJREF(0, CORBA::COMPLETED_NO);
    const Nim::DeviceMgr_var device = deviceMgr_;
    Nim::DSInfoSeq_var active =
        RemoteSequence<Nim::DSInfoSeq>("the active DSMs", [device] { return device->ListActiveDS(); });
    if (active.operator->() == nullptr) {
      ErrorBox("Failed to aquire active DSM list");
      return false;
    }
    // This DSM counts too: the service refuses a DSM that synchronises.
    for (CORBA::ULong i = 0; i < active->length(); ++i) {
      if (active[i].state == Nim::synchronizing) *synchronizing = true;
    }
    return true;
  } catch (const CORBA::TIMEOUT& ex) {
    // Stop Waiting arrives as a TIMEOUT too and is told apart here. TIMEOUT has to be caught ahead
    // of SystemException, its base class, which would otherwise take it.
    if (IsStoppedWaiting(ex)) {
      StoppedWaitingBox();
    } else {
      ErrorBox("Timeout Exception - server busy");
    }
  } catch (const CORBA::SystemException&) {
    ErrorBox("System Exception");
  } catch (...) {
    ErrorBox("Failed to aquire active DSM list");
  }
  return false;
}

bool SyncDSMModel::Request() {
  Nim::DSInfo info;
  info.dsmName = target_.c_str();
  info.state = Nim::null;
  info.attached = false;
  info.autorun = false;
  Nim::SeqStr types;
  // The length is set first, because a sequence's elements may only be assigned within its length.
  types.length(static_cast<CORBA::ULong>(selected_.size()));
  for (CORBA::ULong i = 0; i < selected_.size(); ++i) types[i] = selected_[i].c_str();
  try {
    // The service answers at once; the DSM synchronises on its own.
    const Nim::DeviceMgr_var device = deviceMgr_;
    const bool full = !optimize;
    // The call works on copies of the request. A false answer falls through to the box at the end;
    // an exception other than a timeout shows its own box first and then that one as well.
    if (RemoteCall<bool>("Synchronize " + target_, [device, info, types, full] {
          return static_cast<bool>(device->Synchronize(info, types, full, false));
        }))
      return true;
  } catch (const CORBA::TIMEOUT& ex) {
    // The service is busy: the request may be sent again as it stands. A
    // request the operator stopped waiting for may still be carried out.
    if (IsStoppedWaiting(ex)) {
      StoppedWaitingBox();
    } else {
      ErrorBox("Timeout Exception - server busy");
    }
    return false;
  } catch (const CORBA::SystemException& ex) {
    ErrorBox(GetExceptionId(ex));
  } catch (...) {
    ErrorBox(Text(kUnknownError));
  }
  ErrorBox(Text(kRequestFailed));
  return false;
}

}  // namespace nim::varnel
