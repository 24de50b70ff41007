/*
 * Answers a state poll by passing it on to the DSM.
 */
#include "dsmhost/state_reporter_impl.h"

#include "dsmhost/dsm_impl.h"

namespace nim::dsmhost {

Nim::DSMState StateReporter_impl::GetState() {
  return dsm_ != nullptr ? dsm_->GetState() : Nim::null;
}

}  // namespace nim::dsmhost
