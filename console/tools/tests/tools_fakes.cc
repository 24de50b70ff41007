/*
 * Plays the configuration and security services for the tests, with rows held in public members
 * that a test fills and inspects. Most methods note the call as text first, then raise a scripted
 * fault or refuse, and only then touch the rows, so a failed call still shows in the record. The
 * configuration side really applies changes to its rows, while the security side records additions
 * and removals but leaves its profile list as the test set it.
 */
#include "tools_fakes.h"

#include "support/test_orb.h"

namespace nim::varnel::testing {
namespace {

// Joins the three key parts with slashes: scope "PBX", major "COS" and minor "2" give "PBX/COS/2".
// The first part is made a std::string because two plain C strings cannot be added.
std::string Key(const Nim::RefDat& row) {
  return std::string(row.scope.in()) + "/" + row.major.in() + "/" + row.minor.in();
}

}  // namespace

Nim::RefDatSeq* ToolsConfigMgr::GetAllRefData() {
  calls.push_back("Get");
  nim::test::RaiseFault(getFault);
  // The caller owns the returned sequence, as the CORBA C++ mapping has it, so it is allocated
  // anew for each call.
  auto* seq = new Nim::RefDatSeq;
  seq->length(static_cast<CORBA::ULong>(refData.size()));
  CORBA::ULong i = 0;
  // The map yields rows sorted by scope, major and minor, whatever order they were stored in.
  for (const auto& [key, value] : refData) {
    (*seq)[i].scope = std::get<0>(key).c_str();
    (*seq)[i].major = std::get<1>(key).c_str();
    (*seq)[i].minor = std::get<2>(key).c_str();
    (*seq)[i].dataValue = value.c_str();
    (*seq)[i].bDirty = false;
    (*seq)[i].bDeleted = false;
    ++i;
  }
  return seq;
}

CORBA::Boolean ToolsConfigMgr::SetRefData(const Nim::RefDatSeq& rows) {
  std::string call = "Set [";
  for (CORBA::ULong i = 0; i < rows.length(); ++i) {
    call += (i ? ", " : "") + Key(rows[i]) + "=" + rows[i].dataValue.in();
    // A refused set still lists its rows in the call text but stores none of them.
    if (!refuseSet) refData[{rows[i].scope.in(), rows[i].major.in(), rows[i].minor.in()}] = rows[i].dataValue.in();
  }
  calls.push_back(call + "]");
  return !refuseSet;
}

CORBA::Boolean ToolsConfigMgr::DeleteRefData(const Nim::RefDat& row) {
  calls.push_back("Delete " + Key(row));
  if (refuseDelete) return false;
  // Erasing a key that is not held changes nothing, and the call still reports true.
  refData.erase({row.scope.in(), row.major.in(), row.minor.in()});
  return true;
}

Nim::MailTargetSeq* ToolsConfigMgr::ListMailTargets() {
  calls.push_back("List");
  nim::test::RaiseFault(listFault);
  auto* seq = new Nim::MailTargetSeq;
  seq->length(static_cast<CORBA::ULong>(targets.size()));
  for (size_t i = 0; i < targets.size(); ++i) (*seq)[static_cast<CORBA::ULong>(i)] = targets[i];
  return seq;
}

// Merges by IDNumber: a known target is overwritten in place and keeps its position, a new one
// goes to the end, and held targets not named in the set stay. With 1 and 2 held, sending 2 and 5
// leaves 1, 2, 5 and records "SetTargets [2, 5]".
void ToolsConfigMgr::SetMailTargets(const Nim::MailTargetSeq& set) {
  std::string call = "SetTargets [";
  for (CORBA::ULong i = 0; i < set.length(); ++i) {
    call += (i ? ", " : "") + std::to_string(set[i].IDNumber);
    bool merged = false;
    for (Nim::MailTarget& held : targets) {
      if (held.IDNumber == set[i].IDNumber) {
        held = set[i];
        merged = true;
      }
    }
    if (!merged) targets.push_back(set[i]);
  }
  calls.push_back(call + "]");
}

void ToolsConfigMgr::RemoveMailTarget(const Nim::MailTarget& target) {
  calls.push_back("Remove " + std::to_string(target.IDNumber));
  for (auto it = targets.begin(); it != targets.end(); ++it) {
    if (it->IDNumber == target.IDNumber) {
      targets.erase(it);
      // The erase invalidates the iterator, so the loop has to stop here. An unknown number is
      // recorded and removes nothing.
      break;
    }
  }
}

// Listing is not recorded, so calls holds only additions and removals and tests can compare it
// whole.
Nim::UserProfileSeq* ToolsSecurityMgr::listProfiles() {
  nim::test::RaiseFault(listFault);
  auto* seq = new Nim::UserProfileSeq;
  seq->length(static_cast<CORBA::ULong>(profiles.size()));
  for (size_t i = 0; i < profiles.size(); ++i) (*seq)[static_cast<CORBA::ULong>(i)] = profiles[i];
  return seq;
}

CORBA::Boolean ToolsSecurityMgr::addUserProfile(const Nim::UserProfile& profile) {
  // An empty password leaves two spaces in a row, as in "add amy  X=1", which the expected texts
  // in the tests rely on.
  std::string call = std::string("add ") + profile.user.in() + " " + profile.pwd.in();
  for (CORBA::ULong i = 0; i < profile.rights.length(); ++i) call += std::string(" ") + profile.rights[i].in();
  calls.push_back(call);
  // A fault takes precedence over a refusal for the same user.
  if (auto it = faults.find(profile.user.in()); it != faults.end()) nim::test::RaiseFault(it->second);
  if (refusals.count(profile.user.in()) != 0) return false;
  return true;
}

CORBA::Boolean ToolsSecurityMgr::removeUserProfile(const Nim::UserProfile& profile) {
  calls.push_back(std::string("remove ") + profile.user.in());
  if (auto it = faults.find(profile.user.in()); it != faults.end()) nim::test::RaiseFault(it->second);
  if (refusals.count(profile.user.in()) != 0) return false;
  return true;
}

// Seeds a stored profile directly, without an entry in calls. The rights keep the order given, so
// tests can tell stored order from sorted display.
void ToolsSecurityMgr::AddProfile(const std::string& user, const Lines& rights) {
  Nim::UserProfile profile;
  profile.user = user.c_str();
  profile.pwd = "";
  profile.rights.length(static_cast<CORBA::ULong>(rights.size()));
  for (size_t i = 0; i < rights.size(); ++i) profile.rights[static_cast<CORBA::ULong>(i)] = rights[i].c_str();
  profile.bDirty = false;
  profile.bDeleted = false;
  profiles.push_back(profile);
}

template class Served<ToolsConfigMgr, Nim::ConfigMgr>;
template class Served<ToolsSecurityMgr, Nim::SecurityMgr>;

Nim::MailTarget MakeTarget(short id, const std::string& name, short msgType, short severity) {
  Nim::MailTarget target;
  target.IDNumber = id;
  target.recipientName = name.c_str();
  // The string member copies a const char*, so the temporary may end with this statement.
  target.address = (name + "@example.org").c_str();
  target.msgType = msgType;
  target.severity = severity;
  target.srcClass = "All";
  target.srcID = "All";
  target.bDirty = false;
  target.bDeleted = false;
  return target;
}

}  // namespace nim::varnel::testing
