// The stand-in's message headers and components: one header at a time in
// either layout with the login's own walk through a mailbox type, blocks of
// full headers or summaries, components in blocks of 4,096-byte units, and
// the local transfer, in which the server writes the file itself.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/file_descriptor.h"
#include "messaging/error_table.h"
#include "messaging/protocol/records.h"
#include "vmsim.h"

namespace nim::vmsim {

namespace {

using namespace nim::fennor;  // the error numbers

// One component answer carries at most two 4,096-byte units. After a full answer the caller's next
// block number is therefore two higher, not one.
constexpr long kDataBytes = 8192;
constexpr long kBlockUnit = 4096;
constexpr size_t kFullHeaders = 20;
constexpr size_t kSummaries = 500;
enum Component { kVoice = 1, kFax = 2, kText = 3, kBinary = 4 };

// The format a component is stored in.
int StoredFormat(const MailboxMessage& m, int component) {
  // Binary shares 0 with component numbers outside the enum, so a conversion request for either
  // passes only with comp_format 0.
  switch (component) {
    case kVoice: return 1;
    case kFax: return 9;
    case kText: return m.header.text_type;
    default: return 0;
  }
}

}  // namespace

// Copies field by field because the two layouts differ; fields not listed here keep the value they
// had. The annotation is copied at the older field's size, so the newer one must be at least that
// long.
void FillOlder(MailboxMessage* m) {
  API_MESSAGE_HEADER_1& o = m->older;
  const API_MESSAGE_HEADER& h = m->header;
  o.msg_id = h.msg_id;
  o.mailbox_type = h.mailbox_type;
  o.service = h.service;
  o.category = h.category;
  o.privacy = h.privacy;
  o.failure_reason = h.failure_reason;
  std::memcpy(o.annotation, h.annotation, sizeof o.annotation);
  o.audio_sec = h.audio_sec;
  o.fax_pages = h.fax_pages;
  o.text_size = h.text_size;
  o.binary_size = h.binary_size;
}

// The box a message goes into decides its type, so mailbox_type is overwritten first and FillOlder
// then copies the corrected value. A caller that sets a msg_id in the older layout supplies that
// layout whole, and it is stored as given.
void VoicemailServer::AddMailboxMessage(int mailbox_type, const MailboxMessage& message) {
  std::lock_guard<std::mutex> hold(lock_);
  MailboxMessage m = message;
  m.header.mailbox_type = static_cast<char>(mailbox_type);
  if (m.older.msg_id == 0) FillOlder(&m);
  mailbox_.boxes[mailbox_type].push_back(m);
}

// Searches the boxes in order of mailbox type and returns the first match, or null. The pointer
// leads into a box's vector, which a later push_back in AddMailboxMessage may move, so it must not
// be kept beyond the request.
MailboxMessage* VoicemailServer::FindMailboxMessage(int32_t msg_id) {
  // Mailbox types 1 and 2 show their ids negated to the caller, who sends
  // them back that way.
  const int32_t id = msg_id < 0 ? -msg_id : msg_id;
  for (auto& [type, box] : mailbox_.boxes) {
    for (MailboxMessage& m : box) {
      if (m.header.msg_id == id) return &m;
    }
  }
  return nullptr;
}

// Returns false only for a procedure that is not served here; true means the answer is complete,
// errors included. Success does not write err_no, so the response has to arrive with that field
// already zero.
bool VoicemailServer::ServeMailbox(uint32_t procedure, int generation, void* request, void* response) {
  if (procedure != 26 && procedure != 27 && procedure != 60 && procedure != 73 && procedure != 81) return false;
  int32_t key = 0;
  std::memcpy(&key, request, sizeof key);
  auto* err_no = static_cast<int32_t*>(response);
  if (!KeyAccepted(key, false)) {
    *err_no = ERR_NO_LOGIN;
    return true;
  }
  switch (procedure) {
    case 27: {  // one header
      if (generation < 4) {
        auto* q = static_cast<get_message_header_RQST*>(request);
        // Indexing creates an empty box for a type not seen before, so an unknown mailbox type is
        // answered like an exhausted one, with ERR_NO_MORE.
        const std::vector<MailboxMessage>& box = mailbox_.boxes[q->mailbox_type];
        size_t& cursor = mailbox_.header_cursor[{key, q->mailbox_type}];
        if (q->next_message == 0) cursor = 0;
        if (cursor >= box.size()) {
          *err_no = ERR_NO_MORE;
          return true;
        }
        // The cursor moves only when a header is handed out. After ERR_NO_MORE it stays at the
        // end, and a message added later is found by the next call.
        static_cast<get_message_header_RESP*>(response)->return_data = box[cursor++].older;
        return true;
      }
      auto* q = static_cast<get_message_header_4_RQST*>(request);
      const std::vector<MailboxMessage>& box = mailbox_.boxes[q->mailbox_type];
      size_t& cursor = mailbox_.header_cursor[{key, q->mailbox_type}];
      // An id names its message; 0 the first, anything below the next.
      const MailboxMessage* found = nullptr;
      // A negative id is looked up in types other than 0: in type 1, -7 finds message 7. In type 0
      // a negative id skips the search and just means the next message.
      if (q->message_id > 0 || q->mailbox_type != 0) {
        const int32_t id = q->message_id < 0 ? -q->message_id : q->message_id;
        for (size_t i = 0; i < box.size() && q->message_id != 0; ++i) {
          if (box[i].header.msg_id == id) {
            found = &box[i];
            // Naming a message also moves the walk, so a following request for the next one goes
            // on behind it.
            cursor = i + 1;
          }
        }
      }
      // A negative id that matched nothing in its box ends up here too and steps the walk on.
      if (found == nullptr && q->message_id <= 0) {
        if (q->message_id == 0) cursor = 0;
        if (cursor < box.size()) found = &box[cursor++];
      }
      if (found == nullptr) {
        *err_no = q->message_id > 0 ? ERR_NO_MSG : ERR_NO_MORE;
        return true;
      }
      static_cast<get_message_header_4_RESP*>(response)->return_data = found->header;
      return true;
    }
    case 60:
    case 73: {  // a block of full headers or summaries
      auto* q = static_cast<get_message_header_block_RQST*>(request);
      const std::vector<MailboxMessage>& box = mailbox_.boxes[q->mailbox_type];
      // Procedures 60 and 73 share this cursor, so a walk begun with full headers can go on with
      // summaries. It is separate from the one-header walk.
      size_t& cursor = mailbox_.block_cursor[{key, q->mailbox_type}];
      if (q->operation == 0) cursor = 0;
      const size_t room = procedure == 60 ? kFullHeaders : kSummaries;
      // The inner min keeps the unsigned subtraction from wrapping. With 45 messages procedure 60
      // answers 20, 20 and 5 headers with overflow 1, 1 and 0, and then ERR_NO_MORE.
      const size_t n = std::min(room, box.size() - std::min(cursor, box.size()));
      if (n == 0) {
        *err_no = ERR_NO_MORE;
        return true;
      }
      for (size_t i = 0; i < n; ++i) {
        const API_MESSAGE_HEADER& h = box[cursor + i].header;
        if (procedure == 60) {
          static_cast<get_message_header_block_RESP*>(response)->return_data.full_header[i] = h;
        } else {
          API_MESSAGE_SUMMARY& s = static_cast<get_message_header_block_sums_RESP*>(response)->return_data.header_sum[i];
          // The values are matched by position, so their order must follow the declaration of
          // API_MESSAGE_SUMMARY.
          s = API_MESSAGE_SUMMARY{h.msg_id, h.mailbox_type, h.service, h.category, h.primary_media};
        }
      }
      cursor += n;
      const char overflow = cursor < box.size() ? 1 : 0;
      if (procedure == 60) {
        auto& b = static_cast<get_message_header_block_RESP*>(response)->return_data;
        b.nbr_headers = static_cast<int32_t>(n);
        b.overflow = overflow;
      } else {
        auto& b = static_cast<get_message_header_block_sums_RESP*>(response)->return_data;
        b.nbr_headers = static_cast<int32_t>(n);
        b.overflow = overflow;
      }
      return true;
    }
    case 26: {  // a block of a component
      int32_t msg_id = 0, blk_nbr = 0;
      int component = 0, convert_location = 0, comp_format = 0;
      if (generation < 4) {
        auto* q = static_cast<get_message_component_RQST*>(request);
        msg_id = q->msg_id;
        component = q->component;
        blk_nbr = q->blk_nbr;
      } else {
        auto* q = static_cast<get_message_component_4_RQST*>(request);
        msg_id = q->msg_id;
        component = q->component;
        blk_nbr = q->blk_nbr;
        // Only the generation 4 request has the conversion fields; for older ones both stay 0,
        // which skips the format check below. With location 1 or 3, voice passes for comp_format 1
        // and is refused for any other.
        convert_location = q->convert_location;
        comp_format = q->comp_format;
      }
      const MailboxMessage* m = FindMailboxMessage(msg_id);
      if (m == nullptr) {
        *err_no = ERR_NO_MSG;
        return true;
      }
      // The stand-in converts nothing itself.
      if ((convert_location == 1 || convert_location == 3) && comp_format != StoredFormat(*m, component)) {
        *err_no = ERR_NO_SUPPORT;
        return true;
      }
      const auto c = m->components.find(component);
      // Static, so that the reference bound below stays valid. A component the message does not
      // have is answered as zero bytes, not as an error.
      static const std::vector<uint8_t> kNone;
      const std::vector<uint8_t>& bytes = c == m->components.end() ? kNone : c->second;
      if (blk_nbr < 1) {
        *err_no = ERR_INV_ARG;
        return true;
      }
      // Blocks count from 1 in 4,096-byte units. For 10,000 bytes, block 1 gives 8,192 bytes from
      // offset 0, block 3 gives 1,808 from offset 8,192, and block 4 would start at 12,288, is cut
      // to 10,000 and gives none.
      const size_t offset = std::min(bytes.size(), static_cast<size_t>(blk_nbr - 1) * kBlockUnit);
      const size_t n = std::min(bytes.size() - offset, static_cast<size_t>(kDataBytes));
      if (generation < 4) {
        auto* r = static_cast<get_message_component_RESP*>(response);
        r->nbr_bytes = static_cast<int32_t>(n);
        // An empty vector's data() may be null, which memcpy must not be given, hence the test.
        if (n > 0) std::memcpy(r->return_data, bytes.data() + offset, n);
      } else {
        auto* r = static_cast<get_message_component_4_RESP*>(response);
        r->nbr_bytes = static_cast<int32_t>(n);
        if (n > 0) std::memcpy(r->return_data, bytes.data() + offset, n);
        r->comp_properties.nbr_fax_pages = m->header.fax_pages;
        std::memcpy(r->comp_properties.filename, m->header.filename, sizeof r->comp_properties.filename);
        r->comp_properties.text_type = m->header.text_type;
      }
      return true;
    }
    case 81: {  // the server writes the component into a file itself
      auto* q = static_cast<get_local_message_component_4_RQST*>(request);
      auto* r = static_cast<get_message_component_4_RESP*>(response);
      const MailboxMessage* m = FindMailboxMessage(q->msg_id);
      if (m == nullptr) {
        *err_no = ERR_NO_MSG;
        return true;
      }
      if ((q->convert_location == 1 || q->convert_location == 3) &&
          q->comp_format != StoredFormat(*m, q->component)) {
        *err_no = ERR_NO_SUPPORT;
        return true;
      }
      std::string name(q->dest_file, strnlen(q->dest_file, sizeof q->dest_file));
      int fd = -1;
      if (name.empty()) {
        std::string pattern = nim::files::TemporaryFolder() + "/nimbrel-vmsim-component.XXXXXX";
        // mkstemp writes the final name into the pattern itself, so the name can be taken only
        // after the call.
        fd = mkstemp(pattern.data());
        name = pattern;
        ++mailbox_.local_files;
      } else {
        // An existing file of that name is emptied and reused.
        fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      }
      if (fd < 0) {
        *err_no = ERR_INV_FILE;
        return true;
      }
      const auto c = m->components.find(q->component);
      bool written = true;
      if (c != m->components.end()) {
        // One write call has to take the whole component; a short count is treated as a failure.
        // Without the component the file stays empty and the request still succeeds.
        written = write(fd, c->second.data(), c->second.size()) == static_cast<ssize_t>(c->second.size());
      }
      close(fd);
      if (!written) {
        // Removes the partial file, including one whose name the caller chose.
        unlink(name.c_str());
        *err_no = ERR_INV_FILE;
        return true;
      }
      // The chosen name leads the answer's data, NUL-terminated.
      std::memcpy(r->return_data, name.c_str(), std::min(name.size() + 1, sizeof r->return_data));
      // This counts the bytes of the name with its terminator, not the component's size: "/tmp/a"
      // gives 7.
      r->nbr_bytes = static_cast<int32_t>(std::min(name.size() + 1, sizeof r->return_data));
      r->comp_properties.nbr_fax_pages = m->header.fax_pages;
      std::memcpy(r->comp_properties.filename, m->header.filename, sizeof r->comp_properties.filename);
      r->comp_properties.text_type = m->header.text_type;
      return true;
    }
  }
  return false;
}

// Returns a copy made under the lock, so the caller can look at it while requests go on changing
// the original.
MailboxState VoicemailServer::Mailbox() {
  std::lock_guard<std::mutex> hold(lock_);
  return mailbox_;
}

}  // namespace nim::vmsim
