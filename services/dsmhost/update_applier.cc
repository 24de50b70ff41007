#include "dsmhost/update_applier.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"
#include "text/ascii_case.h"

using nim::protocol::CContext;
using nim::protocol::DS_ALREADY_EXISTS;
using nim::protocol::DS_FAILURE;
using nim::protocol::DS_IGNORED;
using nim::protocol::DS_INDETERMINATE;
using nim::protocol::DS_NOT_FOUND;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DS_SUCCESS_MODIFIED;
using nim::protocol::DSProtocolException;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSE_NO_DRIVER;
using nim::protocol::DSProtocolResult;
using nim::protocol::kContextSeparator;

namespace nim::dsmhost {
namespace {

constexpr char kAsterisks[] = "******************************";
// Marks a remembered change a try of which the device may have made.
constexpr std::string_view kOutcomeUnknown = " unknown";

// What the router is told for a driver result: the result, the log line and
// the answer's text (empty for the two success rows).
struct ResultRow {
  Nim::UpdateResult result;
  int line_id;
  int text_id;  // 0: no text
};

ResultRow RowFor(DSProtocolResult code, bool deleting) {
  switch (code) {
    case DS_SUCCESS:
      return {Nim::success, IDS_RESULT_SUCCESS, 0};
    case DS_SUCCESS_MODIFIED:
      return {Nim::modified, IDS_RESULT_MODIFIED, 0};
    case DS_NOT_FOUND:
      // A delete of an object that is already gone has reached its goal.
      return deleting ? ResultRow{Nim::success, IDS_RESULT_NOT_FOUND, IDS_DELETE_NOT_FOUND}
                      : ResultRow{Nim::failure, IDS_RESULT_NOT_FOUND, IDS_NOT_FOUND};
    case DS_ALREADY_EXISTS:
      return {Nim::failure, IDS_RESULT_EXISTS, IDS_ALREADY_EXISTS};
    case DS_FAILURE:
      return {Nim::failure, IDS_RESULT_FAILURE, IDS_TARGET_FAILED};
    case DS_INDETERMINATE:
      return {Nim::failure, IDS_RESULT_INDETERMINATE, IDS_INDETERMINATE};
    case DS_IGNORED:
      return {Nim::ignored, IDS_RESULT_IGNORED, IDS_DRIVER_IGNORED};
  }
  return {Nim::failure, IDS_RESULT_INVALID, IDS_INVALID_RESULT_CODE};
}

void LogAddedValues(const Nim::SeqStr& lines) {
  std::string entry = std::string(kAsterisks) + " (Added Value: " + std::to_string(lines.length()) + " strings)\n";
  for (CORBA::ULong i = 0; i < lines.length(); ++i) entry += std::string(lines[i]) + "\n";
  entry += kAsterisks;
  LogText(log::kTrace, entry);
}

// A change as it is remembered, also across restarts of the host:
// "<transaction id>:<digest of its lines>". The digest (64-bit FNV-1a over
// each line's length and bytes) is the same in every build, and holds no
// character an INI value could not.
std::string IdentityOf(const Nim::ChangeDescriptor& cd) {
  uint64_t digest = 14695981039346656037ULL;
  auto mix = [&digest](unsigned char byte) {
    digest ^= byte;
    digest *= 1099511628211ULL;
  };
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) {
    const std::string line = static_cast<const char*>(cd.valStrings[i]);
    for (uint64_t size = line.size(), n = 0; n < 8; ++n, size >>= 8) mix(static_cast<unsigned char>(size & 0xff));
    for (const char c : line) mix(static_cast<unsigned char>(c));
  }
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(digest));
  return std::to_string(static_cast<long>(cd.transID)) + ":" + hex;
}

}  // namespace

void UpdateApplier::SetObjectKeys(std::map<std::string, std::vector<std::string>> keys) {
  std::lock_guard<std::mutex> lock(mutex_);
  object_keys_ = std::move(keys);
}

std::string UpdateApplier::ObjectOf(const Nim::ChangeDescriptor& cd) {
  std::string type;
  std::vector<std::pair<std::string, std::string>> values;
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) {
    const std::string line = static_cast<const char*>(cd.valStrings[i]);
    const size_t dot = line.find('.');
    const size_t equals = line.find('=');
    if (dot == std::string::npos || equals == std::string::npos || equals < dot) continue;
    if (type.empty()) type = line.substr(0, dot);
    values.emplace_back(line.substr(dot + 1, equals - dot - 1), line.substr(equals + 1));
  }
  std::vector<std::string> names;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [known, keys] : object_keys_) {
      if (nim::text::IEquals(known, type)) names = keys;
    }
  }
  std::string key;
  for (const std::string& name : names) {
    for (const auto& [attribute, value] : values) {
      if (!nim::text::IEquals(attribute, name) || value.empty()) continue;
      key += (key.empty() ? "" : " ") + value;
      break;
    }
  }
  // Without a known key, the first value that is not an operation marker.
  for (const auto& [attribute, value] : values) {
    if (!key.empty()) break;
    if (attribute.rfind("opType", 0) != 0 && !value.empty()) key = attribute + "=" + value;
  }
  if (type.empty()) type = "(no type)";
  return key.empty() ? type : type + " " + key;
}

// The record keeps "<identity> <seconds since the epoch of its first
// failure>[ unknown]" for each change, oldest first, separated by commas
// (" unknown": a try of it may have been made); an older record holds one
// change, perhaps without the time, which then counts from when it is read.
void UpdateApplier::KeepFailedChangeIn(SyncBookkeeping* record) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_ = record;
  if (record_ == nullptr) return;
  const std::string kept = record_->FailedChange();
  const auto now = std::chrono::system_clock::now();
  for (size_t start = 0; start < kept.size();) {
    size_t end = kept.find(',', start);
    if (end == std::string::npos) end = kept.size();
    const std::string entry = kept.substr(start, end - start);
    start = end + 1;
    const size_t space = entry.find(' ');
    const std::string identity = entry.substr(0, space);
    // Known here already (a driver loaded again): what this process saw
    // since still holds.
    if (identity.empty() || std::any_of(failed_.begin(), failed_.end(), [&](const FailedChange& known) {
          return known.identity == identity;
        })) {
      continue;
    }
    auto since = now;
    long long seconds = 0;
    if (space != std::string::npos && std::sscanf(entry.c_str() + space + 1, "%lld", &seconds) == 1 && seconds > 0) {
      since = std::min(since, std::chrono::system_clock::time_point(std::chrono::seconds(seconds)));
    }
    const bool outcome_unknown = entry.size() > kOutcomeUnknown.size() &&
                                 entry.compare(entry.size() - kOutcomeUnknown.size(), std::string::npos,
                                               kOutcomeUnknown) == 0;
    failed_.push_back(FailedChange{identity, since, 0, false, driver_.FailedConnects(), outcome_unknown});
    LogMessage(log::kInformation,
               "Change %s failed before this host started; if it fails again after the device took another change, "
               "it is set aside.", identity.c_str());
  }
  if (failed_.size() > kFailedChangesKept) failed_.erase(failed_.begin(), failed_.end() - kFailedChangesKept);
}

void UpdateApplier::Record() {
  if (record_ == nullptr) return;
  std::string value;
  for (const FailedChange& failed : failed_) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(failed.since.time_since_epoch()).count();
    if (!value.empty()) value += ',';
    value += failed.identity + " " + std::to_string(seconds);
    if (failed.outcome_unknown) value += kOutcomeUnknown;
  }
  record_->RecordFailedChange(value);
}

// Written once per change that fails or stops failing, not at every offer
// or success.
bool UpdateApplier::CannotApply(const std::string& identity, bool session_lost, bool outcome_unknown,
                                std::string* evidence) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::system_clock::now();
  const uint64_t failed_connects = driver_.FailedConnects();
  // A change offered on the session another change's failure had just
  // broken, before one was made anew, lost no session of its own: that is
  // no flapping device. (An outcome unknown counts as a loss whatever the
  // session.)
  const uint64_t session = session_lost && !outcome_unknown ? driver_.SessionsOpened() : kNoSession;
  if (session_lost) {
    for (FailedChange& other : failed_) {
      other.others_lost |= other.identity != identity && (session == kNoSession || other.lost_session != session);
    }
  }
  auto failed = std::find_if(failed_.begin(), failed_.end(),
                             [&](const FailedChange& known) { return known.identity == identity; });
  if (failed == failed_.end()) {
    if (failed_.size() >= kFailedChangesKept) failed_.erase(failed_.begin());
    failed_.push_back(FailedChange{identity, now, taken_, false, failed_connects, outcome_unknown, session});
    Record();
    return false;
  }
  if (session_lost) failed->lost_session = session;
  if (outcome_unknown && !failed->outcome_unknown) {
    failed->outcome_unknown = true;
    Record();
  }
  if (session_lost && (failed->others_lost || failed->failed_connects != failed_connects)) {
    // Other changes lose their sessions too, or the device could not be
    // reached: this loss says nothing of this change, which counts from
    // here (in memory: a process that starts again needs a change taken by
    // itself, and sees a flap that goes on anew).
    failed->since = now;
    failed->taken = taken_;
    failed->others_lost = false;
    failed->failed_connects = failed_connects;
    return false;
  }
  const uint64_t others = taken_ - failed->taken;
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - failed->since);
  if (others == 0 || now - failed->since < set_aside_after_) return false;
  *evidence = "after the device took " + std::to_string(others) + " other change(s) in the " +
              std::to_string(waited.count()) + " s since it first failed";
  failed_.erase(failed);
  Record();
  return true;
}

bool UpdateApplier::MayHaveBeenMade(const std::string& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::any_of(failed_.begin(), failed_.end(), [&](const FailedChange& known) {
    return known.identity == identity && known.outcome_unknown;
  });
}

void UpdateApplier::Took(const std::string& identity) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++taken_;
  }
  Forget(identity);
}

void UpdateApplier::Forget(const std::string& identity) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto failed = std::find_if(failed_.begin(), failed_.end(),
                             [&](const FailedChange& known) { return known.identity == identity; });
  if (failed == failed_.end()) return;
  failed_.erase(failed);
  Record();
}

Nim::UpdateResult UpdateApplier::Failed(const Nim::ChangeDescriptor& cd, const std::string& identity, bool session_lost,
                                        bool outcome_unknown, const std::string& reason, const std::string& how,
                                        Nim::UpdateMsg* answer) {
  std::string evidence;
  if (!CannotApply(identity, session_lost, outcome_unknown, &evidence)) throw Nim::DSMFailure(reason.c_str());
  const std::string text = "Set aside: change " + std::to_string(static_cast<long>(cd.transID)) + " of " +
                           ObjectOf(cd) + " cannot be applied: the device failed it again " + how + ", " + evidence +
                           " (" + reason + ")";
  LogMessage(log::kError, "%s. It is answered as failed and not tried again; the changes after it go on.",
             text.c_str());
  answer->m_msgType = Nim::unfixedError;
  answer->msgText = CORBA::string_dup(text.c_str());
  return Nim::failure;
}

Nim::UpdateResult UpdateApplier::Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_var& msg,
                                        CContext* writeback_context) {
  Nim::UpdateMsg* answer = new (std::nothrow) Nim::UpdateMsg;
  if (answer == nullptr) throw Nim::DSMFailure(FormatId(IDS_UPDATE_OUT_OF_MEMORY).c_str());
  answer->m_msgType = Nim::infoOnly;
  answer->msgText = CORBA::string_dup("");
  msg = answer;

  const std::string op_type = writeback_context != nullptr ? writeback_context->Get("_opType") : std::string();
  CContext own_context;
  CContext* context = writeback_context;
  if (context == nullptr) {
    own_context = CContext(static_cast<const char*>(cd.trans_context), kContextSeparator);
    context = &own_context;
  }

  std::vector<std::string> in;
  in.reserve(cd.valStrings.length());
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) in.emplace_back(cd.valStrings[i]);
  std::vector<std::string> added;
  DSProtocolResult code = DS_FAILURE;
  const std::string identity = writeback_context == nullptr ? IdentityOf(cd) : std::string();
  const uint64_t failed_connects = driver_.FailedConnects();
  // The driver settles what the earlier try did: "already exists" says no
  // more than that some object holds the key, which may be another's.
  if (!identity.empty() && MayHaveBeenMade(identity)) context->Set(nim::protocol::kMayHaveBeenMadeKey, "1");
  try {
    code = driver_.ExecCommand(op_type.c_str(), in, added, context);
  } catch (const DSProtocolException& ex) {
    const std::string reason = FormatId(IDS_UPDATE_PROTOCOL_EXCEPTION, static_cast<int>(ex.Code()), ex.Remarks());
    const bool session_lost = ex.Code() == DSE_CONNECTION;
    // Without a driver nothing was tried; a login refused on the way says
    // nothing of the change.
    if (identity.empty() || ex.Code() == DSE_NO_DRIVER ||
        (session_lost && driver_.FailedConnects() != failed_connects)) {
      throw Nim::DSMFailure(reason.c_str());
    }
    return Failed(cd, identity, session_lost, false, reason,
                  session_lost ? "on a session made anew since it last failed" : "while it was connected", answer);
  }
  answer->msgObjects.length(static_cast<CORBA::ULong>(added.size()));
  for (size_t i = 0; i < added.size(); ++i) {
    answer->msgObjects[static_cast<CORBA::ULong>(i)] = CORBA::string_dup(added[i].c_str());
  }

  const int trans_id = static_cast<int>(cd.transID);
  const ResultRow row = RowFor(code, nim::text::IEquals(context->Get("_execOpType"), "DELETED"));
  if (IsLogCategoryOn(kLogCommandResults)) {
    if (row.line_id == IDS_RESULT_INVALID) {
      LogId(log::kTrace, row.line_id, trans_id, static_cast<int>(code));
    } else {
      LogId(log::kTrace, row.line_id, trans_id);
    }
  }
  if (row.result != Nim::failure) Took(identity);
  // Refused for where the object stands: nothing of this change is left
  // to settle.
  if (code == DS_ALREADY_EXISTS || code == DS_NOT_FOUND) Forget(identity);
  if (row.result == Nim::modified || (row.result == Nim::success && row.text_id == 0)) {
    if (row.result == Nim::modified) {
      answer->m_msgType = Nim::addedValue;
      if (IsLogCategoryOn(kLogUpdates)) LogAddedValues(answer->msgObjects);
    }
    return row.result;
  }
  std::string text = row.text_id == IDS_INVALID_RESULT_CODE ? FormatId(row.text_id, static_cast<int>(code))
                                                             : FormatId(row.text_id);
  const std::string remark = context->Get("_message");
  if (!remark.empty()) text += " [" + remark + "]";
  // The device refused the change itself: it is kept and offered again
  // like any failure, never dropped. Whether the device made a change whose
  // result is indeterminate (or a code no driver gives) is unknown: it is kept
  // and offered again like a change that lost its session, and its next
  // try reads the object first, so that it is made then or found made.
  // "Not found" and "already exists" say where the object stands: those
  // are answered as they are.
  const bool outcome_unknown = code == DS_INDETERMINATE || row.line_id == IDS_RESULT_INVALID;
  if (!identity.empty() && (code == DS_FAILURE || outcome_unknown)) {
    answer->msgObjects.length(0);
    return Failed(cd, identity, outcome_unknown, outcome_unknown, text,
                  outcome_unknown ? "with its outcome unknown" : "when it answered", answer);
  }
  answer->msgText = CORBA::string_dup(text.c_str());
  return row.result;
}

void UpdateApplier::TellAgent(const std::string& name, CContext& context) {
  const std::string text = name + ": " + context.PrintString("; ");
  LogId(log::kTrace, IDS_AGENT_COMMAND, text.c_str());
  try {
    driver_.ExecAgentCommand(name.c_str(), &context);
  } catch (const DSProtocolException& ex) {
    LogId(log::kError, IDS_AGENT_DSM_FAILURE, text.c_str(), ex.Remarks());
  } catch (const CORBA::SystemException& ex) {
    LogId(log::kError, IDS_AGENT_CORBA_EXCEPTION, text.c_str(), DescribeException(ex).c_str());
  }
}

}  // namespace nim::dsmhost
