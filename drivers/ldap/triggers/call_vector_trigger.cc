/*
 * Turns a trigger message on a call-vector entry into change lines and hands them to a notify
 * callback. InterceptVector runs the chain: VectorFromMessage builds the vector, TestVectorAccess
 * writes a probe entry through the user's own directory handle, and the lines are built and
 * notified only after that succeeds. An exempt user passes without the probe. An exception while
 * reading or testing becomes a message in the context and an empty answer.
 */
#include "triggers/call_vector_trigger.h"

#include <cstdlib>

#include "protocol/messenger.h"
#include "text/ascii_case.h"
#include "triggers/attribute_name.h"
#include "vectors/call_vector.h"

using nim::protocol::CContext;
using nim::protocol::ConvertMessage;
namespace msg = nim::protocol::msg;

using nim::text::IEquals;

namespace nim::ldap {
namespace {

// Directory bookkeeping, never part of a vector.
constexpr const char* kSkipped[] = {"objectclass", "distinguishedname", "instancetype", "name",        "objectcategory",
                                    "objectguid",  "usnchanged",        "usncreated",   "whenchanged", "whencreated"};
constexpr int kDelete = 1;

}  // namespace

ZQMVectors::CallVector VectorFromMessage(const VectorTriggerMessage& message) {
  ZQMVectors::CallVector vector;
  for (const auto& attribute : message.attributes) {
    // A delete has its values on the old side; the other operations are read from the new side.
    const auto& values = message.operation == kDelete ? attribute.old_values : attribute.new_values;
    if (IEquals(attribute.name, "korvVectorSteps")) {
      if (!values.empty()) {
        vector.SetStepsBuffer(values.front().data(), values.front().size());
        vector.RebuildSteps();
      }
      continue;
    }
    bool skip = false;
    for (const char* name : kSkipped) skip = skip || IEquals(name, attribute.name);
    if (skip) continue;
    vector.SetAttribute(attribute.name, values.empty() ? std::string() : values.front());
  }
  // These names come out of the packed steps, so a check of the message's own attribute names does
  // not cover them.
  for (const auto& step : vector.Steps()) {
    for (const auto& [name, value] : step.Attributes()) {
      const std::string refusal = CCLDAP::RefuseAttributeName(name);
      if (!refusal.empty()) throw ZQMVectors::ZQMVecException("Step " + std::to_string(step.Number()) + ": " + refusal);
    }
  }
  for (const auto& name : vector.GetAttributeNames()) {
    if (IEquals(name, "korvVectorNumber")) {
      // atoi reads leading digits only: "12x" gives 12 and "abc" gives 0.
      vector.SetNumber(std::atoi(vector.GetAttribute(name).c_str()));
      break;
    }
  }
  return vector;
}

bool TestVectorAccess(const ZQMVectors::CallVector& vector, LDAP* user_handle, const std::string& parent_dn,
                      bool exempt) {
  if (exempt) return true;
  if (!user_handle) return false;
  // The probe is a copy, so the caller's vector keeps its real number for the change lines.
  ZQMVectors::CallVector probe(vector);
  probe.SetNumber(kAccessTestNumber);
  ZQMVectors::VectorStore store(user_handle, parent_dn, false);
  store.AddVector(probe);
  // A test entry an earlier test could not remove goes first.
  store.DeleteVectorEntry(kAccessTestNumber);
  store.GetVector(-1).MarkChanged();
  try {
    // Only a ZQMVecException from Save counts as a refusal. Other exceptions, and those thrown by
    // the store calls above, are left to the handlers in InterceptVector.
    store.Save();
  } catch (const ZQMVectors::ZQMVecException&) {
    return false;
  }
  if (!store.DeleteVector(kAccessTestNumber)) {
    ConvertMessage(msg::MSG_WARNING, "The access test entry %s could not be removed.",
                   store.VectorDN(kAccessTestNumber).c_str());
  }
  return true;
}

std::string InterceptVector(const VectorTriggerMessage& message, CContext& context, const std::string& parent_dn,
                            LDAP* user_handle, bool exempt, const VectorNotify& notify) {
  try {
    ZQMVectors::CallVector vector = VectorFromMessage(message);
    // Clearing comes before the access test, so for a delete the probe too is written from the
    // cleared vector.
    if (message.operation == kDelete) ClearVectorValues(vector);
    if (!exempt && (context.Get("_originator").empty() || context.Get("_password").empty())) return std::string();
    if (!TestVectorAccess(vector, user_handle, parent_dn, exempt)) return std::string();
    std::vector<std::string> lines = BuildVectorLines(vector);
    if (message.operation == 0) lines.push_back("korvathVectorCall.opType=ADD");
    if (message.operation == 2) lines.push_back("korvathVectorCall.opType=MODIFY");
    if (notify) {
      const long tid = notify(lines, context);
      if (tid < 0) {
        context.Set("DSMErrType", "DSM");
        context.Set("_message", "The change could not be handed to the gateway");
        return std::string();
      }
      context.Set("_tid", std::to_string(tid));
    }
    // Also reached when notify is null; no _tid is set in that case.
    return "1";
  } catch (const ZQMVectors::ZQMVecException& e) {
    ConvertMessage(msg::MSG_ERROR, "A call-vector change could not be read: %s", e.what());
    context.Set("DSMErrType", "DSM");
    context.Set("_message", e.Text());
  } catch (const std::exception& e) {
    ConvertMessage(msg::MSG_ERROR, "A call-vector change could not be read: %s", e.what());
    context.Set("DSMErrType", "DSM");
    // The exception's own text goes to the log alone, unlike the text of a vector error above.
    context.Set("_message", "The call-vector change could not be read");
  }
  return std::string();
}

}  // namespace nim::ldap
