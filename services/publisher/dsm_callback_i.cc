/*
 * Turns each change the router delivers into text lines and passes them to the adapter handle,
 * answering success or raising DSMFailure. The servant keeps no state of its own: configuration,
 * clock, adapter handle and router all belong to the DSM it points to, and a null DSM leads to a
 * refusal, false or an empty list.
 */
#include "publisher/dsm_callback_i.h"

#include "publisher/dsm_i.h"
#include "publisher/publisher_settings.h"
#include "publisher/xml_cd_writer.h"

namespace nim::pastrel {

// In raw form, three value strings give five lines: the values at 0 to 2, the date and time at 3
// and the user name at 4. The clock is read once for both, so date and time cannot fall on
// different sides of midnight.
std::vector<std::string> RenderChange(const Nim::ChangeDescriptor& cd, bool xml, const LocalClock& clock) {
  if (xml) return XmlCDWriter(cd, clock).GetLines();
  std::vector<std::string> lines;
  lines.reserve(cd.valStrings.length() + 2);
  for (CORBA::ULong i = 0; i < cd.valStrings.length(); ++i) lines.emplace_back(cd.valStrings[i].in());
  const std::tm now = clock();
  lines.push_back(FormatDate(now) + " " + FormatTime(now));
  lines.emplace_back(cd.username.in() != nullptr ? cd.username.in() : "");
  return lines;
}

Nim::UpdateResult DSMCallback_i::Update(const Nim::ChangeDescriptor& cd, Nim::UpdateMsg_out msg) {
  msg = new Nim::UpdateMsg;
  msg->m_msgType = Nim::infoOnly;
  msg->msgText = CORBA::string_dup("");
  msg->msgObjects.length(0);
  // A change Pastrel cannot keep is refused: the router keeps it and
  // offers it again. Once the exit has begun nothing more is kept.
  std::shared_ptr<AdapterHandle> handle = dsm_ != nullptr ? dsm_->Handle() : nullptr;
  if (!handle) throw Nim::DSMFailure("Pastrel cannot keep the change: it is stopping");
  std::string failure;
  if (!handle->Publish(RenderChange(cd, Settings().PublishXML(), dsm_->Clock()), &failure)) {
    throw Nim::DSMFailure(("Pastrel cannot keep the change: " + failure).c_str());
  }
  return Nim::success;
}

void DSMCallback_i::NotifySEState(Nim::SEState) {}

CORBA::Boolean DSMCallback_i::ChangeRouter(Nim::Router_ptr router) {
  return dsm_ != nullptr && dsm_->ChangeRouter(router);
}

void DSMCallback_i::NotifyResult(const Nim::ChangeDescriptor&, Nim::UpdateResult) {}

Nim::SubscriptionSeq* DSMCallback_i::GetSubscription() {
  // The _var owns the sequence until _retn, so an exception on the way frees it. Without a
  // configuration or section the result is an empty sequence, since CORBA does not allow a null
  // one to be returned.
  Nim::SubscriptionSeq_var subscriptions = new Nim::SubscriptionSeq;
  if (dsm_ == nullptr) return subscriptions._retn();
  const std::shared_ptr<const CIniConfig> config = dsm_->Configuration();
  if (!config) return subscriptions._retn();
  const CIniSection* section = config->FindSection("_Subscriptions_");
  if (section == nullptr) return subscriptions._retn();
  const std::vector<std::string> keys = section->GetKeys();
  subscriptions->length(static_cast<CORBA::ULong>(keys.size()));
  for (size_t i = 0; i < keys.size(); ++i) {
    std::string value;
    if (!section->GetValue(keys[i], value)) value.clear();
    Nim::Subscription& entry = subscriptions[static_cast<CORBA::ULong>(i)];
    entry.gwTypeName = keys[i].c_str();
    entry.Constraints = value.c_str();
  }
  return subscriptions._retn();
}

}  // namespace nim::pastrel
