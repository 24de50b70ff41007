/*
 * Forwards the router's calls to the DSM, adding no lock and catching nothing, so that a
 * DSMFailure raised there goes on to the caller.
 */
#include "dsmhost/dsm_callback_impl.h"

#include "dsmhost/dsm_impl.h"

namespace nim::dsmhost {

Nim::UpdateResult DSMCallback_impl::Update(const Nim::ChangeDescriptor& cd,
                                           Nim::UpdateMsg_out msg) {
  return dsm_->Update(cd, msg);
}

void DSMCallback_impl::NotifySEState(Nim::SEState state) {
  // Other states are dropped.
  if (state == Nim::run) dsm_->RouterQueueDelivered();
}

CORBA::Boolean DSMCallback_impl::ChangeRouter(Nim::Router_ptr router) {
  return dsm_->ChangeRouter(router);
}

void DSMCallback_impl::NotifyResult(const Nim::ChangeDescriptor& cd, Nim::UpdateResult result) {
  dsm_->NotifyResult(cd, result);
}

// The DSM allocates a new sequence for each call.
Nim::SubscriptionSeq* DSMCallback_impl::GetSubscription() { return dsm_->GetSubscription(); }

}  // namespace nim::dsmhost
