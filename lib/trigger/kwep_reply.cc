/*
 * Decodes a reply body in order, letting the status at its front decide what is read next.
 */
#include "trigger/kwep_reply.h"

#include "trigger/message_reader.h"
#include "trigger/trigger_record.h"

namespace nim::trigger {

void KwepReply::decode(MessageReader& reader) {
  status = reader.nextNumber();
  if (status == 1) {
    trigger = decodeTriggerRecord(reader);
  } else if (status != 0) {
    errorText = reader.nextString();
  }
}

}  // namespace nim::trigger
