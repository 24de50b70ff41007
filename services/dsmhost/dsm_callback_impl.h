#pragma once
// The DSMCallback object a DSM gives the router: every operation is the
// DSM's own.

#include <change_flow.hh>

namespace nim::dsmhost {

class DSM_impl;

class DSMCallback_impl : public POA_Nim::DSMCallback {
 public:
  explicit DSMCallback_impl(DSM_impl* dsm) : dsm_(dsm) {}
  Nim::UpdateResult Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_out msg) override;
  // The router sends "run" once it delivered the changes it queued for
  // the DSM.
  void NotifySEState(Nim::SEState state) override;
  CORBA::Boolean ChangeRouter(Nim::Router_ptr router) override;
  void NotifyResult(const Nim::ChangeDescriptor& cd, Nim::UpdateResult result) override;
  Nim::SubscriptionSeq* GetSubscription() override;

 private:
  DSM_impl* dsm_;
};

}  // namespace nim::dsmhost
