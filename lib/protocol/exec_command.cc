// DSMProtocol::ExecCommand: how a change that the sync engine sent reaches
// the store. The lines become a tree, a pre-query finds out whether the
// object exists, the type's policies may turn an ADD into a MODIFY or back,
// the head rule may rewrite the command, the driver writes it, and when the
// rule added values the object is read back so that what the store now
// holds beyond the request is reported.

#include <memory>
#include <string>
#include <vector>

#include "protocol/dsm_protocol.h"
#include "protocol/earlier_try.h"
#include "protocol/formatter.h"
#include "protocol/messages.h"
#include "protocol/messenger.h"
#include "text/ascii_case.h"

namespace nim::protocol {

using namespace nim::protocol_msg;

namespace {

DSMProtocol::CmdType Classify(const std::string& opType) {
  if (opType == "ADD") return DSMProtocol::CMD_ADD;
  if (opType == "MODIFY") return DSMProtocol::CMD_MODIFY;
  if (opType == "DELETED") return DSMProtocol::CMD_DELETED;
  if (opType == "SYNCH") return DSMProtocol::CMD_SYNCH;
  return DSMProtocol::CMD_OTHER;
}

// Owns a tree that a driver call may store through a CNode*&.
struct TreeSlot {
  CNode* tree = nullptr;
  TreeSlot() = default;
  TreeSlot(const TreeSlot&) = delete;
  TreeSlot& operator=(const TreeSlot&) = delete;
  ~TreeSlot() { Clear(); }
  void Clear() {
    delete tree;
    tree = nullptr;
  }
  CNode* Take() {
    CNode* taken = tree;
    tree = nullptr;
    return taken;
  }
};

}  // namespace

DSProtocolResult DSMProtocol::ExecCommand(const char* opType, const std::vector<std::string>& in,
                                          std::vector<std::string>& out, CContext* context) {
  IfNullThrowError();
  DriverLock lock(*this, timeouts_.command, "Driver busy on command request");
  if (!lock || driver_ == nullptr) return DS_FAILURE;

  // Each run of the rule clears its inputs, so the origin is handed over
  // again for each try; without a context nobody named the originator.
  const std::string originator = context != nullptr ? context->Get("_originator", "unknown") : "unknown";

  std::string operation = opType != nullptr ? opType : "";
  std::string descriptor_operation;
  std::vector<CNodeList*> parsed;
  const int read = GWProtocolFormatter::GetFormatter()->GWToProtocol(in, parsed, &descriptor_operation);
  std::vector<std::unique_ptr<CNode>> nodes(parsed.begin(), parsed.end());
  if (operation.empty()) operation = descriptor_operation;
  if (context != nullptr) context->Set("_execOpType", operation);

  // The formatter reads a descriptor whole or not at all, so a change is
  // never applied in part.
  if (read != 0 || nodes.empty()) {
    ConvertMessage(msg::MSG_ERROR, IDS_DATA_FORMAT_ERROR);
    return DS_FAILURE;
  }
  if (nodes.size() > 1) ConvertMessage(msg::MSG_WARNING, IDS_MULTIPLE_LIST_NODES);

  TreeSlot result;
  const DSProtocolResult code = WithReconnect("ExecCommand", [&] {
    // A second try starts from the change as it arrived, not as the first
    // try's rule and policies left it.
    result.Clear();
    std::unique_ptr<CNode> command(nodes.front()->Clone(nullptr));
    std::string attempt_operation = operation;
    rule_runner_.SetOrigin(originator);
    return HandleExecCommand(attempt_operation, command.get(), result.tree, context);
  });

  if (result.tree != nullptr) {
    GWProtocolFormatter::GetFormatter()->ProtocolToGW(result.tree, out, nullptr, "", "", "", 0);
  }
  return code;
}

DSProtocolResult DSMProtocol::HandleExecCommand(std::string& opType, CNode* node, CNode*& result,
                                                CContext* context) {
  CmdType kind = Classify(opType);
  if (kind == CMD_DELETED || kind == CMD_OTHER) return ExecCommandPassthrough(kind, opType, node, result, context);

  TreeSlot found;
  DSProtocolResult code = DS_FAILURE;
  // An addition an earlier try of which may have made it: the driver
  // alone can read whether the object found is the change's.
  const bool settling = kind == CMD_ADD && context != nullptr && context->Get(kMayHaveBeenMadeKey) == "1";
  if (!ExecCommandPrequery(node, found.tree, code, kind, opType) && !(settling && code == DS_ALREADY_EXISTS)) {
    // The store's reason for a failed look-up is the command's reason.
    const std::string reason = prequery_context_.Get("_message");
    if (context != nullptr && !reason.empty()) {
      context->Set("_message", reason);
      const std::string kind_of_error = prequery_context_.Get("DSMErrType");
      if (!kind_of_error.empty()) context->Set("DSMErrType", kind_of_error);
    }
    return code;
  }

  // The command as it was before the rule, the request against which the
  // re-read object is compared.
  std::unique_ptr<CNode> before;
  bool value_added = false;
  if (!id_.empty() && rules_) {
    before.reset(node->Clone(nullptr));
    ExecCommandPrerule(node, found.tree, value_added);  // a failed rule is logged; the command goes on
  }

  const std::string directive = node->GetValue("dsmdirective");
  if (nim::text::IEquals(directive, "ABORT")) return DS_IGNORED;
  if (nim::text::IEquals(directive, "REFRESH") && refresher_) {
    delete result;
    result = found.Take();
    return result != nullptr ? DS_SUCCESS_MODIFIED : DS_IGNORED;
  }

  code = driver_->ExecCommand(opType.c_str(), node, result, context);
  ConvertMessage(msg::MSG_TRACE, IDS_COMMAND_RESULT, opType.c_str(), static_cast<int>(code));

  if (value_added && (code == DS_SUCCESS || code == DS_SUCCESS_MODIFIED)) {
    CNode* difference =
        ExecCommandDifference(found.tree, before.get(), code == DS_SUCCESS_MODIFIED ? result : nullptr);
    if (difference != nullptr) {
      ConvertMessage(msg::MSG_TRACE, "***DEBUG: Difference Detected, marking as SUCCESS_MODIFIED");
      delete result;
      result = difference;
      code = DS_SUCCESS_MODIFIED;
    }
  }
  return code;
}

bool DSMProtocol::ExecCommandPrequery(CNode* node, CNode*& found, DSProtocolResult& code, CmdType& kind,
                                      std::string& opType) {
  const std::string type = node->GetName();
  const bool synch = kind == CMD_SYNCH;
  // SYNCH writes the object whether or not it exists.
  const bool modify_add = synch || ModifyAddOk(type);
  if (synch) {
    kind = CMD_MODIFY;
    opType = "MODIFY";
  }

  ConvertMessage(msg::MSG_TRACE, "Invoking PreQuery ExecCommand");
  prequery_context_.RemoveAll();
  code = driver_->ExecCommand("QUERY", node, found, &prequery_context_);
  ConvertMessage(msg::MSG_TRACE, IDS_COMMAND_RESULT, "QUERY", static_cast<int>(code));

  switch (code) {
    case DS_SUCCESS:
    case DS_SUCCESS_MODIFIED:
      if (kind == CMD_ADD) {
        if (!AddModifyOk(type)) {
          code = DS_ALREADY_EXISTS;
          return false;
        }
        ConvertMessage(msg::MSG_TRACE, IDS_ADD_BECAME_MODIFY);
        kind = CMD_MODIFY;
        opType = "MODIFY";
      }
      return true;
    case DS_NOT_FOUND:
      // A missing object has no before image, whatever the driver left.
      delete found;
      found = nullptr;
      if (kind == CMD_MODIFY) {
        if (!modify_add) return false;
        if (!synch) ConvertMessage(msg::MSG_TRACE, IDS_MODIFY_BECAME_ADD);
        kind = CMD_ADD;
        opType = "ADD";
      }
      return true;
    default:
      // Only DS_NOT_FOUND says the object is missing. A store that failed to
      // answer (DS_FAILURE and the rest) says nothing about it, and a MODIFY
      // turned into an ADD on that ground could overwrite a live object.
      return false;
  }
}

bool DSMProtocol::ExecCommandPrerule(CNode* node, CNode* found, bool& valueAdded) {
  rule_runner_.SetBeforeImage(found);
  rule_runner_.SetAfterImage(node);
  rule_runner_.SetModule(id_);
  if (!rule_runner_.IsReady()) return false;
  if (!rule_runner_.Run()) {
    ConvertMessage(msg::MSG_ERROR, IDS_RULES_ERROR);
    ConvertMessage(msg::MSG_ERROR, "%s", rule_runner_.GetError().c_str());
    return false;
  }
  ConvertMessage(msg::MSG_TRACE, IDS_RULES_OK);
  valueAdded = rule_runner_.IsValueAdded();
  return true;
}

CNode* DSMProtocol::ExecCommandDifference(CNode* found, CNode* before, CNode* written) {
  TreeSlot reread;
  DSProtocolResult code = DS_FAILURE;
  bool read = false;
  try {
    CContext empty;
    code = driver_->ExecCommand("QUERY", written != nullptr ? written : before, reread.tree, &empty);
    ConvertMessage(msg::MSG_TRACE, "Requery result = %d", static_cast<int>(code));
    read = code == DS_SUCCESS && reread.tree != nullptr;
  } catch (...) {
    // The write itself succeeded; a failed read-back only loses the report
    // of added values.
  }
  if (!read) {
    ConvertMessage(msg::MSG_WARNING, "Object could not be read after successful write.  Assuming no value-added.");
    return nullptr;
  }
  if (reread.tree->ExtractDelta(found, before, NODE_OP_NONE) != 0) return nullptr;
  return reread.Take();
}

DSProtocolResult DSMProtocol::ExecCommandPassthrough(CmdType kind, std::string& opType, CNode* node, CNode*& result,
                                                     CContext* context) {
  ConvertMessage(msg::MSG_TRACE, "Invoking Passthrough Command (%s)", opType.c_str());
  const DSProtocolResult code = driver_->ExecCommand(opType.c_str(), node, result, context);
  ConvertMessage(msg::MSG_TRACE, IDS_COMMAND_RESULT, opType.c_str(), static_cast<int>(code));
  if (kind != CMD_DELETED) return code;

  // A delete of an object that is already gone has done its work.
  switch (code) {
    case DS_NOT_FOUND:
      return DS_SUCCESS;
    case DS_SUCCESS_MODIFIED:
      delete result;
      result = nullptr;
      return DS_SUCCESS;
    case DS_FAILURE: {
      TreeSlot tested;
      const DSProtocolResult test = driver_->ExecCommand("TEST", node, tested.tree, context);
      return test == DS_NOT_FOUND ? DS_SUCCESS : DS_FAILURE;
    }
    default:
      return code;
  }
}

}  // namespace nim::protocol
