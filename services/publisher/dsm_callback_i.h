#pragma once
// The router's callback on the publishing DSM: every change is rendered once
// (raw lines or the XML change descriptor) and handed to the adapter; the
// router hears success only for a change Pastrel has kept; any other is
// refused, and the router keeps it.

#include <change_flow.hh>

#include <string>
#include <vector>

#include "publisher/local_clock.h"

namespace nim::pastrel {

class DSM_i;

// The lines subscribers receive for one change: the value strings, the
// local date and time and the user name; or the XML document's lines.
std::vector<std::string> RenderChange(const Nim::ChangeDescriptor& cd, bool xml, const LocalClock& clock);

class DSMCallback_i : public POA_Nim::DSMCallback {
 public:
  explicit DSMCallback_i(DSM_i* dsm) : dsm_(dsm) {}

  Nim::UpdateResult Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_out msg) override;
  void NotifySEState(Nim::SEState state) override;
  CORBA::Boolean ChangeRouter(Nim::Router_ptr router) override;
  void NotifyResult(const Nim::ChangeDescriptor& cd, Nim::UpdateResult result) override;
  Nim::SubscriptionSeq* GetSubscription() override;

 private:
  DSM_i* const dsm_;
};

}  // namespace nim::pastrel
