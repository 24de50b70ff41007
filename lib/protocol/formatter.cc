#include "protocol/formatter.h"

#include <map>

namespace nim::protocol {

namespace {

constexpr const char* kHolderName = "GLOBAL_X#Z";

// Steps of a path, counted generously: every ".", "[" and "<" may begin one.
int CountPathSteps(const std::string& path) {
  int steps = 1;
  for (const char c : path) {
    if (c == '.' || c == '[' || c == '<') ++steps;
  }
  return steps;
}

}  // namespace

GWProtocolFormatter* GWProtocolFormatter::GetFormatter() {
  static GWProtocolFormatter instance;
  return &instance;
}

bool GWProtocolFormatter::SplitLine(const std::string& line, std::string& path, std::string& value) {
  size_t eq = std::string::npos;
  // A keyed step runs from "<" to the first ">", as addressing reads it; an
  // "=" inside it belongs to a key value.
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '=') {
      eq = i;
      break;
    }
    if (line[i] == '<') {
      const size_t close = line.find('>', i);
      if (close == std::string::npos) break;
      i = close;
    }
  }
  if (eq == std::string::npos) eq = line.find('=');
  if (eq == std::string::npos) return false;
  path.assign(line, 0, eq);
  value.assign(line, eq + 1, std::string::npos);
  return true;
}

int GWProtocolFormatter::ProtocolToGW(const CNode* top, std::vector<std::string>& lines, std::string* opText,
                                      const std::string& annQual, const std::string& annOp,
                                      const std::string& loginId, int syncMode) const {
  if (top == nullptr) return 0;
  std::vector<std::string> out;
  ProcessNode(top, out, NODE_OP_NONE, annQual, annOp, loginId, syncMode);
  lines.insert(lines.end(), std::make_move_iterator(out.begin()), std::make_move_iterator(out.end()));
  if (opText != nullptr) *opText = CNode::GetStateStringToken(top->GetOpType());
  return 0;
}

int GWProtocolFormatter::ProcessNode(const CNode* node, std::vector<std::string>& lines, int inheritedOp,
                                     const std::string& annQual, const std::string& annOp,
                                     const std::string& loginId, int syncMode) const {
  // Walking and reading do not change the tree; the node interface has no
  // const iteration.
  auto* n = const_cast<CNode*>(node);
  const std::string g = node->GetFullName(nullptr, nullptr);
  // The top node is processed first, so its marker is the first line; the
  // nodes below it never add another.
  if (syncMode == 1) lines.push_back(g + ".opTypeX=SYNC_BEGIN");
  if (syncMode == 2) lines.push_back(g + ".opTypeX=SYNC_IN_PROGRESS");

  const int op = node->GetOpType() != NODE_OP_NONE ? node->GetOpType() : inheritedOp;
  if (node->GetType() == NODE_LEAF) {
    lines.push_back(g + "=" + n->GetValue(""));
    const std::string old = n->GetOldValue("");
    if (!old.empty()) lines.push_back(g + ".oldValue=" + old);
  } else {
    NodePosition position = 0;
    for (CNode* child = n->Get1stChildPtr(&position); child != nullptr; child = n->GetNextChildPtr(&position)) {
      // A removed object takes its sub-objects with it; only its own
      // attributes are named.
      if (op == NODE_OP_DELETED && child->GetType() != NODE_LEAF) continue;
      ProcessNode(child, lines, op, std::string(), std::string(), std::string(), 0);
    }
  }
  if (op != inheritedOp || op == NODE_OP_DELETED) {
    lines.push_back(g + ".opType=" + (op == NODE_OP_QUERY ? "MODIFY" : CNode::GetStateStringToken(op)));
  }
  if (!loginId.empty()) {
    lines.push_back(g + ".loginId=" + loginId);
    const size_t ext = annQual.find("EXT");
    if (ext != std::string::npos) {
      // "<set> EXT <from>": one separator character on each side of EXT.
      lines.push_back(g + ".anncExtFrom=" + (ext + 4 <= annQual.size() ? annQual.substr(ext + 4) : std::string()));
      lines.push_back(g + ".anncExtSet=" + (ext >= 1 ? annQual.substr(0, ext - 1) : std::string()));
      lines.push_back(g + ".anncOp=" + annOp);
    }
  }
  return 0;
}

int GWProtocolFormatter::GWToProtocol(const std::vector<std::string>& lines, std::vector<CNodeList*>& trees,
                                      std::string* opText) const {
  CNodeList holder(nullptr, kHolderName, nullptr, 0);
  // The operation lines of the top nodes ("user.opType=..."), by top name,
  // and the holder's own bare "opType" line.
  std::map<std::string, std::string, CStringICompare> rootOps;
  std::string bareOp;
  std::string path;
  std::string value;
  for (const auto& line : lines) {
    if (!SplitLine(line, path, value)) return -1;
    if (CountPathSteps(path) > kMaxChangePathSteps) return -1;
    int status = 0;
    std::string first;
    std::string second;
    if (const char* rest = holder.ParseAddressingString(path.c_str(), first, &status)) {
      if (first == "opType") {
        bareOp = value;
      } else if (holder.ParseAddressingString(rest, second, &status) != nullptr && second == "opType") {
        rootOps[first] = value;
      }
    }
    status = 0;
    holder.SetValue(path.c_str(), value.c_str(), nullptr, &status);
    if (status != 0) return -1;
  }

  // Nothing reaches the caller unless the whole text was read: a half-read
  // change must never be applied.
  std::vector<CNodeList*> read;
  auto discard = [&read]() {
    for (CNodeList* tree : read) delete tree;
    return -1;
  };
  NodePosition position = 0;
  for (CNode* child; (child = holder.Get1stChildPtr(&position)) != nullptr;) {
    holder.AbortIterator(&position);
    if (holder.DetachChild(child) != child) return discard();
    auto* tree = child->GetType() == NODE_LIST ? dynamic_cast<CNodeList*>(child) : nullptr;
    if (tree == nullptr) {
      delete child;
      return discard();
    }
    read.push_back(tree);
  }

  if (opText != nullptr && !read.empty()) {
    const auto it = rootOps.find(read.front()->GetRelativeName());
    if (it != rootOps.end() && !it->second.empty()) {
      *opText = it->second;
    } else if (!bareOp.empty()) {
      *opText = bareOp;
    } else {
      *opText = CNode::GetStateStringToken(read.front()->GetOpType());
    }
  }
  trees.insert(trees.end(), read.begin(), read.end());
  return 0;
}

}  // namespace nim::protocol
