#pragma once
// ConfigMgr_impl: the configuration manager's servant. Its operations on the
// administration database and its message listener are not built yet: until
// then every operation answers false or an empty result.

#include "admin/admin_idl.h"

namespace nim::admin {

class VODudServer;

class ConfigMgr_impl : public POA_Nim::ConfigMgr {
 public:
  // Reads the ORB and the listener POA from the server.
  explicit ConfigMgr_impl(VODudServer& server);

  CORBA::Boolean DefineDS(const Nim::DSInfo& definition) override;
  CORBA::Boolean DeleteDS(const Nim::DSInfo& definition) override;
  Nim::DSInfoSeq* ListDefinedDS() override;
  CORBA::Boolean DefineDSType(const Nim::DSType& typeDefinition) override;
  CORBA::Boolean DeleteDSType(const Nim::DSType& typeDefinition) override;
  Nim::DSTypeSeq* ListDSTypes() override;
  Nim::SeqStr* GetConfiguration(const char* configID, Nim::DeviceClass configClass) override;
  Nim::SeqStr* GetConfigurationExp(const char* configID, Nim::DeviceClass configClass) override;
  CORBA::Boolean SetConfiguration(const char* configID, Nim::DeviceClass configClass,
                                  const Nim::SeqStr& configLines) override;
  CORBA::Boolean DeleteConfiguration(const char* configID, Nim::DeviceClass configClass) override;
  Nim::SeqStr* ListConfigurations(Nim::DeviceClass configClass) override;
  CORBA::Boolean DefineSE(const Nim::SEInfo& engine) override;
  CORBA::Boolean DeleteSE(const Nim::SEInfo& engine) override;
  Nim::SESeq* ListDefinedSE() override;
  Nim::RefDatSeq* GetAllRefData() override;
  CORBA::Boolean SetRefData(const Nim::RefDatSeq& refData) override;
  CORBA::Boolean DeleteRefData(const Nim::RefDat& refEntry) override;
  Nim::SeqStr* GetGWMessages() override;
  CORBA::Boolean ClearGWMsgLog() override;
  Nim::MailTargetSeq* ListMailTargets() override;
  void SetMailTargets(const Nim::MailTargetSeq& mailTargets) override;
  void SaveMailTarget(const Nim::MailTarget& target) override;
  void RemoveMailTarget(const Nim::MailTarget& target) override;
  CORBA::Boolean RegisterDSM(const Nim::DSInfo& definition) override;
  CORBA::Boolean UnRegisterDSM(const Nim::DSInfo& definition) override;

 private:
  VODudServer& server_;
};

}  // namespace nim::admin
