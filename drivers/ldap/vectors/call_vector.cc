/*
 * Turns a tree of change nodes into a stored call vector, and a call vector back into change
 * lines. ApplyVectorChange flattens the tree to full leaf names, takes the vector number out
 * first, then sorts the remaining leaves: names with the steps marker go through ParseStepId to a
 * step, the others become attributes of the vector under their last name part. BuildVectorLines
 * writes the name form that ParseStepId reads, so the two must change together.
 */
#include "vectors/call_vector.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "protocol/change_node.h"
#include "protocol/win_config.h"
#include "text/ascii_case.h"

using nim::protocol::CNode;
using nim::protocol::CWinConfigEx;
using nim::protocol::NODE_LEAF;
using nim::protocol::NODE_OP_DELETED;
using nim::protocol::NodePosition;

using nim::text::IEquals;

namespace nim::ldap {
namespace {

constexpr const char* kRoot = "korvathVectorCall";
constexpr const char* kNumberLeaf = "korvathVectorCall.korvVectorNumber";
constexpr const char* kStepsMarker = "ou:\"Steps\"";
constexpr const char* kStepKey = "korvStepID:\"";

// Leaf names that describe the change, not the vector.
constexpr const char* kNeverTaken[] = {"Replicate", "opTypeX", "loginID", "anncExtFrom", "anncExtSet", "anncOp"};

void Flatten(CNode* node, FlatLeaves& out, std::set<std::string>& seen) {
  NodePosition position = 0;
  for (CNode* child = node->Get1stChildPtr(&position); child; child = node->GetNextChildPtr(&position)) {
    if (child->GetType() != NODE_LEAF) {
      Flatten(child, out, seen);
      continue;
    }
    const std::string name = child->GetFullName();
    // The set is shared by the whole recursion, so a name repeated in another branch is dropped
    // too; the comparison is case-sensitive.
    if (!seen.insert(name).second) continue;
    // A deleted leaf stays in the list, so that ApplyVectorChange sets the attribute empty instead
    // of leaving it out.
    out.emplace_back(name, child->GetOpType() == NODE_OP_DELETED ? std::string() : child->GetValue(""));
  }
}

bool ReadDecimal(const std::string& text, int* number) {
  if (text.empty()) return false;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  // strtol stops at the first character it cannot use: "12a" leaves end at the 'a' and fails,
  // while "-3" passes. On failure *number is untouched.
  if (*end != '\0' || value < INT32_MIN || value > INT32_MAX) return false;
  *number = static_cast<int>(value);
  return true;
}

}  // namespace

FlatLeaves FlattenLeaves(CNode* node) {
  FlatLeaves out;
  std::set<std::string> seen;
  if (node) Flatten(node, out, seen);
  return out;
}

std::vector<std::string> ReadIgnoreList(CWinConfigEx& config) {
  std::vector<std::string> names;
  // Without a configured count the default of -1 keeps the loop from running; a gap in the
  // numbering does not end the list.
  const int count = config.GetInt(kRoot, "IgnoreAttrNumber", -1);
  for (int i = 1; i <= count; ++i) {
    const std::string name = config.GetString(kRoot, ("IgnoreAttr" + std::to_string(i)).c_str(), "");
    if (!name.empty()) names.push_back(name);
  }
  return names;
}

bool ParseStepId(const std::string& leaf_name, int* step, std::string* attribute) {
  const size_t dot = leaf_name.rfind('.');
  if (dot == std::string::npos || dot + 1 >= leaf_name.size()) return false;
  const std::string path = leaf_name.substr(0, dot);
  // In korvathVectorStep<korvStepID:"3">.abc the last dot gives the attribute abc, and the text
  // between the key and the next quote gives step 3. A name that ends at the step itself has its
  // last dot further left, so the key is not in path and both outputs stay untouched.
  const size_t key = path.rfind(kStepKey);
  if (key == std::string::npos) return false;
  const size_t begin = key + std::string(kStepKey).size();
  const size_t end = path.find('"', begin);
  if (end == std::string::npos || !ReadDecimal(path.substr(begin, end - begin), step)) return false;
  *attribute = leaf_name.substr(dot + 1);
  return true;
}

bool ApplyVectorChange(ZQMVectors::VectorStore& store, CNode* node, const std::vector<std::string>& ignore) {
  FlatLeaves leaves = FlattenLeaves(node);
  ZQMVectors::CallVector vector;
  bool numbered = false;
  for (auto it = leaves.begin(); it != leaves.end(); ++it) {
    if (!IEquals(it->first, kNumberLeaf)) continue;
    int number = 0;
    // A number that is not one cannot name an entry.
    if (!ReadDecimal(it->second, &number)) return false;
    vector.SetNumber(number);
    // Taken out so that the loop below does not set the number again as an attribute; the erase
    // invalidates the iterator, hence the break.
    leaves.erase(it);
    numbered = true;
    break;
  }
  if (!numbered) return false;
  for (const auto& [name, value] : leaves) {
    if (name.find(kStepsMarker) == std::string::npos) {
      const size_t dot = name.rfind('.');
      if (dot == std::string::npos) continue;
      const std::string attribute = name.substr(dot + 1);
      bool skip = false;
      for (const auto& i : ignore) skip = skip || IEquals(i, attribute);
      for (const char* n : kNeverTaken) skip = skip || IEquals(n, attribute);
      if (!skip) vector.SetAttribute(attribute, value);
    } else {
      int step = 0;
      std::string attribute;
      // A step leaf without a readable step number is dropped alone; the rest of the vector is
      // still stored.
      if (ParseStepId(name, &step, &attribute)) vector.SetStepAttribute(step, attribute, value);
    }
  }
  store.AddVector(vector);
  return true;
}

void ClearVectorValues(ZQMVectors::CallVector& vector) {
  vector.SetAttribute(vector.HasAttribute("korvVectorName") ? "korvVectorName" : "korvvectorname", "");
  // Walks a copy of the steps, because SetStepAttribute changes the vector they come from.
  for (const auto& step : std::vector<ZQMVectors::VectorStep>(vector.Steps())) {
    for (const auto& [name, value] : step.Attributes()) vector.SetStepAttribute(step.Number(), name, "");
  }
}

std::vector<std::string> BuildVectorLines(ZQMVectors::CallVector& vector) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : vector.Attributes()) lines.push_back(std::string(kRoot) + "." + name + "=" + value);
  // By step number, as the PBX lists them.
  std::vector<const ZQMVectors::VectorStep*> steps;
  for (const auto& step : vector.Steps()) steps.push_back(&step);
  // Pointers are sorted, so the vector keeps its own order; steps with equal numbers stay in
  // stored order.
  std::stable_sort(steps.begin(), steps.end(), [](auto* a, auto* b) { return a->Number() < b->Number(); });
  for (const auto* step_ptr : steps) {
    const auto& step = *step_ptr;
    const std::string prefix = std::string(kRoot) + ".orgu<ou:\"Steps\">.korvathVectorStep<korvStepID:\"" +
                               std::to_string(step.Number()) + "\">.";
    for (const auto& [name, value] : step.Attributes()) lines.push_back(prefix + name + "=" + value);
  }
  return lines;
}

}  // namespace nim::ldap
