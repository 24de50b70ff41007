/*
 * Writes a request as its numeric code followed by the arguments that code calls for, in the order
 * the switch fixes.
 */
#include "trigger/kwep_request.h"

#include "trigger/authorization.h"
#include "trigger/message_buffer.h"
#include "trigger/trigger_record.h"
#include "trigger/trigger_words.h"

namespace nim::trigger {

void KwepRequest::encode(MessageBuffer& buffer) const {
  buffer.appendNumber(code);
  switch (code) {
    case KWEP_FETCH_TYPE_TRIGGERS:
    case KWEP_FETCH_DN_TRIGGERS:
      buffer.appendString(text);
      buffer.appendString(operationName(operation));
      buffer.appendString(eventTypeName(event));
      break;
    case KWEP_CREATE_TRIGGER:
      // Needs trigger to be set, as the login case needs authorization; both are borrowed pointers
      // that must stay valid until encoding ends.
      encodeTriggerRecord(buffer, *trigger);
      break;
    case KWEP_DELETE_TRIGGER:
    case KWEP_FETCH_TRIGGER:
      buffer.appendString(text);
      break;
    case KWEP_LOGIN:
      buffer.appendString(kwep_detail::boundedView(authorization->user));
      buffer.appendString(kwep_detail::boundedView(authorization->password));
      break;
    // These carry no arguments: KWEP_START is just "11" and its zero byte.
    case KWEP_COMMIT:
    case KWEP_ROLLBACK:
    case KWEP_FETCH_ALL_TRIGGERS:
    case KWEP_DELETE_ALL_TRIGGERS:
    case KWEP_FETCH_NEXT:
    case KWEP_START:
      break;
  }
}

}  // namespace nim::trigger
