/*
 * Declares a servant that overrides the operations of the POA_Nim::DeviceMgr skeleton, through
 * which the ORB delivers remote requests. Signatures follow the IDL C++ mapping: incoming
 * structures and sequences stay the caller's, while returned sequences and strings are handed
 * over. A changed IDL operation therefore has to be matched here, or override stops the build.
 */
#pragma once
// DeviceMgr_impl: the device manager's servant. The DSM and sync-engine
// control is not built yet: until then every operation answers false or an
// empty result; the reset flag is set at creation as the state agent expects.

#include "admin/admin_idl.h"

namespace nim::admin {

// Declaring the names is enough because the class holds only references to them.
class ConfigMgr_impl;
class VODudServer;

class DeviceMgr_impl : public POA_Nim::DeviceMgr {
 public:
  DeviceMgr_impl(VODudServer& server, ConfigMgr_impl& config);

  CORBA::Boolean AttachDS(const Nim::DSInfo& dsmInfo, const Nim::SEInfo& engine) override;
  CORBA::Boolean DetachDS(const Nim::DSInfo& dsmInfo, CORBA::Boolean queueAtRouter) override;
  Nim::DSInfoSeq* ListActiveDS() override;
  CORBA::Boolean StartSyncEngine(const Nim::SEInfo& engine) override;
  CORBA::Boolean StopSyncEngine(const Nim::SEInfo& engine) override;
  CORBA::Boolean Synchronize(const Nim::DSInfo& dsmInfo, const Nim::SeqStr& types, CORBA::Boolean fullSync,
                             CORBA::Boolean block) override;
  Nim::SESeq* ListActiveSE() override;
  CORBA::Boolean InitializeSE(const Nim::SEInfo& engine, const Nim::SeqStr& configuration) override;
  CORBA::Boolean InitializeDS(const Nim::DSInfo& dsmInfo, const Nim::SeqStr& configuration) override;
  CORBA::Boolean StartDS(const Nim::DSInfo& dsmInfo) override;
  CORBA::Boolean StartInitDS(const Nim::DSInfo& dsmInfo) override;
  CORBA::Boolean StopDS(const Nim::DSInfo& dsmInfo) override;
  CORBA::Boolean PauseSE(const Nim::SEInfo& engine) override;
  CORBA::Boolean ResumeSE(const Nim::SEInfo& engine) override;
  CORBA::Boolean PauseDS(const Nim::DSInfo& dsmInfo) override;
  CORBA::Boolean ResumeDS(const Nim::DSInfo& dsmInfo) override;
  CORBA::Boolean RunDS(const Nim::DSInfo& dsmInfo) override;
  // The _ptr argument is borrowed for the call; an implementation that keeps it must take its own
  // reference with _duplicate.
  void SetServiceCB(Nim::ServiceCB_ptr callback) override;
  void ReleaseServiceCB() override;
  Nim::DSInfoSeq* PollDevices() override;
  Nim::DSInfoSeq* PollDevicesLite() override;
  Nim::DSMState getCurrentStateEx(const char* dsmName) override;
  char* getSEName() override;
  void msg(CORBA::Long msgType, const char* text) override;
  void setStateAgent(Nim::IStateAgent_ptr stateAgent) override;
  CORBA::Boolean isResetFlag() override;
  void setResetFlag() override;

 private:
  // Neither object is owned, so both must outlive this servant.
  VODudServer& server_;
  ConfigMgr_impl& config_;
  // Starts true, so isResetFlag answers true until the first setResetFlag call.
  bool reset_flag_ = true;
};

}  // namespace nim::admin
