#pragma once
// The console's rights: one named right per guarded control or tool, set
// from the logged-in user's right lines and applied by each guarded window
// when it opens. Used on the user-interface thread only.

#include <deque>
#include <map>
#include <string>
#include <vector>

#include "ports.h"

namespace nim::varnel {

struct RightInfo {
  std::string name;
  int controlId = -1;  // -1: the right governs no control
  bool allowed = false;
};

class CSecurityRights {
 public:
  // The process's table. It is a static object, so it always exists.
  static CSecurityRights& Instance();

  void Define(const std::string& name, int controlId);
  // False (and `info` untouched) for an unknown name.
  bool Lookup(const std::string& name, RightInfo* info) const;
  // Sets the allowed flag of the right named in `info`; unknown names change nothing.
  void SetAllowed(const RightInfo& info);
  // Appends every right whose name begins with `prefix`, in table order.
  void Collect(const std::string& prefix, std::deque<RightInfo>* out) const;
  void GetNames(std::vector<std::string>* names) const;

 private:
  // Ordered by byte-wise comparison, so case matters.
  std::map<std::string, RightInfo> rights_;
};

// Defines the console's 61 rights, all not allowed.
void DefineRights(CSecurityRights& table);

// Sets the table from a login's right lines: "NAME=1" allows, any other value
// refuses; lines without "=" are skipped; later lines win. DSM.LIFE.RUNALL
// and DSM.WIZARD are allowed when no line names them (in any case), as
// stored profiles written before those rights existed rely on. Answers the
// lines skipped (a bare name allows nothing), for the caller to warn of.
std::vector<std::string> ApplyRightLines(CSecurityRights& table, const std::vector<std::string>& lines);

// Whether a right is allowed; unknown names are not.
bool IsAllowed(const CSecurityRights& table, const std::string& name);

// The text that tells the operator a command was refused for the right.
std::string RefusedText(const std::string& name);

// The check every route to a guarded command passes, where the command
// runs: true when there is no table or it does not define the right
// (nothing is checked, as no control is disabled) or the right is allowed;
// otherwise the operator is told why and the answer is false.
bool CheckRight(const CSecurityRights* table, const std::string& name, UserPrompt& prompt);

}  // namespace nim::varnel
