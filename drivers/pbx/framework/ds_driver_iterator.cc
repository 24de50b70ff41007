#include "framework/ds_driver_iterator.h"

#include <exception>

#include "framework/ds_driver_base.h"

using nim::protocol::CContext;
using nim::protocol::CNode;
using nim::protocol::DSE_COMMAND;
using nim::protocol::DSProtocolException;
using nim::protocol::DSProtocolStatus;
using nim::protocol::DSProtocolResult;
using nim::protocol::DS_SUCCESS;
using nim::protocol::DS_SUCCESS_MODIFIED;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NODE_OP_QUERY;
using nim::protocol::NodeOpType;

namespace nim::dsdriver {

DSDriverIterator::~DSDriverIterator() { CleanVector(); }

int DSDriverIterator::ReadObject(CNode*& out) {
  out = nullptr;
  if (index_ < 0 || static_cast<size_t>(index_) >= nodes_.size()) return 0;
  CNode* node = nodes_[static_cast<size_t>(index_)];
  // The listed node stands for the object; a read asks for all of it,
  // except that a removed object stays a removal.
  const NodeOpType saved = node->GetOpType();
  if (saved != NODE_OP_DELETED) node->SetOpType(NODE_OP_QUERY);
  CNode* result = nullptr;
  DSProtocolResult answer;
  CContext context;
  try {
    answer = owner_->ExecCommand("Read", node, result, &context);
  } catch (...) {
    node->SetOpType(saved);
    delete result;
    throw;
  }
  node->SetOpType(saved);
  if (answer == DS_SUCCESS || answer == DS_SUCCESS_MODIFIED) {
    out = result;
    return 1;
  }
  delete result;
  // Objects remain: a read that failed is no end of the listing, or the
  // host would close the synchronisation as complete without them.
  std::string message = context.Get("_message");
  if (message.empty()) message = "result " + std::to_string(static_cast<int>(answer));
  throw DSProtocolException(DSE_COMMAND,
                            DSProtocolStatus(DSProtocolStatus::CONN_UNKNOWN, DSProtocolStatus::CONN_UNKNOWN, 0),
                            ("Reading an object of " + node->GetName() + " failed: " + message).c_str());
}

int DSDriverIterator::Skip() {
  ++index_;
  return static_cast<size_t>(index_) < nodes_.size() ? 1 : 0;
}

int DSDriverIterator::Reset() {
  index_ = 0;
  return nodes_.empty() ? 0 : 1;
}

CNode* DSDriverIterator::TakeNode(int index, bool remove) {
  if (index == -2) index = index_;
  if (index == -1) index = static_cast<int>(nodes_.size()) - 1;
  if (index < 0 || static_cast<size_t>(index) >= nodes_.size()) return nullptr;
  CNode* node = nodes_[static_cast<size_t>(index)];
  if (remove) nodes_.erase(nodes_.begin() + index);
  return node;
}

void DSDriverIterator::CleanVector() {
  for (CNode* node : nodes_) delete node;
  nodes_.clear();
  index_ = 0;
  status_ = 0;
}

}  // namespace nim::dsdriver
