// The processor's inbound road: changes from the router and the outcome of
// the changes it sent.
#include <algorithm>
#include <cctype>
#include <new>
#include <string>
#include <vector>

#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"
#include "dsmhost/dsm_processor.h"
#include "text/ascii_case.h"

namespace nim::dsmhost {
namespace {

constexpr char kAsterisks[] = "******************************";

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
  LogText(0, entry);
}

}  // namespace

Nim::UpdateResult DSMProcessor::Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_var& msg,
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
  try {
    code = ExecCommand(op_type.c_str(), in, added, context);
  } catch (const DSProtocolException& ex) {
    throw Nim::DSMFailure(
        FormatId(IDS_UPDATE_PROTOCOL_EXCEPTION, static_cast<int>(ex.Code()), ex.Remarks()).c_str());
  }
  answer->msgObjects.length(static_cast<CORBA::ULong>(added.size()));
  for (size_t i = 0; i < added.size(); ++i) {
    answer->msgObjects[static_cast<CORBA::ULong>(i)] = CORBA::string_dup(added[i].c_str());
  }

  const int trans_id = static_cast<int>(cd.transID);
  const ResultRow row = RowFor(code, nim::text::IEquals(context->Get("_execOpType"), "DELETED"));
  if (IsLogCategoryOn(kLogCommandResults)) {
    if (row.line_id == IDS_RESULT_INVALID) {
      LogId(0, row.line_id, trans_id, static_cast<int>(code));
    } else {
      LogId(0, row.line_id, trans_id);
    }
  }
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
  answer->msgText = CORBA::string_dup(text.c_str());
  return row.result;
}

void DSMProcessor::ExecAgentCommand(const std::string& name, CContext& context) {
  // An engine restored from its journal may deliver a change again whose
  // verdict the lost one had already given: the agent hears one verdict.
  if ((name == "COMMIT" || name == "COMMIT_MODIFIED" || name == "REJECT") && !NoteVerdict(context)) {
    LogMessage(1, "Change %s already has its verdict; the repeated %s is not passed to the agent.",
               context.Get("_tid").c_str(), name.c_str());
    return;
  }
  TellAgent(name, context);
}

void DSMProcessor::TellAgent(const std::string& name, CContext& context) {
  const std::string text = name + ": " + context.PrintString("; ");
  LogId(0, IDS_AGENT_COMMAND, text.c_str());
  try {
    DSMProtocol::ExecAgentCommand(name.c_str(), &context);
  } catch (const DSProtocolException& ex) {
    LogId(3, IDS_AGENT_DSM_FAILURE, text.c_str(), ex.Remarks());
  } catch (const CORBA::SystemException& ex) {
    LogId(3, IDS_AGENT_CORBA_EXCEPTION, text.c_str(), DescribeException(ex).c_str());
  }
}

void DSMProcessor::EndTransaction(const std::string& qid) {
  // Only a number this host gave closes anything: an empty or foreign text
  // must not close transaction 0 and everything before it.
  if (qid.empty() || qid.size() > 18) return;
  for (const char c : qid) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return;
  }
  const long number = std::stol(qid);
  // A number sent to a lost router is no longer in the governor: its late
  // endTrans frees no place of the new router's changes.
  governor_.Release(number);
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  const auto found = std::find_if(in_flight_.begin(), in_flight_.end(),
                                  [number](const InFlight& entry) { return entry.qid == number; });
  if (found == in_flight_.end()) return;
  // The restored engine reports each change of the lost one on its own; a
  // live router closes in the order it was sent to: everything it was sent
  // before this number is closed with it, but nothing another router holds.
  const bool orphaned = found->orphaned;
  const long attachment = found->attachment;
  const auto closes = [&](const InFlight& entry) {
    return entry.qid == number || (!orphaned && !entry.orphaned && entry.attachment == attachment);
  };
  auto last = found + 1;
  for (auto it = in_flight_.begin(); it != last;) {
    if (!closes(*it)) {
      ++it;
      continue;
    }
    if (it->verdict_told) RememberSettledLocked(it->qid);
    it = in_flight_.erase(it);
    --last;
  }
}

void DSMProcessor::RememberSettledLocked(long qid) {
  settled_.push_back(qid);
  if (settled_.size() > kSettledKept) settled_.pop_front();
}

bool DSMProcessor::NoteVerdict(const CContext& context) {
  const std::string qid = context.Get("_qid");
  if (qid.empty() || context.Get("_tid") == "-1") return true;
  std::lock_guard<std::mutex> lock(in_flight_mutex_);
  for (InFlight& entry : in_flight_) {
    if (entry.type != ItemType::kChange || std::to_string(entry.qid) != qid) continue;
    if (entry.verdict_told) return false;
    entry.verdict_told = true;
    return true;
  }
  return std::none_of(settled_.begin(), settled_.end(), [&qid](long n) { return std::to_string(n) == qid; });
}

}  // namespace nim::dsmhost
