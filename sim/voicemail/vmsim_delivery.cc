// The stand-in's message delivery: components uploaded in blocks (or, from
// a client on this host, read from the file it names), converted when the
// upload asks the server to; the composed message delivered into the
// mailboxes; removal; and call-answer deliveries, in slots handed out
// block by block to older clients and after a call-answer login ("CA") to
// the newest.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "messaging/error_table.h"
#include "messaging/protocol/records.h"
#include "vmsim.h"
#include "vmsim_conversion.h"
#include "vmsim_fields.h"

namespace nim::vmsim {

namespace {

using namespace nim::fennor;  // the error numbers

// Gathers the parts of a message under the key of whoever sends them and turns them into a
// delivered message. Uploads collect in delivery_.composing by access key, or in a numbered slot
// for older call-answer clients. Delivery passes them to StoreDelivered, which assigns the message
// id, files the message in mailbox_ and appends it to delivery_.delivered, after which the
// collected parts are dropped. The generation chooses the record layout to read, with those below
// 4 using the older ones. ServeDelivery returns false for a request it does not handle.
constexpr long kDataBytes = 8192;
enum Component { kVoice = 1, kFax = 2, kText = 3, kBinary = 4 };
// Where delivered messages go, and their file-cabinet copies.
constexpr int kDeliveredBox = 1;
constexpr int kFileCabinetBox = 2;

// The response pointer is cast to this for answers that begin with these two words, so their order
// and width must stay as they are.
struct Plain {
  int32_t err_no;
  int32_t return_code;
};

// The format the server keeps a component in (text: as sent).
int StoredFormat(int component, int sent_format) {
  // Text maps to its own sent format, so Complete never converts it. Binary, like any other
  // component number, maps to 0.
  switch (component) {
    case kVoice: return 1;
    case kFax: return 9;
    case kText: return sent_format;
    default: return 0;
  }
}

// A component complete: converted when the upload asked the server to.
// 0 or the error.
int Complete(ComposedMessage& m, int component, std::vector<uint8_t> bytes) {
  // The partial entry goes first, so a failed conversion ends the upload too and the client must
  // start again with a first block. The bytes parameter is taken by value because the caller's
  // vector may be the very entry erased here.
  m.partial.erase(component);
  const int location = m.locations[component];
  const int format = m.formats[component];
  const int stored = StoredFormat(component, format);
  // Only locations 1 and 3 ask for conversion here; with another value the bytes are kept as sent.
  // Voice in format 2 with location 1 becomes format 1. Fax in format 2 with location 1 would need
  // format 9, which Converts rejects, so it ends in ERR_NO_SUPPORT.
  if ((location == 1 || location == 3) && format != stored) {
    std::vector<uint8_t> converted;
    if (!Converts(format, stored)) return ERR_NO_SUPPORT;
    if (const int error = Convert(bytes, format, stored, &converted); error != 0) return error;
    bytes.swap(converted);
  }
  // The stored component is replaced only at this point, so an earlier complete upload survives a
  // later one that fails to convert.
  m.components[component] = std::move(bytes);
  return 0;
}

void StartComponent(ComposedMessage& m, const put_message_component_4_RQST& q) {
  // Indexing creates the entry even when there is nothing to clear. Its presence is what lets the
  // following blocks of the component in.
  m.partial[q.component].clear();
  // Format and location are taken from the first block and kept until Complete reads them; the
  // values in later blocks are not looked at.
  m.formats[q.component] = q.comp_format;
  m.locations[q.component] = q.convert_location;
  if (q.component == kFax) m.fax_pages = q.nbr_fax_pages;
  if (q.component == kText) m.text_type = q.text_type;
  if (q.component == kBinary) m.binary_filename = Text(q.binary_filename);
}

}  // namespace

void VoicemailServer::StoreDelivered(DeliveredMessage message, const ComposedMessage& composed, bool file_cabinet) {
  // Messages and their file-cabinet copies draw from one counter. Starting at 3001, a message with
  // a copy takes 3001 and 3002, and the next message takes 3003.
  message.msg_id = delivery_.next_msg_id++;
  message.components = composed.components;
  MailboxMessage m;
  m.header.msg_id = message.msg_id;
  m.header.privacy = static_cast<char>(message.privacy);
  Put(m.header.annotation, message.annotation);
  m.header.primary_media = 1;
  m.header.fax_pages = composed.fax_pages;
  m.header.text_type = static_cast<char>(composed.text_type);
  Put(m.header.filename, composed.binary_filename);
  // A component that was not uploaded counts as size 0. The voice size is later divided as a whole
  // number, so 10210 bytes give 5 seconds and anything under 2042 bytes gives 0.
  auto size_of = [&](int c) {
    const auto found = composed.components.find(c);
    return found == composed.components.end() ? 0 : static_cast<int32_t>(found->second.size());
  };
  m.header.text_size = size_of(kText);
  m.header.binary_size = size_of(kBinary);
  // The voice stream carries about 2,042 bytes a second.
  m.header.audio_sec = size_of(kVoice) / 2042;
  m.components = composed.components;
  m.header.mailbox_type = kDeliveredBox;
  FillOlder(&m);
  // The message is copied into the box, which leaves m free to be reused for the file-cabinet
  // copy.
  mailbox_.boxes[kDeliveredBox].push_back(m);
  if (file_cabinet) {
    message.file_cabinet_id = delivery_.next_msg_id++;
    // The copy differs in id and box, so both are overwritten and FillOlder runs again before it
    // is filed.
    m.header.msg_id = message.file_cabinet_id;
    m.header.mailbox_type = kFileCabinetBox;
    FillOlder(&m);
    mailbox_.boxes[kFileCabinetBox].push_back(m);
  }
  // Appended last, with both ids set: the deliver request reads them back from the end of this
  // list.
  delivery_.delivered.push_back(std::move(message));
}

bool VoicemailServer::ServeDelivery(uint32_t procedure, int generation, void* request, void* response) {
  switch (procedure) {
    case 44: {  // a block of a component
      auto* r = static_cast<Plain*>(response);
      // Older uploads go straight into the finished components, with no partial stage and no
      // conversion.
      if (generation < 4) {
        const auto* q = static_cast<put_message_component_RQST*>(request);
        if (!KeyAccepted(q->access_key, false)) {
          *r = Plain{ERR_NO_LOGIN, -1};
          return true;
        }
        // The count is checked before it is used as an end offset into file_data. Zero is allowed
        // and adds nothing.
        if (q->nbr_bytes < 0 || q->nbr_bytes > kDataBytes) {
          *r = Plain{ERR_INV_ARG, -1};
          return true;
        }
        ComposedMessage& m = delivery_.composing[q->access_key];
        std::vector<uint8_t>& bytes = m.components[q->component];
        // Older clients end a component with a short block, or not at all:
        // what came so far is the component.
        if (q->first_block) bytes.clear();
        bytes.insert(bytes.end(), q->file_data, q->file_data + q->nbr_bytes);
        if (q->component == kFax) m.fax_pages = q->nbr_fax_pages;
        return true;
      }
      const auto* q = static_cast<put_message_component_4_RQST*>(request);
      if (!KeyAccepted(q->access_key, false)) {
        *r = Plain{ERR_NO_LOGIN, -1};
        return true;
      }
      // Here -1 is a valid count because it marks a component to be removed, which is handled
      // before any bytes are read.
      if (q->nbr_bytes < -1 || q->nbr_bytes > kDataBytes || q->component < kVoice || q->component > kBinary) {
        *r = Plain{ERR_INV_ARG, -1};
        return true;
      }
      ComposedMessage& m = delivery_.composing[q->access_key];
      // Both the finished component and a half-sent one are dropped, and the answer is success
      // even if neither existed. A later upload has to begin with a first block again.
      if (q->nbr_bytes == -1) {  // no file: the component goes
        m.components.erase(q->component);
        m.partial.erase(q->component);
        return true;
      }
      if (q->first_block) StartComponent(m, *q);
      if (m.partial.count(q->component) == 0) {
        *r = Plain{ERR_INV_ARG, -1};  // a block without its first
        return true;
      }
      std::vector<uint8_t>& bytes = m.partial[q->component];
      bytes.insert(bytes.end(), q->file_data, q->file_data + q->nbr_bytes);
      // Until the last block arrives the bytes stay in partial. StoreDelivered copies components
      // only, so an upload left unfinished is not part of the delivered message.
      if (q->last_block) {
        if (const int error = Complete(m, q->component, bytes); error != 0) *r = Plain{error, -1};
      }
      return true;
    }
    case 82: {  // a component the client names by its path on this host
      const auto* q = static_cast<put_message_component_4_RQST*>(request);
      auto* r = static_cast<Plain*>(response);
      if (!KeyAccepted(q->access_key, false)) {
        *r = Plain{ERR_NO_LOGIN, -1};
        return true;
      }
      // The length is bounded by the field size because a path that fills the field has no
      // terminating zero.
      const std::string path(q->file_data, strnlen(q->file_data, sizeof q->file_data));
      std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
      if (path.empty() || !file) {
        *r = Plain{ERR_SYSTEM, -1};
        return true;
      }
      std::vector<uint8_t> bytes;
      char block[kDataBytes];
      for (size_t got; (got = std::fread(block, 1, sizeof block, file.get())) > 0;) bytes.insert(bytes.end(), block, block + got);
      ComposedMessage& m = delivery_.composing[q->access_key];
      // This records the format and location that Complete needs. The empty partial entry it makes
      // is removed again by Complete, and the bytes read from the file are passed in directly.
      StartComponent(m, *q);
      if (const int error = Complete(m, q->component, std::move(bytes)); error != 0) *r = Plain{error, -1};
      return true;
    }
    case 20: {  // deliver the composed message
      auto* r = static_cast<deliver_message_RESP*>(response);
      // The key is read as the first word of the request before the layout is chosen, so both
      // layouts must begin with it.
      const int32_t key = *static_cast<int32_t*>(request);
      if (!KeyAccepted(key, false)) {
        r->err_no = ERR_NO_LOGIN;
        return true;
      }
      DeliveredMessage d;
      bool file_cabinet = false;
      if (generation < 4) {
        const auto* q = static_cast<deliver_message_RQST*>(request);
        d.annotation = Text(q->annotation);
        d.privacy = q->privacy;
        d.priority = q->priority;
        d.operation = q->operation;
        d.reply_msg_id = q->reply_msg_id;
        file_cabinet = q->file_cabinet != 0;
      } else {
        const auto* q = static_cast<deliver_message_4_RQST*>(request);
        // In the newer form the annotation comes from the draft saved under this key, not from the
        // request. Without a saved draft it is empty.
        d.annotation = messaging_.draft_annotations[key];
        d.privacy = q->privacy;
        d.priority = q->priority;
        file_cabinet = q->file_cabinet != 0;
      }
      // A login that uploaded nothing gets an empty entry here, so a message without components
      // can be delivered. StoreDelivered copies what it needs, and the entry and the draft are
      // then erased so that the next message of this login starts fresh.
      StoreDelivered(d, delivery_.composing[key], file_cabinet);
      delivery_.composing.erase(key);
      messaging_.draft_annotations.erase(key);
      r->return_data.delivered_msg = delivery_.delivered.back().msg_id;
      r->return_data.file_cabinet = delivery_.delivered.back().file_cabinet_id;
      return true;
    }
    case 17: {  // remove a message, or its file-cabinet copy
      const auto* q = static_cast<delete_message_RQST*>(request);
      auto* r = static_cast<Plain*>(response);
      if (!KeyAccepted(q->access_key, false)) {
        *r = Plain{ERR_NO_LOGIN, -1};
        return true;
      }
      for (auto& [type, box] : mailbox_.boxes) {
        // Type 1 searches the file cabinet alone, and any other type searches every box except it.
        // The cabinet copy has its own id and must be removed by that.
        if ((type == kFileCabinetBox) != (q->msg_type == 1)) continue;
        const auto found = std::find_if(box.begin(), box.end(),
                                        [&](const MailboxMessage& m) { return m.header.msg_id == q->msg_id; });
        if (found == box.end()) continue;
        box.erase(found);
        // The sign tells the two kinds apart: removing message 3001 records 3001, removing its
        // cabinet copy 3002 records -3002.
        delivery_.deleted.push_back(q->msg_type == 1 ? -q->msg_id : q->msg_id);
        return true;
      }
      *r = Plain{ERR_NO_MSG, -1};
      return true;
    }
    case 68: {  // a call-answer login names the mailbox the message is for
      const auto* q = static_cast<server_login_RQST*>(request);
      // Returning false leaves a login without this marker to the caller.
      if (std::string(q->server_ip_address, strnlen(q->server_ip_address, sizeof q->server_ip_address)) != "CA") {
        return false;
      }
      auto* r = static_cast<server_login_RESP*>(response);
      const std::string mailbox = Text(q->login_id);
      const std::string reply(q->service_name, strnlen(q->service_name, sizeof q->service_name));
      // Recorded before the mailbox is checked, so logins for unknown mailboxes are recorded as
      // well.
      Record("v4 p68 call-answer login login_id=\"" + mailbox + "\" service_name=\"" + reply +
             "\" server_ip_address=\"CA\"");
      const bool known = std::any_of(subscribers_.begin(), subscribers_.end(),
                                     [&](const Subscriber& s) { return s.extension == mailbox; });
      if (!known) {
        r->err_no = ERR_NO_MBOX;
        r->return_code = -1;
        return true;
      }
      // The new key is put into sessions_, so KeyAccepted takes it and the client can upload
      // components with procedure 44 before it delivers with 19. The key itself is the return
      // code.
      const int32_t key = next_key_++;
      sessions_.insert(key);
      delivery_.call_answer_logins[key] = mailbox;
      delivery_.call_answer_replies[key] = reply;
      r->return_code = key;
      return true;
    }
    case 19: {
      if (generation >= 4) {  // after a call-answer login: deliver or abort
        const auto* q = static_cast<deliver_ca_message_4_RQST*>(request);
        auto* r = static_cast<deliver_ca_message_4_RESP*>(response);
        const auto login = delivery_.call_answer_logins.find(q->access_key);
        // An ordinary session key passes KeyAccepted but is not in call_answer_logins, so it is
        // refused here.
        if (login == delivery_.call_answer_logins.end() || !KeyAccepted(q->access_key, false)) {
          *r = deliver_ca_message_4_RESP{ERR_NO_LOGIN, -1};
          return true;
        }
        // An abort stores nothing, but the cleanup below runs for it just as for a delivery.
        if (q->abort_request) {
          ++delivery_.aborts;
        } else {
          DeliveredMessage d;
          d.call_answer = true;
          d.mailbox = login->second;
          d.reply_extension = delivery_.call_answer_replies[q->access_key];
          d.annotation = Text(q->annotation);
          d.privacy = q->privacy;
          d.priority = q->priority;
          StoreDelivered(d, delivery_.composing[q->access_key], false);
        }
        // The call-answer session ends with its message.
        delivery_.composing.erase(q->access_key);
        // The mailbox was copied into d above, so the login entry can go. Once the key also leaves
        // sessions_, a further request with it gets ERR_NO_LOGIN.
        delivery_.call_answer_logins.erase(login);
        delivery_.call_answer_replies.erase(q->access_key);
        sessions_.erase(q->access_key);
        return true;
      }
      const auto* q = static_cast<deliver_ca_message_RQST*>(request);
      auto* r = static_cast<deliver_ca_message_RESP*>(response);
      // A refusal echoes the slot and client id as they were sent. It returns true, meaning the
      // request was answered, so callers can return its result directly.
      auto refuse = [&](int error) {
        r->err_no = error;
        r->return_code = -1;
        r->delivery_slot = q->delivery_slot;
        r->client_id = q->client_id;
        return true;
      };
      // Handled before the size and component checks, so an abort needs only a slot that exists.
      if (q->abort_request) {
        if (delivery_.slots.erase(q->delivery_slot) == 0) return refuse(ERR_INV_ARG);
        ++delivery_.aborts;
        return true;
      }
      // Component 0 is accepted and means no data: such a request can open a slot or deliver what
      // the slot already holds.
      if (q->nbr_bytes < 0 || q->nbr_bytes > kDataBytes || q->component < 0 || q->component > kBinary) {
        return refuse(ERR_INV_ARG);
      }
      int32_t slot_number = q->delivery_slot;
      // A negative slot number asks for a new slot. The first one handed out is slot 0 with client
      // id 7001. Mailbox, reply extension, annotation, privacy and priority are fixed by this
      // request and not updated by later ones.
      if (slot_number < 0) {
        const std::string mailbox = Text(q->delivery_extension);
        if (std::none_of(subscribers_.begin(), subscribers_.end(),
                         [&](const Subscriber& s) { return s.extension == mailbox; })) {
          return refuse(ERR_NO_MBOX);
        }
        slot_number = delivery_.next_slot++;
        DeliverySlot& slot = delivery_.slots[slot_number];
        slot.client_id = delivery_.next_client_id++;
        slot.mailbox = mailbox;
        slot.reply_extension = Text(q->reply_ext);
        slot.annotation = Text(q->annotation);
        slot.privacy = q->privacy;
        slot.priority = q->priority;
      }
      // The client id is compared only when the request named a slot, since a client opening one
      // cannot know its id yet.
      const auto found = delivery_.slots.find(slot_number);
      // A slot goes on only with the client id it was handed out with.
      if (found == delivery_.slots.end() || (q->delivery_slot >= 0 && found->second.client_id != q->client_id)) {
        return refuse(ERR_INV_ARG);
      }
      DeliverySlot& slot = found->second;
      if (q->component > 0) {
        std::vector<uint8_t>& bytes = slot.message.components[q->component];
        if (q->first_block) bytes.clear();
        bytes.insert(bytes.end(), q->file_data, q->file_data + q->nbr_bytes);
        if (q->component == kFax) slot.message.fax_pages = q->nbr_fax_pages;
      }
      // Both values are answered each time because the client has to send them with its next
      // block. They are read before the slot may be erased below.
      r->delivery_slot = slot_number;
      r->client_id = slot.client_id;
      // Runs after the block is added, so one request can open a slot, bring a component and
      // deliver the message.
      if (q->deliver_message_now) {
        DeliveredMessage d;
        d.call_answer = true;
        d.mailbox = slot.mailbox;
        d.reply_extension = slot.reply_extension;
        d.annotation = slot.annotation;
        d.privacy = slot.privacy;
        d.priority = slot.priority;
        StoreDelivered(d, slot.message, false);
        delivery_.slots.erase(found);
      }
      return true;
    }
    default:
      return false;
  }
}

// Returns a copy made under the lock, so the caller can look through it while the server goes on
// serving.
DeliveryState VoicemailServer::Delivery() {
  std::lock_guard<std::mutex> hold(lock_);
  return delivery_;
}

}  // namespace nim::vmsim
