#pragma once
// Whether a name is stored at the service, asked at the moment a new name
// is given: a tool's list may be stale or given up, and the service's
// Define and Set calls replace what they find under the name.

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "call_failure.h"
#include "remote_call.h"

namespace nim::varnel {

// True when a row of the listing `list` answers bears `name` (compared byte
// for byte, as the service compares); nullopt, with the failure's text in
// `failure`, when the listing cannot be had.
template <typename Sequence, typename NameOf>
std::optional<bool> ListedAtService(const std::string& what, std::function<Sequence*()> list, NameOf name_of,
                                    const std::string& name, std::string* failure) {
  try {
    const std::unique_ptr<Sequence> listed(RemoteSequence<Sequence>(what, std::move(list)));
    for (CORBA::ULong i = 0; i < listed->length(); ++i) {
      if (name == name_of((*listed)[i])) return true;
    }
    return false;
  } catch (...) {
    *failure = CallFailureText(std::current_exception());
  }
  return std::nullopt;
}

}  // namespace nim::varnel
