// The server's rules on subscribers that the directory and administration
// procedures leave to it: user names are unique among local mailboxes
// (error 14 on an add or an administrator's update that would repeat one),
// so are extensions (error 13, on an add and on every update),
// and a mailbox listing past the last mailbox ends with error 32.
#include <cstring>
#include <string>

#include "messaging/error_table.h"
#include "messaging/protocol/records.h"
#include "text/ascii_case.h"
#include "vmsim.h"
#include "vmsim_fields.h"

namespace nim::vmsim {
namespace {

constexpr int kUserNameNotUnique = 14;
constexpr int kNoMoreEntries = 32;
constexpr char kAdminSubscriberData = 4;

}  // namespace

bool VoicemailServer::NameTaken(const std::string& name, int32_t except) const {
  if (name.empty()) return false;
  for (const Subscriber& s : subscribers_) {
    if (s.sub_type == 1 && s.sid != except && nim::text::ICompare(s.name, name) == 0) return true;
  }
  return false;
}

bool VoicemailServer::ExtensionTaken(const std::string& extension, int32_t except) const {
  for (const Subscriber& s : subscribers_) {
    if (s.sub_type == 1 && s.sid != except && s.extension == extension) return true;
  }
  return false;
}

bool VoicemailServer::ServeSubscriberRules(uint32_t procedure, void* request, void* response) {
  switch (procedure) {
    case 2: {  // add_subscriber
      auto* q = static_cast<add_subscriber_RQST*>(request);
      if (!KeyAccepted(q->access_key, false) || !NameTaken(Text(q->username), 0)) return false;
      auto* r = static_cast<add_subscriber_RESP*>(response);
      r->err_no = kUserNameNotUnique;
      r->return_sid = -1;
      return true;
    }
    case 92: {  // put_admin_data of the newest servers
      auto* q = static_cast<put_admin_data_4_RQST*>(request);
      if (q->data_type != kAdminSubscriberData || !KeyAccepted(q->access_key, false)) return false;
      const API_ADMIN_SUB_DATA_UPDATE& u = q->data_update.admin_subscriber_data_update;
      if (!NameTaken(Text(u.username), u.sid)) return false;
      auto* r = static_cast<put_admin_data_RESP*>(response);
      r->err_no = kUserNameNotUnique;
      r->return_code = -1;
      return true;
    }
    case 94: {  // get_local_subscriber_list
      auto* q = static_cast<get_local_subscriber_list_RQST*>(request);
      if (!KeyAccepted(q->access_key, true)) return false;
      const std::string after = Text(q->last_extension);
      if (listing_end_after_ == 0) {
        // A listing ended early ("listing-end"): no more entries.
        listing_end_after_ = -1;
      } else {
        for (const Subscriber& s : subscribers_) {
          if (s.sub_type == 1 && (after.empty() || s.extension > after)) return false;
        }
        // Ended at its own end, the listing leaves none for the next.
        listing_end_after_ = -1;
      }
      auto* r = static_cast<get_local_subscriber_list_RESP*>(response);
      r->err_no = kNoMoreEntries;
      r->return_code = -1;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace nim::vmsim
