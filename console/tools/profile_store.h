#pragma once
// CProfileStore: the console's macros in its own database, reached through
// the data source "ZEVAZAVURI" (tables Profiles, ProfileItem and Arguments,
// created by the install step). Stateless: every operation opens its own
// connection and closes it again. Every name and text travels as a bound
// parameter, and every rewrite is one transaction, so a failure half-way
// keeps the stored macro whole. A database failure shows "Error Accessing
// Profile Database!" and is answered as each operation says.

#include <optional>
#include <string>
#include <vector>

#include "admin/scheduler/action_runner.h"
#include "ports.h"

namespace nim::varnel {

using nim::admin::ActionItem;
using nim::admin::ActionProfile;

constexpr const char* kMacroDataSource = "ZEVAZAVURI";

class CProfileStore {
 public:
  static constexpr const char* kAccessError = "Error Accessing Profile Database!";

  // `dataSource` is the data source's name; tests give one of their own.
  explicit CProfileStore(UserPrompt& prompt, std::string dataSource = kMacroDataSource);

  // "name:description" per stored macro, ordered by name; empty on failure.
  std::vector<std::string> ListProfiles();
  // The macro with its items and their arguments, in the order read; an
  // empty profile when none has the name, and after a failure (never a part
  // of the macro, which a save would store as the whole).
  ActionProfile LoadProfile(const std::string& name);
  // Whether a macro of the name is stored; empty (the failure shown) when
  // the database could not be read.
  std::optional<bool> IsStored(const std::string& name);
  // Replaces the stored macro of the profile's name, items and arguments
  // included, in one transaction. False without writing or showing anything
  // for an empty name; false after a failure, the stored macro unchanged.
  bool SaveProfile(const ActionProfile& profile);
  // Removes the macro of the profile's name with its items and arguments;
  // true also when none was stored.
  bool DeleteProfile(const ActionProfile& profile);

 private:
  void ReportFailure();

  UserPrompt& prompt_;
  std::string dataSource_;
};

}  // namespace nim::varnel
