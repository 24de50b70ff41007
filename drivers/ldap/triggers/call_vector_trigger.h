#pragma once
// A directory change to a call-vector entry, reported by the trigger agent,
// turned into the change-descriptor lines of a korvathVectorCall object. The
// trigger path calls InterceptVector under the driver lock once it has put
// _originator and _password into the context and bound the agent-user store
// as that user.

#include <functional>
#include <string>
#include <vector>

#include "protocol/context.h"
#include "vectors/vector_store.h"

typedef struct ldap LDAP;

namespace nim::ldap {

// What InterceptVector needs of one trigger message.
struct VectorTriggerMessage {
  struct Attribute {
    std::string name;
    std::vector<std::string> old_values;
    std::vector<std::string> new_values;
  };
  // The trigger's OperationType: 0 add, 1 delete, 2 modify, 3 modrdn.
  int operation = 0;
  std::vector<Attribute> attributes;
};

// The number of the entry the access test writes and removes again: the PBX
// numbers its vectors from 1, so no real vector is ever touched by it.
constexpr int kAccessTestNumber = -9999;

// Builds the vector a message describes (steps decoded from korvVectorSteps;
// directory bookkeeping attributes skipped). Throws ZQMVecException for
// packed steps beyond the step limit or a step attribute name that is not a
// plain attribute name (it would become a step of the change's paths).
ZQMVectors::CallVector VectorFromMessage(const VectorTriggerMessage& message);

// May the user write vectors under parent_dn? An exempt user may; otherwise
// the vector is written as the reserved test entry with user_handle (the
// directory bound as the user; null fails) and removed again.
bool TestVectorAccess(const ZQMVectors::CallVector& vector, LDAP* user_handle, const std::string& parent_dn,
                      bool exempt);

// Notifies the change through notify (null: nothing is notified) and answers
// "1", with the host's transaction number in the context's _tid; an empty
// text, the reason in _message, when the user may not write vectors, the
// message cannot be read or the host does not take the change. The caller
// has authenticated the user; the context holds _originator and _password;
// exempt says that _originator is [_Root_] testexemptaccount.
// notify answers the host's transaction number, or a negative number.
using VectorNotify = std::function<long(const std::vector<std::string>& lines, nim::protocol::CContext& context)>;
std::string InterceptVector(const VectorTriggerMessage& message, nim::protocol::CContext& context, const std::string& parent_dn,
                            LDAP* user_handle, bool exempt, const VectorNotify& notify);

}  // namespace nim::ldap
