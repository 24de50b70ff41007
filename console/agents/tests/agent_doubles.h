#pragma once
// Doubles the agent pages' tests share: a configuration manager holding a
// PrimaryLDAP configuration and a DOREZ DSM, served in the test's ORB; a
// progress window that records its steps; a profile in memory.

#include <map>
#include <string>
#include <vector>

#include "page_profile.h"
#include "protocol/text_scrambler.h"
#include "support/admin_fakes.h"
#include "support/test_orb.h"
#include "trigger_manager.h"
#include "trigger_status.h"

namespace nim::varnel {

inline Nim::DSInfo Dsm(const char* name, const char* host) {
  Nim::DSInfo info{};
  info.dsmName = name;
  info.host = host;
  return info;
}

// A configuration manager with a PrimaryLDAP configuration and defined DSMs.
class ScriptedConfigMgr : public test::FakeConfigMgr {
 public:
  Nim::SeqStr* ListConfigurations(Nim::DeviceClass) override {
    if (fault) test::RaiseFault(test::FakeFault::kTransient);
    return Strings(names);
  }
  Nim::SeqStr* GetConfiguration(const char* name, Nim::DeviceClass) override {
    asked.push_back(name);
    return Strings(lines);
  }
  Nim::DSInfoSeq* ListDefinedDS() override {
    auto* seq = new Nim::DSInfoSeq;
    seq->length(static_cast<CORBA::ULong>(dsms.size()));
    for (size_t i = 0; i < dsms.size(); ++i) (*seq)[static_cast<CORBA::ULong>(i)] = dsms[i];
    return seq;
  }
  static Nim::SeqStr* Strings(const std::vector<std::string>& texts) {
    auto* seq = new Nim::SeqStr;
    seq->length(static_cast<CORBA::ULong>(texts.size()));
    for (size_t i = 0; i < texts.size(); ++i) (*seq)[static_cast<CORBA::ULong>(i)] = texts[i].c_str();
    return seq;
  }

  std::vector<std::string> names = {"Other", "PrimaryLDAP"};
  std::vector<std::string> lines = {"[Connection]", "Server=127.0.0.1", "Port=3890", "User=cn=admin,o=corp",
                                    "@Password=" + protocol::ScrambleText("secret"), "Base=o=corp",
                                    "[RIRuriz]", "Port=31500"};
  std::vector<Nim::DSInfo> dsms = {Dsm("DOREZ", "127.0.0.1")};
  bool fault = false;
  std::vector<std::string> asked;
};

// The manager above, active in the test ORB's root POA for its lifetime.
class ServedConfigMgr {
 public:
  ServedConfigMgr() {
    PortableServer::POA_ptr poa = test::RootPoa();
    id_ = poa->activate_object(&servant);
    CORBA::Object_var object = poa->id_to_reference(id_.in());
    reference = Nim::ConfigMgr::_narrow(object.in());
  }
  ~ServedConfigMgr() { test::RootPoa()->deactivate_object(id_.in()); }

  ScriptedConfigMgr servant;
  Nim::ConfigMgr_var reference;

 private:
  PortableServer::ObjectId_var id_;
};

// Commits the record's trigger sets on the agent at `port`, logged in as the
// PrimaryLDAP superuser above, as an earlier save of the agent left them.
inline bool CommitAgentTriggers(const CAgentInfo& record, UserPrompt& prompt, int port) {
  CAgentInfo full = record;
  full.SuperUser = "cn=admin,o=corp";
  full.Password = "secret";
  CTriggerManager manager(full, prompt, port);
  return manager.Connect() && manager.CreateTriggers() && manager.Commit() && manager.Close();
}

class RecordingProgress : public TriggerProgress {
 public:
  void Open() override { events.push_back("open"); }
  void SetStep(int step) override { events.push_back(std::to_string(step)); }
  void Close() override { events.push_back("close"); }
  std::vector<std::string> events;
};


}  // namespace nim::varnel
