// The stand-in's administration data, status reads and subscriber logins.
// One store in the newest layouts serves every profile: answers are cut
// down to the profile's layouts by name, and older updates are applied by
// name, so that a write and a read cross the same conversions as with a
// real server of that generation.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>
#include <memory>

#include "messaging/des.h"
#include "messaging/error_table.h"
#include "messaging/protocol/records.h"
#include "messaging/record_generations.h"
#include "vmsim.h"
#include "vmsim_fields.h"

namespace nim::vmsim {

namespace {

// Answers the administration, status and subscriber-login procedures from state the server keeps
// in memory under lock_. A request enters through ServeAdmin, which checks the access key, picks
// the record by data type or subscriber id, and writes either an error or the data in the caller's
// layout. Two stores describe a subscriber: the directory entry in subscribers_ and an
// administration record that SubscriberRecord makes on demand, so updates that touch shared fields
// must write both. Logins create the access keys that the key checks and the session table rely
// on. The public accessors take lock_ themselves, while the private helpers expect it to be held
// already.
constexpr int kNoLogin = 30;
constexpr int kDuplicateExtension = 13;
constexpr int kAccessDenied = 3;
// Must equal the length of AdminState::cos, since the range checks below use it to guard indexing;
// valid classes run from 0 to 11.
constexpr int kClassesOfService = 12;
// Bytes of the trusted server's password field that go through the cipher, the same count when a
// read encrypts it and when an update decrypts it.
constexpr size_t kTrustedPasswordLength = 11;

using fennor::CopyByName;
using fennor::DescriptorOf;

// The 1-based place of the named field in the record: the numbering in
// which a server names the field it refused.
int16_t FieldPosition(const vomax::RecordDescriptor& record, const char* name) {
  // Positions count from 1, so a match at index 0 yields 1 and one at index 4 yields 5.
  for (size_t i = 0; i < record.field_count; ++i) {
    if (std::strcmp(record.fields[i].name, name) == 0) return static_cast<int16_t>(i + 1);
  }
  // Zero can't be a real position, and it is also what refusals send when no single field is at
  // fault.
  return 0;
}

// The result points into the descriptor itself, so it is not owned by the caller; null means that
// this layout has no field of that name.
const vomax::FieldDescriptor* FindField(const vomax::RecordDescriptor& record, const char* name) {
  for (size_t i = 0; i < record.field_count; ++i) {
    if (std::strcmp(record.fields[i].name, name) == 0) return &record.fields[i];
  }
  return nullptr;
}

// Answers of every generation lead with err_no.
void SetError(void* response, int error) { std::memcpy(response, &error, sizeof error); }

}  // namespace

// Returns a copy made under the lock, so the caller can read it while requests go on changing the
// live state.
AdminState VoicemailServer::Admin() {
  std::lock_guard<std::mutex> hold(lock_);
  return admin_;
}

void VoicemailServer::SetAdmin(const AdminState& state) {
  std::lock_guard<std::mutex> hold(lock_);
  admin_ = state;
}

// Reading can also create: the first call for a directory subscriber builds and keeps its record.
// For an unknown id the caller's record is left untouched.
bool VoicemailServer::SubscriberAdmin(int32_t sid, API_SUBSCR_DATA* record) {
  std::lock_guard<std::mutex> hold(lock_);
  const API_SUBSCR_DATA* found = SubscriberRecord(sid);
  if (found == nullptr) return false;
  *record = *found;
  return true;
}

API_SESSIONS VoicemailServer::SessionTable() {
  auto table = std::make_unique<API_SESSIONS>();
  std::lock_guard<std::mutex> hold(lock_);
  FillSessionTable(table.get());
  return *table;
}

// Needs lock_ held, by the caller and for as long as the pointer is used. The cache is consulted
// before the directory, so a record already made is returned without checking that the subscriber
// still exists. Map nodes do not move, so records added later leave the pointer valid.
API_SUBSCR_DATA* VoicemailServer::SubscriberRecord(int32_t sid) {
  const auto known = subscriber_admin_.find(sid);
  if (known != subscriber_admin_.end()) return &known->second;
  // The directory look-up comes before the map's operator[], which would otherwise leave an entry
  // behind for an unknown id.
  const Subscriber* s = FindSubscriber(sid);
  if (s == nullptr) return nullptr;
  API_SUBSCR_DATA& record = subscriber_admin_[sid];
  std::memset(&record, 0, sizeof record);
  Put(record.ext, s->extension);
  Put(record.username, s->name);
  record.class_svc = static_cast<char>(s->cos);
  record.community = static_cast<char>(s->community);
  record.pwd_chtime = admin_.clock;
  record.last_accessed = admin_.clock;
  record.last_received = admin_.clock;
  record.vname = s->voice_name;
  // Fields of the newer generations hold something, so that an older
  // profile's answer visibly drops them.
  record.fax_auto_prt = 1;
  Put(record.misc2, "m2");
  // The directory holds cos as a plain int, so it is checked before indexing; a class outside 0 to
  // 11 leaves the class data zeroed.
  if (s->cos >= 0 && s->cos < kClassesOfService) record.class_svc_data = admin_.cos[s->cos];
  return &record;
}

// Clears the table first, so unused entries stay zero, as do the subscriber fields of sessions not
// opened by a subscriber login. Sessions come from an ordered set, so entries run in ascending key
// order.
void VoicemailServer::FillSessionTable(API_SESSIONS* table) {
  std::memset(table, 0, sizeof *table);
  int n = 0;
  for (const int32_t key : sessions_) {
    // The loop stops at 128 entries, taking the lowest keys.
    if (n == 128) break;
    API_SESSION_DATA& entry = table->api_sessions[n++];
    // n was already advanced by the indexing above, so session numbers start at 1 while array
    // places start at 0.
    entry.session_nbr = n;
    entry.access_key = key;
    const auto login = session_subscriber_.find(key);
    if (login != session_subscriber_.end()) {
      entry.subscriber_id = login->second;
      if (const Subscriber* s = FindSubscriber(login->second)) Put(entry.extension, s->extension);
    }
    // Times that tell the sessions apart.
    entry.start_time = 1700000000 + key;
    // All three times derive from the key: key 1001 starts at 1700001001, was last accessed at
    // 1700001061 and reads its current time as 1700001121.
    entry.last_access_time = entry.start_time + 60;
    entry.current_time = entry.start_time + 120;
    Put(entry.appl_tag, "vmsim");
  }
  // Counts the whole session set, not the filled entries: with 130 sessions the table lists 128
  // and this says 130.
  table->active_connections = static_cast<int>(sessions_.size());
}

// A true result means only that the procedure belongs here; refusals also return true, with the
// error inside the response. Runs under lock_, which is not recursive, so it must use helpers such
// as SubscriberRecord and never the public accessors that lock again.
bool VoicemailServer::ServeAdmin(uint32_t procedure, int generation, void* request, void* response) {
  switch (procedure) {
    case 21:
    case 89: {  // get admin data
      const auto* q = static_cast<get_admin_data_RQST*>(request);
      // Passes zero_allowed as true, where the other key checks in this function pass false.
      if (!KeyAccepted(q->access_key, true)) {
        SetError(response, kNoLogin);
        return true;
      }
      // Value-initialised, so the parts of the answer that were not asked for carry no leftover
      // memory.
      auto data = std::make_unique<API_ADMIN_DATA_4>();
      switch (q->data_type) {
        case 1: data->system_clock = admin_.clock; break;
        case 2: data->system_data = admin_.system; break;
        case 3: {
          const API_SUBSCR_DATA* record = SubscriberRecord(q->data_id);
          if (record == nullptr) {
            SetError(response, fennor::ERR_NOT_EXIST);
            return true;
          }
          data->subscriber_data = *record;
          break;
        }
        case 5:
          if (q->data_id < 0 || q->data_id >= kClassesOfService) {
            SetError(response, fennor::ERR_NOT_EXIST);
            return true;
          }
          data->system_cos_data = admin_.cos[q->data_id];
          break;
        case 6:
          // Trusted-server data is served only through procedure 89; the same data type asked
          // through 21 gets ERR_NO_SUPPORT.
          if (procedure != 89) {
            SetError(response, fennor::ERR_NO_SUPPORT);
            return true;
          }
          data->trusted_svr_data = admin_.trusted;
          if (Text(admin_.trusted.passwd).empty()) {
            std::memset(data->trusted_svr_data.passwd, 0, kTrustedPasswordLength);
          } else {
            // A fresh key for every answer, as the server's protection has.
            const uint8_t seed[4] = {static_cast<uint8_t>(next_key_), static_cast<uint8_t>(next_key_ >> 8), 0x5a, 0xa5};
            fennor::des_derive_key(seed, sizeof seed, reinterpret_cast<uint8_t*>(data->des_key));
            // Encrypts in place in the answer's copy; admin_.trusted keeps the clear password for
            // later reads.
            fennor::des_encrypt_field(reinterpret_cast<uint8_t*>(data->trusted_svr_data.passwd), kTrustedPasswordLength,
                                      reinterpret_cast<const uint8_t*>(data->des_key));
          }
          break;
        // Data type 4 also ends here: it exists for updates only, and a subscriber is read with
        // type 3.
        default: SetError(response, fennor::ERR_INV_ARG); return true;
      }
      // Procedure 89 gets the stored layout whole. Procedure 21 is cut down by generation: 1 and 2
      // have their own layouts, and any other value takes the 4_0 one.
      if (procedure == 89) static_cast<get_admin_data_4_RESP*>(response)->return_data = *data;
      else if (generation == 1) CopyByName(*data, static_cast<get_admin_data_RESP*>(response)->return_data);
      else if (generation == 2) CopyByName(*data, static_cast<get_admin_data_2_RESP*>(response)->return_data);
      else CopyByName(*data, static_cast<get_admin_data_4_0_RESP*>(response)->return_data);
      return true;
    }
    case 42:
    case 92: {  // put admin data
      // Every generation's request: access_key, data_type, then the update.
      const auto* head = static_cast<put_admin_data_RQST*>(request);
      auto* r = static_cast<put_admin_data_RESP*>(response);
      // Fills the whole refusal: the error, the 1-based position of the offending field (0 for
      // none) and return code -1. Callers must still return true afterwards, or the update would
      // go on to be applied.
      auto refuse = [r](int error, int16_t field) {
        r->err_no = error;
        r->data_ptr = field;
        r->return_code = -1;
      };
      if (!KeyAccepted(head->access_key, false)) {
        refuse(kNoLogin, 0);
        return true;
      }
      // The update's members sit at different offsets in each generation, so the descriptor has to
      // match the struct the request was decoded into. Procedure 42 from generation 2, for
      // example, is read through put_admin_data_2_RQST.
      const vomax::RecordDescriptor& layout = procedure == 92    ? vomax::put_admin_data_4_RQST_descriptor
                                              : generation == 1  ? vomax::put_admin_data_RQST_descriptor
                                              : generation == 2  ? vomax::put_admin_data_2_RQST_descriptor
                                                                 : vomax::put_admin_data_4_0_RQST_descriptor;
      const vomax::FieldDescriptor* whole = FindField(layout, "data_update");
      char* update = static_cast<char*>(request) + whole->offset;
      // Finds one member of data_update by name, giving its address and its nested record layout,
      // so that a single case below can serve every generation.
      auto part = [&](const char* name, const vomax::RecordDescriptor** descriptor) -> char* {
        const vomax::FieldDescriptor* field = FindField(*whole->nested, name);
        if (field == nullptr) return nullptr;
        *descriptor = field->nested;
        return update + field->offset;
      };
      const vomax::RecordDescriptor* descriptor = nullptr;
      switch (head->data_type) {
        case 2: {
          char* at = part("system_data_update", &descriptor);
          CopyByName(*descriptor, at, DescriptorOf<API_SYS_DATA>(), &admin_.system);
          break;
        }
        case 3: {
          char* at = part("subscriber_data_update", &descriptor);
          // This update carries no id that is used here: the subscriber is the one who logged in
          // with the key. A key that did not come from a subscriber login is refused with
          // ERR_NOT_EXIST.
          const auto login = session_subscriber_.find(head->access_key);
          API_SUBSCR_DATA* record = login == session_subscriber_.end() ? nullptr : SubscriberRecord(login->second);
          if (record == nullptr) {
            refuse(fennor::ERR_NOT_EXIST, 0);
            return true;
          }
          CopyByName(*descriptor, at, DescriptorOf<API_SUBSCR_DATA>(), record);
          if (const Subscriber* s = FindSubscriber(login->second)) NoteSubscriberChange(head->access_key, *s, 3);
          break;
        }
        case 4: {
          char* at = part("admin_subscriber_data_update", &descriptor);
          int32_t sid = 0;
          // Copied out by bytes because the field is reached through a char pointer and a run-time
          // offset, which avoids relying on alignment or type aliasing.
          std::memcpy(&sid, at + FindField(*descriptor, "sid")->offset, sizeof sid);
          const char class_svc = at[FindField(*descriptor, "class_svc")->offset];
          Subscriber* s = FindSubscriber(sid);
          API_SUBSCR_DATA* record = SubscriberRecord(sid);
          // Both pointers are tested because SubscriberRecord can answer from its cache without
          // consulting the directory.
          if (s == nullptr || record == nullptr) {
            refuse(fennor::ERR_NOT_EXIST, FieldPosition(*descriptor, "sid"));
            return true;
          }
          if (class_svc < 0 || class_svc >= kClassesOfService) {
            refuse(fennor::ERR_INV_ARG, FieldPosition(*descriptor, "class_svc"));
            return true;
          }
          // The update is applied to a copy first: an extension another
          // mailbox holds is refused as the add refuses it.
          API_SUBSCR_DATA updated = *record;
          CopyByName(*descriptor, at, DescriptorOf<API_SUBSCR_DATA>(), &updated);
          if (ExtensionTaken(Text(updated.ext), sid)) {
            refuse(kDuplicateExtension, FieldPosition(*descriptor, "ext"));
            return true;
          }
          *record = updated;
          // Carries the shared fields back to the directory entry, which look-ups, logins and the
          // duplicate-extension check read. This precedes the event, which is given the directory
          // entry.
          s->extension = Text(record->ext);
          s->name = Text(record->username);
          s->cos = record->class_svc;
          s->community = record->community;
          NoteSubscriberChange(head->access_key, *s, 3);
          break;
        }
        case 5: {
          char* at = part("admin_cos_data_update", &descriptor);
          const char class_svc = at[FindField(*descriptor, "class_svc")->offset];
          if (class_svc < 0 || class_svc >= kClassesOfService) {
            refuse(fennor::ERR_INV_ARG, FieldPosition(*descriptor, "class_svc"));
            return true;
          }
          const vomax::FieldDescriptor* data = FindField(*descriptor, "class_svc_data");
          CopyByName(*data->nested, at + data->offset, DescriptorOf<API_CLASS_OF_SVC_DATA>(), &admin_.cos[static_cast<int>(class_svc)]);
          NoteCosChange(head->access_key, class_svc);
          break;
        }
        case 6: {
          if (procedure != 92) {
            refuse(fennor::ERR_NO_SUPPORT, 0);
            return true;
          }
          auto* q = static_cast<put_admin_data_4_RQST*>(request);
          API_TRUSTED_SVR_DATA_UPDATE& t = q->data_update.trusted_svr_data_update;
          const std::string clear = Decrypted(t.passwd, kTrustedPasswordLength, q->data_update.des_key);
          Record("v4 p92 trusted_svr_data_update passwd=\"" + clear + "\"");
          // The copy by name also brings over passwd as it was sent, still encrypted, so the clear
          // text has to be put in after it.
          CopyByName(t, admin_.trusted);
          Put(admin_.trusted.passwd, clear);
          break;
        }
        // Data type 1 is refused here too, so the clock can be read by clients but not set through
        // this procedure.
        default: refuse(fennor::ERR_INV_ARG, 0); return true;
      }
      r->return_code = 0;
      return true;
    }
    case 25:
    case 90: {  // mailbox status
      const int32_t key = static_cast<get_mailbox_status_RQST*>(request)->access_key;
      if (!KeyAccepted(key, false)) {
        SetError(response, kNoLogin);
      } else if (procedure == 90) {
        static_cast<get_mailbox_status_4_RESP*>(response)->return_data = admin_.mailbox;
      } else if (generation == 1) {
        CopyByName(admin_.mailbox, static_cast<get_mailbox_status_RESP*>(response)->return_data);
      } else {
        CopyByName(admin_.mailbox, static_cast<get_mailbox_status_4_0_RESP*>(response)->return_data);
      }
      return true;
    }
    case 31: {  // session data
      if (!KeyAccepted(static_cast<get_session_data_RQST*>(request)->access_key, false)) {
        SetError(response, kNoLogin);
        return true;
      }
      auto table = std::make_unique<API_SESSIONS>();
      FillSessionTable(table.get());
      if (generation == 4) static_cast<get_session_data_4_RESP*>(response)->return_data = *table;
      else CopyByName(*table, static_cast<get_session_data_RESP*>(response)->return_data);
      return true;
    }
    case 35: {  // usage data
      if (!KeyAccepted(static_cast<get_usage_data_RQST*>(request)->access_key, false)) SetError(response, kNoLogin);
      else if (generation == 4) static_cast<get_usage_data_4_RESP*>(response)->return_data = admin_.usage;
      else CopyByName(admin_.usage, static_cast<get_usage_data_RESP*>(response)->return_data);
      return true;
    }
    // Outcall data and port status have one layout for every generation, so the stored record goes
    // out without conversion.
    case 28: {  // outcall data
      if (!KeyAccepted(static_cast<get_outcall_data_RQST*>(request)->access_key, false)) SetError(response, kNoLogin);
      else static_cast<get_outcall_data_RESP*>(response)->return_data = admin_.outcall;
      return true;
    }
    case 36: {  // voice port status
      if (!KeyAccepted(static_cast<get_voice_port_status_RQST*>(request)->access_key, false)) SetError(response, kNoLogin);
      else static_cast<get_voice_port_status_RESP*>(response)->return_data = admin_.port;
      return true;
    }
    case 84: {  // get or update an e-mail address
      const auto* q = static_cast<get_update_email_address_RQST*>(request);
      auto* r = static_cast<get_update_email_address_RESP*>(response);
      // Failure is preset, and only the successful branch turns it into 0.
      r->return_code = -1;
      if (!KeyAccepted(q->access_key, false)) {
        r->err_no = kNoLogin;
      } else if (FindSubscriber(q->s_id) == nullptr) {
        r->err_no = fennor::ERR_NOT_EXIST;
      } else {
        // The store comes before the answer, so an update gets its own new address back. A
        // subscriber with no address yet gets an empty one, because operator[] creates the entry.
        if (q->update == 1) emails_[q->s_id] = Text(q->email_address);
        Put(r->email_address, emails_[q->s_id]);
        r->return_code = 0;
      }
      return true;
    }
    case 85: {  // reserve space
      auto* r = static_cast<reserve_space_RESP*>(response);
      if (!KeyAccepted(static_cast<reserve_space_4_RQST*>(request)->access_key, false)) r->err_no = kNoLogin;
      else r->return_space = admin_.reserve_space;
      return true;
    }
    case 54: {  // subscriber login
      const auto* q = static_cast<subscriber_login_RQST*>(request);
      // Both generations' answers begin err_no, password_status.
      auto* r = static_cast<subscriber_login_RESP*>(response);
      auto* r4 = static_cast<subscriber_login_4_RESP*>(response);
      // Both pointers view the same response, but return_code is set through the struct of the
      // caller's generation, since only the leading fields are shared.
      auto fail = [&](int error) {
        r->err_no = error;
        if (generation == 4) r4->return_code = -1;
        else r->return_code = -1;
      };
      const std::string extension = Text(q->extension);
      Subscriber* s = nullptr;
      // Only local mailboxes (sub_type 1) can log in; if several matched, the last would win
      // because the loop does not stop early.
      for (Subscriber& candidate : subscribers_) {
        if (candidate.sub_type == 1 && candidate.extension == extension) s = &candidate;
      }
      if (s == nullptr) {
        fail(fennor::ERR_NOT_EXIST);
        return true;
      }
      if (Decrypted(q->passwd, sizeof q->passwd, q->des_key) != s->password) {
        fail(kAccessDenied);
        return true;
      }
      const std::string replacement = Decrypted(q->new_passwd, sizeof q->new_passwd, q->des_key);
      // Reached only after the current password matched; an empty replacement means the password
      // stays as it is.
      if (!replacement.empty()) s->password = replacement;
      int32_t old_key = 0;
      // Ends at most one earlier session of this subscriber, the one with the lowest key that is
      // still open. The key is copied before the erase and the loop is left right after it,
      // because erasing invalidates the iterator.
      if (q->relogin == 1) {
        for (auto it = session_subscriber_.begin(); it != session_subscriber_.end(); ++it) {
          if (it->second != s->sid || sessions_.count(it->first) == 0) continue;
          old_key = it->first;
          sessions_.erase(old_key);
          session_subscriber_.erase(it);
          ForgetSessionEvents(old_key);
          break;
        }
      }
      // The return code of a successful login is the new access key. If next_key_ is 1002 and a
      // relogin ended session 1001, a generation 4 caller gets old_access_key 1001 and return code
      // 1002; without an ended session the old key is 0.
      const int32_t key = next_key_++;
      sessions_.insert(key);
      session_subscriber_[key] = s->sid;
      if (generation == 4) {
        r4->old_access_key = old_key;
        r4->return_code = key;
      } else {
        r->return_code = key;
      }
      return true;
    }
    case 57: {  // update subscriber
      const auto* q = static_cast<update_subscriber_RQST*>(request);
      auto* r = static_cast<update_subscriber_RESP*>(response);
      r->return_code = -1;
      // Looked up before the key check but used only after it; the null test must stay ahead of
      // ExtensionTaken, which reads s->sid.
      Subscriber* s = FindSubscriber(q->subscriber_id);
      if (!KeyAccepted(q->access_key, false)) {
        r->err_no = kNoLogin;
      } else if (s == nullptr) {
        r->err_no = fennor::ERR_NOT_EXIST;
      } else if (ExtensionTaken(Text(q->number), s->sid)) {
        r->err_no = kDuplicateExtension;
      } else {
        s->extension = Text(q->number);
        s->msg_extension = Text(q->msg_extension);
        s->name = Text(q->username);
        s->password = Decrypted(q->passwd, sizeof q->passwd, q->des_key);
        s->community = q->community;
        s->cos = q->class_svc;
        const auto kept = subscriber_admin_.find(s->sid);
        // An existing administration record is brought in line with the directory. When none has
        // been made yet nothing is needed, as SubscriberRecord will build it from the values just
        // stored.
        if (kept != subscriber_admin_.end()) {
          Put(kept->second.ext, s->extension);
          Put(kept->second.username, s->name);
          kept->second.class_svc = static_cast<char>(s->cos);
          kept->second.community = static_cast<char>(s->community);
        }
        NoteSubscriberChange(q->access_key, *s, 3);
        r->return_code = 0;
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace nim::vmsim
