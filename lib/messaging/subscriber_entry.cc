/*
 * Rewrites an older directory entry in the newest layout. The entry's sub_type selects which part
 * of the older structure is read; texts are lifted out of their fixed arrays as strings, joined
 * where an address has two parts, and cut to the width of the target field.
 */
#include "messaging/subscriber_entry.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace nim::fennor {

namespace {

// A received text that may lack its terminator.
template <size_t N>
std::string Text(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// A copy of the target's width that always leaves a terminator.
template <size_t N>
void Put(char (&target)[N], const std::string& text) {
  // Clearing first wipes any longer text the target held. A text of 12 characters put into an
  // array of 10 keeps its first 9.
  std::memset(target, 0, N);
  std::memcpy(target, text.data(), text.size() < N - 1 ? text.size() : N - 1);
}

// "204" and "east" give "204@east"; the sign is added even when one side is empty.
std::string Joined(const std::string& left, const std::string& right) { return left + "@" + right; }

}  // namespace

void ConvertSubscriberEntry(const API_SUBSCRIBER_ENTRY_1& from, API_SUBSCRIBER_ENTRY* to) {
  to->sub_type = from.sub_type;
  to->subscriber_id = from.subscriber_id;
  API_RECIPIENT_ADDR& s = to->subscriber;
  switch (from.sub_type) {
    case 1:
      Put(s.name, Text(from.local_sub.username));
      Put(s.address, Text(from.local_sub.number));
      Put(to->msg_extension, Text(from.local_sub.msg_extension));
      to->voice_name = from.local_sub.voice_name;
      break;
    case 2:
      Put(s.address, Text(from.number));
      Put(to->msg_extension, "");
      to->voice_name = 0;
      break;
    case 3:
      Put(s.name, Text(from.remote_admin.username));
      Put(s.address, Joined(Text(from.remote_admin.ext), Text(from.remote_admin.machine)));
      Put(s.machine_route, Text(from.remote_admin.machine));
      Put(to->msg_extension, "");
      to->voice_name = from.remote_admin.voice_name;
      break;
    case 4:
      Put(s.address, Joined(Text(from.remote_known.ext), Text(from.remote_known.machine)));
      Put(s.machine_route, Text(from.remote_known.machine));
      Put(to->msg_extension, "");
      to->voice_name = 0;
      break;
    case 5:
      Put(s.address, Joined(Text(from.amis_two_step_known.mailbox), Text(from.amis_two_step_known.machine_number)));
      // The route comes from the machine field, while the address above is built with
      // machine_number.
      Put(s.machine_route, Text(from.amis_two_step_known.machine));
      Put(to->msg_extension, "");
      to->voice_name = 0;
      break;
    case 6:
      Put(s.address, Joined(Text(from.amis_unknown.mailbox), Text(from.amis_unknown.machine_number)));
      Put(to->msg_extension, "");
      to->voice_name = 0;
      break;
    // An unlisted kind gets only sub_type and subscriber_id; the other fields stay as they were.
    default:
      break;
  }
}

}  // namespace nim::fennor
