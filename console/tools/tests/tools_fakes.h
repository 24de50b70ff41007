#pragma once
// The configuration and security managers as the tools see them, served in
// the test ORB's root POA: rows kept in memory, every call recorded, faults
// and refusals scripted. The calls come on the ORB's threads while the test
// waits in a call, so nothing here needs a lock.

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/admin_fakes.h"
#include "support/test_orb.h"

namespace nim::varnel::testing {

using Lines = std::vector<std::string>;

class ToolsConfigMgr : public nim::test::FakeConfigMgr {
 public:
  Nim::RefDatSeq* GetAllRefData() override;
  CORBA::Boolean SetRefData(const Nim::RefDatSeq& rows) override;
  CORBA::Boolean DeleteRefData(const Nim::RefDat& row) override;
  Nim::MailTargetSeq* ListMailTargets() override;
  void SetMailTargets(const Nim::MailTargetSeq& targets) override;
  void RemoveMailTarget(const Nim::MailTarget& target) override;

  // Reference rows by (scope, major, minor).
  std::map<std::tuple<std::string, std::string, std::string>, std::string> refData;
  // Mail targets in the service's order.
  std::vector<Nim::MailTarget> targets;
  // "Get", "Set [s/M/m=v, ...]", "Delete s/M/m", "List", "SetTargets [1, 2]", "Remove 1".
  Lines calls;
  nim::test::FakeFault getFault = nim::test::FakeFault::kNone;
  nim::test::FakeFault listFault = nim::test::FakeFault::kNone;
  bool refuseSet = false;
  bool refuseDelete = false;
};

class ToolsSecurityMgr : public nim::test::FakeSecurityMgr {
 public:
  Nim::UserProfileSeq* listProfiles() override;
  CORBA::Boolean addUserProfile(const Nim::UserProfile& profile) override;
  CORBA::Boolean removeUserProfile(const Nim::UserProfile& profile) override;

  void AddProfile(const std::string& user, const Lines& rights);
  std::vector<Nim::UserProfile> profiles;
  // "add <user> <pwd> [rights...]", "remove <user>".
  Lines calls;
  nim::test::FakeFault listFault = nim::test::FakeFault::kNone;
  // Faults and refusals by user name.
  std::map<std::string, nim::test::FakeFault> faults;
  std::map<std::string, bool> refusals;
};

// A servant activated in the test ORB's root POA for the object's life.
template <typename Servant, typename Interface>
class Served {
 public:
  Served();
  ~Served();
  Served(const Served&) = delete;
  Served& operator=(const Served&) = delete;
  Servant servant;
  typename Interface::_var_type ref;

 private:
  PortableServer::ObjectId_var id_;
};

template <typename Servant, typename Interface>
Served<Servant, Interface>::Served() {
  PortableServer::POA_ptr poa = nim::test::RootPoa();
  id_ = poa->activate_object(&servant);
  CORBA::Object_var object = poa->id_to_reference(id_.in());
  ref = Interface::_narrow(object.in());
}

template <typename Servant, typename Interface>
Served<Servant, Interface>::~Served() {
  nim::test::RootPoa()->deactivate_object(id_.in());
}

using ServedConfigMgr = Served<ToolsConfigMgr, Nim::ConfigMgr>;
using ServedSecurityMgr = Served<ToolsSecurityMgr, Nim::SecurityMgr>;

Nim::MailTarget MakeTarget(short id, const std::string& name, short msgType = -1, short severity = 2);

}  // namespace nim::varnel::testing
