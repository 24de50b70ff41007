#pragma once
// The administration module's generated header. Its record RefDat has
// members named major and minor, which glibc defines as macros.
#undef major
#undef minor
#include <admin.hh>

#include <string>

namespace nim {

// The text of a DSM goal, as the state agent's and the administration
// service's goals files write it; nullptr for a value no goal has.
inline const char* DSMGoalText(CORBA::ULong goal) {
  switch (goal) {
    case Nim::DSM_NULL:
      return "DSM_NULL";
    case Nim::DSM_DETACHED:
      return "DSM_DETACHED";
    case Nim::DSM_ATTACHED:
      return "DSM_ATTACHED";
    case Nim::DSM_RUNNING:
      return "DSM_RUNNING";
    default:
      return nullptr;
  }
}

// The goal whose text DSMGoalText writes, byte for byte; false, leaving
// *goal alone, for any other text.
inline bool DSMGoalFromText(const std::string& text, Nim::DSMGoalState* goal) {
  for (Nim::DSMGoalState known : {Nim::DSM_NULL, Nim::DSM_DETACHED, Nim::DSM_ATTACHED, Nim::DSM_RUNNING}) {
    if (text == DSMGoalText(known)) {
      *goal = known;
      return true;
    }
  }
  return false;
}

}  // namespace nim
