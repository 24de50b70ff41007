#pragma once
// A configuration manager that records the configurations, sync-engine and
// DSM definitions and registrations it is given, answers what the test sets,
// and can refuse to answer type questions (what narrowing an untyped
// reference asks) for a while after the first one, like a service that is
// still starting.

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/admin_fakes.h"

namespace nim::test {

class RecordingConfigMgr : public FakeConfigMgr {
 public:
  struct StoredConfiguration {
    std::string name;
    Nim::DeviceClass configClass = Nim::ds;
    std::vector<std::string> lines;
  };

  CORBA::Boolean _is_a(const char* id) override;
  CORBA::Boolean SetConfiguration(const char* name, Nim::DeviceClass configClass, const Nim::SeqStr& lines) override;
  CORBA::Boolean DefineSE(const Nim::SEInfo& engine) override;
  CORBA::Boolean DefineDS(const Nim::DSInfo& dsm) override;
  CORBA::Boolean RegisterDSM(const Nim::DSInfo& dsm) override;
  Nim::DSInfoSeq* ListDefinedDS() override;

  // Answers of the recorded operations. A name in a refusal set makes the
  // operation answer false for that name only.
  void SetAnswers(bool setConfiguration, bool defineSE, bool defineDS, bool registerDSM);
  void RefuseDefineDS(const std::string& dsmName);
  void RefuseRegisterDSM(const std::string& dsmName);
  // The operation raises this fault from now on (kNone: answers again).
  void FailListDefinedDS(FakeFault fault);
  void FailSetConfiguration(FakeFault fault);
  // What ListDefinedDS answers.
  void SetDefinedDS(std::vector<Nim::DSInfo> list);
  // Type questions raise TRANSIENT until `period` after the first one.
  void AnswerTypeQuestionsAfter(std::chrono::milliseconds period);

  std::vector<StoredConfiguration> configurations() const;
  std::vector<Nim::SEInfo> engines() const;
  std::vector<Nim::DSInfo> definedDS() const;
  std::vector<Nim::DSInfo> registered() const;

  // Activates the servant in the test process's root POA (which then owns
  // it) and binds it as "ConfigMgr" in the naming service named by
  // `namingCorbaloc`. An untyped binding makes narrowing ask _is_a.
  static RecordingConfigMgr* Serve(const std::string& namingCorbaloc, bool untyped = false);

 private:
  mutable std::mutex lock_;  // guards every member below
  bool set_configuration_answer_ = true;
  bool define_se_answer_ = true;
  bool define_ds_answer_ = true;
  bool register_answer_ = true;
  std::set<std::string> refused_define_ds_;
  std::set<std::string> refused_register_;
  FakeFault list_fault_ = FakeFault::kNone;
  FakeFault set_configuration_fault_ = FakeFault::kNone;
  std::vector<Nim::DSInfo> defined_list_;
  std::chrono::milliseconds refuse_period_{0};
  std::optional<std::chrono::steady_clock::time_point> first_type_question_;
  std::vector<StoredConfiguration> configurations_;
  std::vector<Nim::SEInfo> engines_;
  std::vector<Nim::DSInfo> defined_;
  std::vector<Nim::DSInfo> registered_;
};

}  // namespace nim::test
