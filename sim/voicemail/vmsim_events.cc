// The stand-in's event notification and trusted-server procedures. Every
// change of a subscriber or a class of service, by any client or by a
// control command, goes out as a 44-byte datagram to each registration
// that watches it, laid out as the voice-mail driver reads it: byte 0 the
// type (1 mailbox event, 2 administration event), and for the latter byte 4
// the kind (1 mailbox, 2 class of service), the changing session's tag from
// byte 5, then for a mailbox the extension from byte 24, the subscriber id
// at 36 and the change at 40, for a class of service its number at 24 and
// the change at 28. A mailbox event carries the mailbox from byte 4, its
// new-message count at 16 and the time of the update at 20. Numbers travel
// in network order.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "messaging/error_table.h"
#include "net/datagram.h"
#include "net/tcp.h"
#include "vmsim.h"
#include "vmsim_fields.h"

namespace nim::vmsim {

namespace {

constexpr int kNoLogin = 30;
constexpr int kAccessDenied = 3;
// Each notifier zero-fills a buffer of this size and sends it whole, so bytes it does not set go
// out as zero: a class-of-service datagram is zero from byte 32 to the end.
constexpr size_t kDatagramSize = 44;
constexpr uint8_t kMailboxEvent = 1;
constexpr uint8_t kAdministrationEvent = 2;
constexpr uint8_t kMailboxAdministration = 1;
constexpr uint8_t kCosAdministration = 2;
// The change number for an edited subscriber or class of service. EventCommand passes the other
// two as plain numbers, 1 for an added subscriber and 2 for a deleted one.
constexpr int32_t kChanged = 3;
// At most 16 tag bytes are copied to offset 5, so the tag ends at byte 20 and bytes 21 to 23 stay
// zero ahead of the field at 24.
constexpr size_t kTagLength = 16;

// Writes four bytes, highest first, whatever the host's byte order: 300 becomes 0, 0, 1, 44. The
// cast to unsigned makes the shifts well defined for negative values, so -1 becomes four bytes of
// 255.
void PutNumber(uint8_t* at, int32_t value) {
  const auto v = static_cast<uint32_t>(value);
  at[0] = static_cast<uint8_t>(v >> 24);
  at[1] = static_cast<uint8_t>(v >> 16);
  at[2] = static_cast<uint8_t>(v >> 8);
  at[3] = static_cast<uint8_t>(v);
}

// An entry of "*" matches any extension and other entries must match exactly. An empty list
// matches nothing, so a registration without mailboxes gets no per-extension events.
bool Watches(const std::vector<std::string>& list, const std::string& extension) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& m) { return m == "*" || m == extension; });
}

// Answers of these procedures lead with err_no and, except read_queue's
// and register_event_notification's, continue with return_code.
struct Plain {
  int32_t err_no;
  int32_t return_code;
};

}  // namespace

EventState::~EventState() {
  if (socket_ >= 0) net::CloseDescriptor(socket_);
}

// Opens the socket on first use and keeps it for later sends until the destructor closes it. After
// a failed open, socket_ is still negative, so the next call tries again. Only a datagram sent in
// full is counted. The notifiers ignore the result, so one unreachable client does not keep the
// others from being notified.
bool EventState::Send(uint32_t address, int port, const uint8_t* data, size_t size) {
  if (socket_ < 0) socket_ = net::NewUdpSocket(nullptr);
  if (socket_ < 0) return false;
  int error = 0;
  if (net::SendDatagram(socket_, address, port, data, size, &error) != static_cast<long>(size)) return false;
  ++datagrams_sent;
  return true;
}

// Returns a copy made under the lock, so the caller can walk it while clients register and leave.
std::vector<EventRegistration> VoicemailServer::EventRegistrations() {
  std::lock_guard<std::mutex> hold(lock_);
  return events_.registrations;
}

int VoicemailServer::EventDatagramsSent() {
  std::lock_guard<std::mutex> hold(lock_);
  return events_.datagrams_sent;
}

// Sets the count silently. The "mailbox" control command stores a count in the same map but also
// notifies the watchers.
void VoicemailServer::SetNewMessages(const std::string& extension, int32_t count) {
  std::lock_guard<std::mutex> hold(lock_);
  events_.new_messages[extension] = count;
}

// Ids come from the counter that delivered messages and the "queue" command also draw on, so a
// number is not given twice across the three.
int32_t VoicemailServer::QueueMessage(const API_CDD_MESSAGE& message) {
  std::lock_guard<std::mutex> hold(lock_);
  QueuedMessage queued;
  queued.msg_id = events_.next_msg_id++;
  queued.message = message;
  events_.queue.push_back(queued);
  return queued.msg_id;
}

std::vector<QueuedMessage> VoicemailServer::MessageQueue() {
  std::lock_guard<std::mutex> hold(lock_);
  return events_.queue;
}

// Gives the mailbox this session has locked, or an empty string if it holds none.
std::string VoicemailServer::LockedMailbox(int32_t access_key) {
  std::lock_guard<std::mutex> hold(lock_);
  const auto held = events_.locks.find(access_key);
  return held == events_.locks.end() ? std::string() : held->second;
}

// Takes no lock: EventCommand calls it with lock_ already held, and locking a std::mutex again on
// the same thread is undefined and usually hangs. Call it after the subscriber table has been
// updated, since it ends by writing that table to the state file.
void VoicemailServer::NoteSubscriberChange(int32_t key, const Subscriber& subscriber, int32_t change_type) {
  uint8_t datagram[kDatagramSize] = {};
  datagram[0] = kAdministrationEvent;
  datagram[4] = kMailboxAdministration;
  // The count check keeps operator[] from adding an empty tag for a session that never set one.
  // Control commands pass key 0.
  const std::string tag = events_.tags.count(key) != 0 ? events_.tags[key] : std::string();
  std::memcpy(datagram + 5, tag.data(), std::min(tag.size(), kTagLength));
  // A subscriber without an extension is reported, and matched against the watch lists, by its
  // number. WriteState makes the same choice.
  const std::string extension = subscriber.extension.empty() ? subscriber.number : subscriber.extension;
  // Eleven characters at most, so byte 35 stays zero and ends the string ahead of the subscriber
  // id at 36.
  std::memcpy(datagram + 24, extension.data(), std::min<size_t>(extension.size(), 11));
  PutNumber(datagram + 36, subscriber.sid);
  PutNumber(datagram + 40, change_type);
  for (const EventRegistration& r : events_.registrations) {
    if (r.admin_events && Watches(r.admin_list, extension)) events_.Send(r.address, r.port, datagram, sizeof datagram);
  }
  Record("event mailbox-admin ext=" + extension + " sid=" + std::to_string(subscriber.sid) +
         " change=" + std::to_string(change_type) + " tag=\"" + tag + "\"");
  WriteState();
}

// Rewrites the whole table, one line per subscriber, and does nothing when no state file is
// configured. It reads subscribers_ without locking, so lock_ must be held by the caller.
void VoicemailServer::WriteState() {
  if (options_.state_file.empty()) return;
  // Written beside and renamed over, so a reader never sees half a table.
  const std::string next = options_.state_file + ".new";
  {
    // The enclosing block ends before the rename, so the stream's destructor has flushed and
    // closed the new file by the time it takes the old one's name.
    std::ofstream out(next, std::ios::trunc);
    for (const Subscriber& s : subscribers_) {
      const std::string extension = s.extension.empty() ? s.number : s.extension;
      out << extension << " sid=" << s.sid << " name=\"" << s.name << "\"\n";
    }
    if (!out) return;
  }
  std::rename(next.c_str(), options_.state_file.c_str());
}

// A class of service has no extension to match, so every registration with administration events
// on receives this, whatever its list says. The state file holds only subscribers and is not
// rewritten here.
void VoicemailServer::NoteCosChange(int32_t key, int32_t cos) {
  uint8_t datagram[kDatagramSize] = {};
  datagram[0] = kAdministrationEvent;
  datagram[4] = kCosAdministration;
  const std::string tag = events_.tags.count(key) != 0 ? events_.tags[key] : std::string();
  std::memcpy(datagram + 5, tag.data(), std::min(tag.size(), kTagLength));
  PutNumber(datagram + 24, cos);
  PutNumber(datagram + 28, kChanged);
  for (const EventRegistration& r : events_.registrations) {
    if (r.admin_events) events_.Send(r.address, r.port, datagram, sizeof datagram);
  }
  Record("event cos-admin cos=" + std::to_string(cos) + " tag=\"" + tag + "\"");
}

// The count is read from new_messages, so callers must store the new value first. An extension
// without an entry gets one with a count of 0.
void VoicemailServer::NoteNewMessages(const std::string& extension) {
  uint8_t datagram[kDatagramSize] = {};
  datagram[0] = kMailboxEvent;
  // The extension takes at most bytes 4 to 14, which leaves byte 15 as its terminating zero before
  // the count at 16.
  std::memcpy(datagram + 4, extension.data(), std::min<size_t>(extension.size(), 11));
  PutNumber(datagram + 16, events_.new_messages[extension]);
  PutNumber(datagram + 20, static_cast<int32_t>(std::time(nullptr)));
  for (const EventRegistration& r : events_.registrations) {
    if (r.mailbox_events && Watches(r.mailbox_list, extension)) {
      events_.Send(r.address, r.port, datagram, sizeof datagram);
    }
  }
  Record("event mailbox ext=" + extension + " new=" + std::to_string(events_.new_messages[extension]));
}

// Drops all that is kept under a session's key: its registrations, tag, mailbox lock and trusted
// login. Releasing the lock matters to others, because server_lock_mailbox refuses a mailbox for
// as long as any session's entry names it.
void VoicemailServer::ForgetSessionEvents(int32_t key) {
  auto& regs = events_.registrations;
  regs.erase(std::remove_if(regs.begin(), regs.end(), [key](const EventRegistration& r) { return r.access_key == key; }),
             regs.end());
  events_.tags.erase(key);
  events_.locks.erase(key);
  events_.trusted_logins.erase(key);
}

// Returns true when the procedure is one of those handled here, even if it was refused, and false
// when it is not. The outcome itself is in the response. It takes no lock although it changes
// state that the locking accessors read, so lock_ must be held around the call.
bool VoicemailServer::ServeEvents(uint32_t procedure, void* request, void* response) {
  auto* plain = static_cast<Plain*>(response);
  auto refuse = [plain](int error) {
    plain->err_no = error;
    plain->return_code = -1;
  };
  // The trusted server's procedures need a trusted login; its work on
  // messages needs a locked mailbox.
  auto trusted = [this, &refuse](int32_t key) {
    if (!KeyAccepted(key, false)) {
      refuse(kNoLogin);
      return false;
    }
    if (events_.trusted_logins.count(key) == 0) {
      refuse(fennor::ERR_NO_PERM);
      return false;
    }
    return true;
  };
  switch (procedure) {
    case 9: {  // check_new_messages
      const std::string extension = Text(static_cast<check_new_messages_RQST*>(request)->extension);
      // Only subscribers of type 1 count as mailboxes here, as in server_lock_mailbox and the
      // "subscriber" command.
      const bool known = std::any_of(subscribers_.begin(), subscribers_.end(), [&](const Subscriber& s) {
        return s.sub_type == 1 && s.extension == extension;
      });
      if (!known) refuse(fennor::ERR_NO_EXT);
      else plain->return_code = events_.new_messages[extension];
      return true;
    }
    case 64: {  // register_event_notification
      const auto* q = static_cast<register_event_notification_RQST*>(request);
      auto* r = static_cast<register_event_notification_RESP*>(response);
      // This answer does not have return_code right after err_no, so refuse, which writes through
      // Plain, would put -1 in the wrong field.
      auto fail = [r](int error) {
        r->err_no = error;
        r->return_code = -1;
      };
      if (!KeyAccepted(q->access_key, true)) {
        fail(kNoLogin);
        return true;
      }
      // Read as unsigned, so a negative char such as -1 becomes 255 and fails the range check.
      // Flags 0, 1 and 2 start, stop and refresh mailbox events; 4, 5 and 3 do the same for
      // administration events; 6 stops both. The mailbox count is checked here too, before the
      // loop below uses it as an index bound.
      const int flag = static_cast<uint8_t>(q->notification_flag);
      if (flag > 6 || q->event_mbox_list.nbr_mailboxes < 0 || q->event_mbox_list.nbr_mailboxes > 50) {
        fail(fennor::ERR_INV_ARG);
        return true;
      }
      std::vector<std::string> list;
      for (int i = 0; i < q->event_mbox_list.nbr_mailboxes; ++i) list.push_back(Text(q->event_mbox_list.mbox_list[i].mbox));
      uint32_t address = 0;
      // The four address bytes are kept in the order they arrived, and the "listeners" command
      // prints them in that order.
      std::memcpy(&address, q->inet_address, sizeof address);
      const auto* port_bytes = reinterpret_cast<const uint8_t*>(&q->inet_port);
      // The port is in network order in the request, so it is put together from its bytes: 0x13
      // and 0x88 give 5000 on any host.
      const int port = (port_bytes[0] << 8) | port_bytes[1];
      auto& regs = events_.registrations;
      // Session, address and port together identify a registration, so one session can have
      // several, each with its own lists and switches.
      auto found = std::find_if(regs.begin(), regs.end(), [&](const EventRegistration& e) {
        return e.access_key == q->access_key && e.address == address && e.port == port;
      });
      if (found == regs.end()) {
        // A refresh needs something to renew, so it is refused before an entry would be created
        // for it.
        if (flag == 2 || flag == 3) {
          fail(fennor::ERR_NO_REFRESH);
          return true;
        }
        EventRegistration e;
        e.access_key = q->access_key;
        e.address = address;
        e.port = port;
        regs.push_back(e);
        // push_back may move the vector's storage and invalidate iterators, so the new entry is
        // looked up again from the end.
        found = regs.end() - 1;
      }
      switch (flag) {
        case 0: found->mailbox_events = true; found->mailbox_list = list; break;
        case 1: found->mailbox_events = false; break;
        // A refresh with an empty list keeps the mailboxes already watched; a list with entries
        // replaces them. Starting with flag 0 replaces the list even when the new one is empty.
        case 2:
          if (!found->mailbox_events) {
            fail(fennor::ERR_NO_REFRESH);
            return true;
          }
          if (!list.empty()) found->mailbox_list = list;
          break;
        case 3:
          if (!found->admin_events) {
            fail(fennor::ERR_NO_REFRESH);
            return true;
          }
          break;
        case 4: found->admin_events = true; found->admin_list = list; break;
        case 5: found->admin_events = false; break;
        default: found->mailbox_events = found->admin_events = false; break;
      }
      // An entry with both kinds off is dropped. This also covers flag 6 from an address not
      // registered before: the entry just added is cleared and removed again, and the call still
      // succeeds.
      if (!found->mailbox_events && !found->admin_events) regs.erase(found);
      r->return_code = 0;
      return true;
    }
    case 95: {  // put_event_tag
      const auto* q = static_cast<put_event_tag_RQST*>(request);
      if (!KeyAccepted(q->access_key, false)) refuse(kNoLogin);
      else events_.tags[q->access_key] = Text(q->appl_tag);
      return true;
    }
    case 86:  // register_client
      events_.client_types.push_back(Text(static_cast<register_client_4_RQST*>(request)->type));
      return true;
    case 68: {  // server_login
      const auto* q = static_cast<server_login_RQST*>(request);
      auto* r = static_cast<server_login_RESP*>(response);
      // Set first, so the refusals below only have to fill in err_no.
      r->return_code = -1;
      const std::string login = Text(q->login_id);
      const std::string service = Text(q->service_name);
      const std::string ip = Text(q->server_ip_address);
      Record("v4 p68 trusted login login_id=\"" + login + "\" service_name=\"" + service + "\" server_ip_address=\"" +
             ip + "\"");
      const std::string name = Text(admin_.trusted.ts_name);
      // The name and password are compared only when a trusted server name is configured; with an
      // empty name, any login goes on to the relogin check.
      if (!name.empty()) {
        if (login != name || Decrypted(q->passwd, sizeof q->passwd, q->des_key) != Text(admin_.trusted.passwd)) {
          r->err_no = kAccessDenied;
          return true;
        }
      }
      int32_t old_key = 0;
      // A login has at most one live key, because the earlier one is removed below before a new
      // one is stored. An old_key of 0 means there was none.
      for (const auto& [key, id] : events_.trusted_logins) {
        if (id == login) old_key = key;
      }
      if (old_key != 0 && q->relogin != 1) {
        r->err_no = fennor::ERR_NO_RELOGIN;
        return true;
      }
      // Taking over a login ends the earlier session completely, including its mailbox lock and
      // registrations. The caller gets the ended key in old_access_key and its new key in
      // return_code.
      if (old_key != 0) {
        sessions_.erase(old_key);
        ForgetSessionEvents(old_key);
      }
      const int32_t key = next_key_++;
      sessions_.insert(key);
      events_.trusted_logins[key] = login;
      r->old_access_key = old_key;
      r->return_code = key;
      return true;
    }
    case 66: {  // server_lock_mailbox
      const auto* q = static_cast<server_lock_mailbox_RQST*>(request);
      if (!trusted(q->access_key)) return true;
      const std::string mailbox = Text(q->mailbox);
      // A session holds one lock at a time, so a second request is refused even for the mailbox it
      // already has. After that an unknown mailbox gives ERR_NO_EXT, and one held by another
      // session gives ERR_ACC_LOCK.
      if (events_.locks.count(q->access_key) != 0) {
        refuse(fennor::ERR_ALR_LOCKED);
      } else if (std::none_of(subscribers_.begin(), subscribers_.end(),
                              [&](const Subscriber& s) { return s.sub_type == 1 && s.extension == mailbox; })) {
        refuse(fennor::ERR_NO_EXT);
      } else if (std::any_of(events_.locks.begin(), events_.locks.end(),
                             [&](const auto& held) { return held.second == mailbox; })) {
        refuse(fennor::ERR_ACC_LOCK);
      } else {
        events_.locks[q->access_key] = mailbox;
      }
      return true;
    }
    case 71: {  // server_unlock_mailbox
      const int32_t key = static_cast<server_unlock_mailbox_RQST*>(request)->access_key;
      if (!trusted(key)) return true;
      // erase returns how many entries it removed, so 0 means this session had no lock to give up.
      if (events_.locks.erase(key) == 0) refuse(fennor::ERR_NO_LOCK);
      return true;
    }
    case 69: {  // server_read_queue
      const int32_t key = static_cast<server_read_queue_RQST*>(request)->access_key;
      if (!trusted(key)) return true;
      auto* r = static_cast<server_read_queue_RESP*>(response);
      // Takes the oldest entry with status 1 and leaves it unchanged, so repeated reads return the
      // same message until server_update_queue changes its status or removes it.
      const auto waiting = std::find_if(events_.queue.begin(), events_.queue.end(),
                                        [](const QueuedMessage& m) { return m.status == 1; });
      if (waiting == events_.queue.end()) {
        refuse(fennor::ERR_NO_MORE);
        return true;
      }
      r->return_code = waiting->msg_id;
      r->return_data = waiting->message;
      return true;
    }
    case 72: {  // server_update_queue
      const auto* q = static_cast<server_update_queue_RQST*>(request);
      if (!trusted(q->access_key)) return true;
      const auto entry = std::find_if(events_.queue.begin(), events_.queue.end(),
                                      [q](const QueuedMessage& m) { return m.msg_id == q->msg_id; });
      const int status = static_cast<uint8_t>(q->status);
      if (entry == events_.queue.end()) {
        refuse(fennor::ERR_NOT_EXIST);
      } else if (status < 1 || status > 4) {
        refuse(fennor::ERR_INV_ARG);
      } else if (status >= 3) {
        events_.queue.erase(entry);
      } else {
        entry->status = status;
      }
      return true;
    }
    case 65:    // server_deliver_message
    case 70: {  // server_sync_message
      // Both requests lead with the access key.
      const int32_t key = *static_cast<int32_t*>(request);
      if (!trusted(key)) return true;
      const auto held = events_.locks.find(key);
      if (held == events_.locks.end()) {
        refuse(fennor::ERR_NO_LOCK);
        return true;
      }
      // The count goes up before the notification is built, so watchers see the new total: with 2
      // waiting, the datagram says 3. The caller gets a fresh message id in return_code.
      ++events_.new_messages[held->second];
      plain->return_code = events_.next_msg_id++;
      NoteNewMessages(held->second);
      return true;
    }
    case 67: {  // server_log_error
      const int32_t key = static_cast<server_log_error_RQST*>(request)->access_key;
      // Called for its side effect: a refused key leaves the error in the answer, and an accepted
      // one changes nothing.
      trusted(key);
      return true;
    }
    default: return false;
  }
}

// Runs one control command, with its arguments still unread in the stream. Returns false only for
// a word it does not know; bad arguments return true with the error text in the reply. The lock is
// held throughout, so the notifiers called from here must not take it.
bool VoicemailServer::EventCommand(const std::string& word, std::istream& in, std::string* reply) {
  std::lock_guard<std::mutex> hold(lock_);
  std::string extension, name;
  long number = 0;
  *reply = "ok";
  if (word == "mailbox") {
    if (!(in >> extension >> number)) {
      *reply = "error: mailbox EXT COUNT";
      return true;
    }
    events_.new_messages[extension] = static_cast<int32_t>(number);
    NoteNewMessages(extension);
  } else if (word == "subscriber") {
    std::string action;
    if (!(in >> action >> extension) ||
        (action != "add" && action != "change" && action != "delete" && action != "renumber")) {
      *reply = "error: subscriber add|change|delete EXT [NAME] | subscriber renumber EXT NEWEXT";
      return true;
    }
    // Skips the blanks and takes the rest of the line, so a name may contain spaces. With nothing
    // left, name stays empty.
    std::getline(in >> std::ws, name);
    auto found = std::find_if(subscribers_.begin(), subscribers_.end(),
                              [&](const Subscriber& s) { return s.sub_type == 1 && s.extension == extension; });
    if (action == "add") {
      if (found != subscribers_.end()) {
        *reply = "error: extension " + extension + " exists";
        return true;
      }
      Subscriber s;
      s.extension = extension;
      s.name = name;
      s.sid = next_sid_++;
      subscribers_.push_back(s);
      // The subscriber is already in the table, so the state file written by this call includes
      // it.
      NoteSubscriberChange(0, s, 1);
    } else if (found == subscribers_.end()) {
      *reply = "error: no subscriber " + extension;
    } else if (action == "renumber") {
      // The new extension is the rest of the line; one another mailbox
      // holds is refused, as the administration procedures refuse it.
      if (name.empty() || name.find(' ') != std::string::npos) {
        *reply = "error: subscriber renumber EXT NEWEXT";
        return true;
      }
      if (ExtensionTaken(name, found->sid)) {
        *reply = "error: extension " + name + " exists";
        return true;
      }
      // Changed before the notification, so the datagram, the watch-list match and the state file
      // all use the new extension.
      found->extension = name;
      const auto kept = subscriber_admin_.find(found->sid);
      if (kept != subscriber_admin_.end()) Put(kept->second.ext, found->extension);
      NoteSubscriberChange(0, *found, kChanged);
    } else if (action == "change") {
      // Without a name the subscriber stays as it was, but the change event still goes out.
      if (!name.empty()) found->name = name;
      // The administration record another client reads is the changed one.
      const auto kept = subscriber_admin_.find(found->sid);
      if (kept != subscriber_admin_.end()) Put(kept->second.username, found->name);
      NoteSubscriberChange(0, *found, kChanged);
    } else {
      // Copied because the erase invalidates the iterator, while the notification still needs the
      // extension and id. Erasing first also keeps the deleted subscriber out of the state file
      // written by that notification.
      const Subscriber gone = *found;
      subscribers_.erase(found);
      subscriber_admin_.erase(gone.sid);
      emails_.erase(gone.sid);
      NoteSubscriberChange(0, gone, 2);
    }
  } else if (word == "cos") {
    if (!(in >> number) || number < 0 || number > 11) {
      *reply = "error: cos N (0 to 11)";
      return true;
    }
    // Only announces a change; no class-of-service data is touched.
    NoteCosChange(0, static_cast<int32_t>(number));
  } else if (word == "queue") {
    std::string address, subject;
    // Name and address are single words; the subject is the rest of the line and may be left out.
    // The reply is the new message's id, which server_update_queue takes.
    if (!(in >> name >> address)) {
      *reply = "error: queue NAME ADDRESS [SUBJECT]";
      return true;
    }
    std::getline(in >> std::ws, subject);
    QueuedMessage queued;
    queued.msg_id = events_.next_msg_id++;
    Put(queued.message.originator.name, name);
    Put(queued.message.originator.address, address);
    Put(queued.message.message_header.annotation, subject);
    events_.queue.push_back(queued);
    *reply = std::to_string(queued.msg_id);
  } else if (word == "registrations") {
    *reply = std::to_string(events_.registrations.size());
  } else if (word == "listeners") {
    // Where administration events go: "ADDRESS:PORT" per registration.
    std::string list;
    for (const EventRegistration& r : events_.registrations) {
      // Registrations that watch only mailbox events are left out, so the list can be shorter than
      // the count "registrations" gives.
      if (!r.admin_events) continue;
      const auto* b = reinterpret_cast<const uint8_t*>(&r.address);
      if (!list.empty()) list += ' ';
      list += std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
              std::to_string(b[3]) + ":" + std::to_string(r.port);
    }
    *reply = list;
  } else if (word == "events") {
    *reply = std::to_string(events_.datagrams_sent);
  } else {
    return false;
  }
  return true;
}

}  // namespace nim::vmsim
