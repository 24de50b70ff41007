#pragma once
// The two forms of a call vector and the way between them: the change-node
// form (korvathVectorCall with its steps under orgu<ou:"Steps">) that travels
// between DSMs, and ZQMVectors::CallVector that the directory store keeps.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vectors/vector_store.h"

namespace nim::protocol {
class CNode;
class CWinConfigEx;
}  // namespace nim::protocol

namespace nim::ldap {

// Leaves below a node by full name, in walk order; a deleted leaf has an
// empty value and a name met twice keeps its first value.
using FlatLeaves = std::vector<std::pair<std::string, std::string>>;
FlatLeaves FlattenLeaves(nim::protocol::CNode* node);

// The configured names never taken over as vector attributes
// ([korvathVectorCall] IgnoreAttrNumber, IgnoreAttr1..n; empty ones skipped).
std::vector<std::string> ReadIgnoreList(nim::protocol::CWinConfigEx& config);

// Step number and attribute name of a leaf name below orgu<ou:"Steps">;
// false when either is missing.
bool ParseStepId(const std::string& leaf_name, int* step, std::string* attribute);

// Builds a vector from the node and adds it to the store; false when the
// node has no korvathVectorCall.korvVectorNumber.
bool ApplyVectorChange(ZQMVectors::VectorStore& store, nim::protocol::CNode* node, const std::vector<std::string>& ignore);

// korvVectorName (or korvvectorname) and every step attribute set empty.
void ClearVectorValues(ZQMVectors::CallVector& vector);

// The change-descriptor lines of the vector: its attributes, then each
// step's attributes by step number.
std::vector<std::string> BuildVectorLines(ZQMVectors::CallVector& vector);

}  // namespace nim::ldap
