/*
 * Answers the three calls that need more than an inline body: loading and updating raise
 * DSMFailure with one shared text, while attaching reports its failure through the return value.
 */
#include "dsmhost/no_driver_processor.h"

#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"

using nim::protocol::CContext;
using nim::protocol::GWProtocolListener;

namespace nim::dsmhost {
namespace {

const char kNoDriverSupport[] = "This DSM host was built without driver support: no driver can be loaded.";

}  // namespace

DsmSettings NoDriverProcessor::Initialize(const Nim::DataStoreInfo&, bool, GWProtocolListener*) {
  // Logged before the throw, so the reason is on record however the caller handles the exception.
  LogText(log::kError, kNoDriverSupport);
  throw Nim::DSMFailure(kNoDriverSupport);
}

bool NoDriverProcessor::Attach(Nim::Router_ptr, Nim::DSMCallback_ptr) {
  LogId(log::kError, IDS_ATTACH_NO_CONNECTION);
  return false;
}

Nim::UpdateResult NoDriverProcessor::Update(const Nim::ChangeDescriptor&, Nim::UpdateMsg_var&,
                                            CContext*) {
  throw Nim::DSMFailure(kNoDriverSupport);
}

}  // namespace nim::dsmhost
