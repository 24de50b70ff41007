#pragma once
// Lifting a directory entry of the older servers into the newest layout.
#include "messaging/fennor.h"

namespace nim::fennor {

// Copies sub_type and subscriber_id, then the fields the older entry's kind
// of subscriber carries; addresses joined as "%s@%s". Fields the kind does
// not give keep what `to` held.
void ConvertSubscriberEntry(const API_SUBSCRIBER_ENTRY_1& from, API_SUBSCRIBER_ENTRY* to);

}  // namespace nim::fennor
