// The stand-in's voice port, greetings, voiced names, message writes and
// message properties. A property travels in blocks: the first carries its
// name and packed attributes, every block value bytes at value_offset; the
// last with commit keeps it at once, without commit it waits for an
// installation.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "messaging/error_table.h"
#include "messaging/protocol/record_descriptors.h"
#include "messaging/protocol/records.h"
#include "vmsim.h"
#include "vmsim_fields.h"

namespace nim::vmsim {

namespace {

using namespace nim::fennor;  // the error numbers

// Size of the data area in a block. Kept as long so that the range arithmetic in Inside and in the
// property reads stays signed.
constexpr long kDataBytes = 8192;
// Limit on the properties listed in one answer of procedure 79, whatever room the data area still
// has.
constexpr int kBlockProperties = 64;
// The one object type whose id is checked against the stored messages before its properties are
// touched.
constexpr int kMessageObject = 3;
// The length a finished recording has: the stand-in records no sound.
constexpr int32_t kRecordingLength = 4000;
// No property value grows beyond this.
constexpr size_t kLongestValue = 1u << 20;
// Attribute bits of the packed first byte.
constexpr uint8_t kClientReadable = 1u << 4, kClientWriteable = 1u << 5;

// The plain answers: err_no, then the return code.
struct Plain {
  // ServeMessaging lays this over the response whatever its real type, so the two fields must keep
  // this order and width.
  int32_t err_no;
  int32_t return_code;
};

// Tells whether a part lies within the data area. The size is subtracted from the limit instead of
// added to the index, so huge values cannot overflow: index 8,000 with size 192 fits, 8,001 with
// 192 does not. An empty part passes at any index up to 8,192.
bool Inside(long index, long size) { return index >= 0 && size >= 0 && index <= kDataBytes - size; }

// Name and instance together identify a property. The pointer leads into the vector and is void
// once the list grows or shrinks.
StoredProperty* FindProperty(std::vector<StoredProperty>& list, const std::string& name, int32_t instance) {
  for (StoredProperty& p : list) {
    if (p.name == name && p.instance == instance) return &p;
  }
  return nullptr;
}

// Applies one write to the committed properties.
void Apply(PropertyObject& object, const PropertyWrite& write) {
  std::vector<StoredProperty>& list = object.properties;
  switch (write.kind) {
    case PropertyWrite::kPut:
      // A replaced property keeps its place and a new one goes to the end. Procedure 79 walks by
      // position, so overwriting a value does not disturb a listing in progress.
      if (StoredProperty* p = FindProperty(list, write.property.name, write.property.instance)) *p = write.property;
      else list.push_back(write.property);
      break;
    case PropertyWrite::kDeleteOne:
      // Deleting a property that is not there changes nothing and is not an error.
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const StoredProperty& p) {
                                  return p.name == write.property.name && p.instance == write.property.instance;
                                }),
                 list.end());
      break;
    case PropertyWrite::kDeleteWriteable:
      list.erase(std::remove_if(list.begin(), list.end(),
                                [](const StoredProperty& p) { return (p.attributes[0] & kClientWriteable) != 0; }),
                 list.end());
      break;
    case PropertyWrite::kDeleteAll: list.clear(); break;
  }
}

// The property a read names: which_property 1 and 4 the first, 3 and 6
// the exact instance, the others the first of the name.
const StoredProperty* Select(const PropertyObject& object, int which, const std::string& name, int32_t instance) {
  // Goes through the list in stored order, so "first" means the one that was added earliest among
  // those still there. An object without properties gives null, which the caller answers with
  // ERR_NO_PROP.
  for (const StoredProperty& p : object.properties) {
    if (which == 1 || which == 4) return &p;
    if (p.name != name) continue;
    if ((which == 3 || which == 6) && p.instance != instance) continue;
    return &p;
  }
  return nullptr;
}

// Finds a single number field by name, descending into nested records in declaration order; the
// first match wins and arrays are passed over. Offsets add up on the way back: a field at 8 inside
// a record at 16 is reported at 24. When nothing matches, offset is left untouched.
const vomax::FieldDescriptor* FindNumberField(const vomax::RecordDescriptor& record, const std::string& name,
                                              size_t* offset) {
  for (size_t i = 0; i < record.field_count; ++i) {
    const vomax::FieldDescriptor& f = record.fields[i];
    if (f.kind == vomax::FieldKind::Nested && !f.array) {
      size_t inner = 0;
      if (const vomax::FieldDescriptor* found = FindNumberField(*f.nested, name, &inner)) {
        *offset = f.offset + inner;
        return found;
      }
    } else if (!f.array && name == f.name &&
               (f.kind == vomax::FieldKind::Int || f.kind == vomax::FieldKind::Long ||
                f.kind == vomax::FieldKind::ULong || f.kind == vomax::FieldKind::Char)) {
      *offset = f.offset;
      return &f;
    }
  }
  return nullptr;
}

}  // namespace

// Turns each section such as "message:12" with length=3000 into message 12 of length 3,000. atoi
// yields 0 for text without a number, so an empty length gives a message of length 0. The lock
// must not be held here, since AddMessage takes it and std::mutex is not recursive.
void VoicemailServer::ReadMessageSeed(const ini::IniDocument& doc) {
  const std::string prefix = "message:";
  for (const std::string& section : doc.SectionNames()) {
    if (section.compare(0, prefix.size(), prefix) != 0) continue;
    // Declared inside the loop so that one section's length cannot carry over to the next.
    std::string length;
    doc.GetValue(section, "length", &length);
    AddMessage(std::atoi(section.c_str() + prefix.size()), std::atoi(length.c_str()));
  }
}

// For an id that already exists only the length changes; its annotation, status and the rest stay.
void VoicemailServer::AddMessage(int32_t msg_id, int32_t length) {
  std::lock_guard<std::mutex> hold(lock_);
  messaging_.messages[msg_id].length = length;
}

MessagingState VoicemailServer::Messaging() {
  std::lock_guard<std::mutex> hold(lock_);
  return messaging_;
}

// Several fields set for one procedure gather here and all go into the same answer; setting a
// field again replaces its value.
void VoicemailServer::OverrideNextAnswer(uint32_t procedure, const std::string& field, int32_t value) {
  std::lock_guard<std::mutex> hold(lock_);
  messaging_.answer_overrides[procedure][field] = value;
}

// Writes the stored values over a finished answer, finding each field through the record's
// descriptor. A name that matches no number field is skipped but is used up with the others, so
// nothing lingers for a later answer. The descriptor must not be null when overrides are waiting.
void VoicemailServer::ApplyAnswerOverrides(uint32_t procedure, const vomax::RecordDescriptor* descriptor,
                                           void* response) {
  const auto found = messaging_.answer_overrides.find(procedure);
  if (found == messaging_.answer_overrides.end()) return;
  for (const auto& [name, value] : found->second) {
    size_t offset = 0;
    const vomax::FieldDescriptor* field = FindNumberField(*descriptor, name, &offset);
    if (field == nullptr) continue;
    char* at = static_cast<char*>(response) + offset;
    // A Char field takes only the low byte; the other kinds are written as four bytes, the size of
    // value.
    if (field->kind == vomax::FieldKind::Char) *at = static_cast<char>(value);
    else std::memcpy(at, &value, sizeof value);
  }
  // Erased only after the loop, which runs over the map that found points to.
  messaging_.answer_overrides.erase(found);
}

// Answers one request and returns true, errors included; false means the procedure is not served
// here. The first switch completes the port, greeting, name, message and list procedures. The
// property procedures fall through its default to the second half, which first settles the object
// they concern. A new case must also be entered in kServed, or it is not reached.
bool VoicemailServer::ServeMessaging(uint32_t procedure, int generation, void* request, void* response) {
  static const uint32_t kServed[] = {5,  7,  8,  11, 14, 15, 22, 37, 38, 40, 41, 43, 45, 46, 47, 48, 49,
                                     50, 51, 52, 53, 55, 56, 62, 63, 76, 77, 78, 79, 80, 87, 93};
  if (std::find(std::begin(kServed), std::end(kServed), procedure) == std::end(kServed)) return false;
  // Every request of these procedures starts with its access key; every
  // answer with err_no, and all but the greeting map's with a return code.
  int32_t key = 0;
  std::memcpy(&key, request, sizeof key);
  auto* plain = static_cast<Plain*>(response);
  // Returns true so that "return fail(...)" both fills the answer and marks the request as served.
  // Procedure 22 has no return code; writing one would land in its greeting map.
  auto fail = [&](int error) {
    plain->err_no = error;
    if (procedure != 22) plain->return_code = -1;
    return true;
  };
  if (!KeyAccepted(key, procedure == 80)) return fail(ERR_NO_LOGIN);
  // The first request of a key creates its port. A std::map does not move its elements, so the
  // reference stays valid while other entries are added.
  VoicePort& port = messaging_.ports[key];
  const auto login = session_subscriber_.find(key);
  // 0 stands for a login without a subscriber. The greeting procedures refuse it, while procedure
  // 48 uses it as the owner of the lists.
  const int32_t subscriber = login == session_subscriber_.end() ? 0 : login->second;
  auto message = [&](int32_t msg_id) -> StoredMessage* {
    // Uses find, because indexing would create the very message that is being asked for.
    const auto m = messaging_.messages.find(msg_id);
    return m == messaging_.messages.end() ? nullptr : &m->second;
  };

  switch (procedure) {
    case 11: {  // connect the voice port
      if (port.connected) return fail(ERR_PORT_CONN);
      // Starting from a fresh port drops what an earlier call left behind, such as transferred_to
      // or a recording in hand.
      port = VoicePort();
      port.connected = true;
      port.destination = Text(static_cast<connect_voice_port_RQST*>(request)->destination_nbr);
      return true;
    }
    case 14:  // disconnect it
      if (!port.connected) return fail(ERR_NO_PORT);
      port = VoicePort();
      return true;
    case 55:  // transfer the call, which leaves the port
      if (!port.connected) return fail(ERR_NO_PORT);
      // The reset has to come first, or it would wipe the destination stored on the next line.
      port = VoicePort();
      port.transferred_to = Text(static_cast<transfer_RQST*>(request)->transfer_destination);
      return true;
    case 40: {  // play a message; version 4 may leave it paused at its start
      if (!port.connected) return fail(ERR_NO_PORT);
      int32_t msg_id = 0;
      char pause = 0;
      if (generation == 4) {
        msg_id = static_cast<play_message_4_RQST*>(request)->msg_id;
        pause = static_cast<play_message_4_RQST*>(request)->pause;
      } else {
        msg_id = static_cast<play_message_RQST*>(request)->msg_id;
      }
      if (message(msg_id) == nullptr) return fail(ERR_NO_MSG);
      // Only the same message, while paused, goes on from where it stopped: stopped at 1,200,
      // playing it again resumes there, and another message starts at 0. The test needs the old
      // msg_id, so it must precede the assignment below.
      if (port.msg_id != msg_id || !port.paused) port.position = 0;
      port.msg_id = msg_id;
      port.playing = pause == 0;
      port.paused = pause != 0;
      return true;
    }
    case 52:  // stop playing; the message stays in hand
      if (!port.connected) return fail(ERR_NO_PORT);
      if (!port.playing) return fail(ERR_NO_PLAY);
      port.playing = false;
      // Without this flag the next play of the same message would start from the beginning.
      port.paused = true;
      return true;
    case 5: {  // move the play position within the message in hand
      if (!port.connected) return fail(ERR_NO_PORT);
      // Needs a stored message in hand, not one that is playing, so a paused message can be moved
      // too.
      const StoredMessage* m = message(port.msg_id);
      if (m == nullptr) return fail(ERR_NO_PLAY);
      // Added in 64 bits so that a large delta cannot overflow, then held within the message. With
      // length 4,000, position 3,500 and delta 1,000 give 4,000, and delta -5,000 gives 0.
      const int64_t moved = int64_t{port.position} + static_cast<change_play_position_RQST*>(request)->delta;
      port.position = static_cast<int32_t>(std::clamp<int64_t>(moved, 0, m->length));
      return true;
    }
    case 7:
      if (!port.connected) return fail(ERR_NO_PORT);
      port.play_rate = static_cast<change_play_speed_RQST*>(request)->play_rate;
      return true;
    case 8:
      if (!port.connected) return fail(ERR_NO_PORT);
      port.volume = static_cast<change_play_volume_RQST*>(request)->volume;
      return true;
    case 41:  // play the prompt uploaded last
      if (!port.connected) return fail(ERR_NO_PORT);
      // Prompts are kept by access key, apart from the port, so one uploaded before the port was
      // connected or reset can still be played.
      if (messaging_.prompts[key].empty()) return fail(ERR_NO_VOICE);
      port.playing = true;
      return true;
    case 51:
      if (!port.connected) return fail(ERR_NO_PORT);
      port.recording = true;
      return true;
    case 53:
      // No separate test for a connection: recording is set only on a connected port, and
      // connecting, disconnecting and transferring all start a fresh one.
      if (!port.recording) return fail(ERR_NO_RECORD);
      port.recording = false;
      // This is the recording in hand that procedures 37 and 38 later take and set back to 0.
      port.recorded = kRecordingLength;
      return true;
    case 47: {  // a prompt's block
      std::vector<uint8_t>& prompt = messaging_.prompts[key];
      // Generation 4 has a layout of its own, so each field must be read through the matching
      // type.
      const bool first = generation == 4 ? static_cast<put_prompt_4_RQST*>(request)->first_block != 0
                                         : static_cast<put_prompt_RQST*>(request)->first_block != 0;
      const long count = generation == 4 ? static_cast<put_prompt_4_RQST*>(request)->nbr_bytes
                                         : static_cast<put_prompt_RQST*>(request)->nbr_bytes;
      const char* data = generation == 4 ? static_cast<put_prompt_4_RQST*>(request)->file_data
                                         : static_cast<put_prompt_RQST*>(request)->file_data;
      // Bounds the read from file_data. It comes before the clear, so a refused first block leaves
      // the earlier prompt as it was.
      if (count < 0 || count > kDataBytes) return fail(ERR_INV_ARG);
      if (first) prompt.clear();
      prompt.insert(prompt.end(), data, data + count);
      return true;
    }
    case 22:
    case 15:
    case 37:
    case 43:
    case 49: {  // a subscriber's own greetings
      // Greetings belong to a subscriber, so a login without one is refused before any entry is
      // created for it.
      if (subscriber == 0) return fail(ERR_NO_PERM);
      std::array<Greeting, 9>& greetings = messaging_.greetings[subscriber];
      auto& map = messaging_.greeting_maps[subscriber];
      if (procedure == 22) {
        API_SUBSCRIBER_GREETING_MAP_4& out = static_cast<get_greeting_map_RESP*>(response)->return_data;
        out.call_type = map.first;
        for (int i = 0; i < 3; ++i) out.grtg_map[i] = map.second[static_cast<size_t>(i)];
        char* annotations[9] = {out.annotation_1, out.annotation_2, out.annotation_3, out.annotation_4, out.annotation_5,
                                out.annotation_6, out.annotation_7, out.annotation_8, out.annotation_9};
        for (size_t i = 0; i < 9; ++i) {
          out.greeting_ids[i] = greetings[i].id;
          out.greeting_lengths[i] = greetings[i].length;
          // strncpy writes no terminator when the text has 63 characters or more, so the byte
          // after them has to be zero already.
          std::strncpy(annotations[i], greetings[i].annotation.c_str(), 63);
        }
        return true;
      }
      if (procedure == 43) {
        const auto* q = static_cast<put_greeting_map_RQST*>(request);
        // Checked before anything is stored, so a refused map leaves the old one whole.
        if (q->call_type < 1 || q->call_type > 6) return fail(ERR_INV_ARG);
        map.first = q->call_type;
        for (int i = 0; i < 3; ++i) map.second[static_cast<size_t>(i)] = q->greeting_map[i];
        return true;
      }
      // Procedures 15, 37 and 49 all name the greeting second.
      int32_t number = 0;
      // The number follows the four-byte access key in the three request layouts. Greetings count
      // from 1, so number 9 sits at index 8.
      std::memcpy(&number, static_cast<char*>(request) + 4, sizeof number);
      if (number < 1 || number > 9) return fail(ERR_INV_ARG);
      Greeting& g = greetings[static_cast<size_t>(number - 1)];
      if (procedure == 37) {
        if (port.recorded == 0) return fail(ERR_NO_VOICE);
        // Installing over an existing greeting gives it a new id as well.
        g.id = messaging_.next_greeting_id++;
        g.length = port.recorded;
        g.annotation = Text(static_cast<install_greeting_RQST*>(request)->annotation);
        // The recording is used up: a second install needs another recording or a retrieved one.
        port.recorded = 0;
        return true;
      }
      // Id 0 marks an empty slot, so next_greeting_id must not hand out 0.
      if (g.id == 0) return fail(ERR_NOT_EXIST);
      if (procedure == 15) {
        g = Greeting();
      } else {
        // The greeting becomes the recording in hand.
        port.recorded = g.length;
        // Only answers from generation 2 on have the size. As the greeting is now in hand,
        // installing it under another number copies it.
        if (generation >= 2) static_cast<retrieve_greeting_2_RESP*>(response)->size = g.length;
      }
      return true;
    }
    case 38: {  // the recording in hand becomes the subscriber's voiced name
      const int32_t sid = static_cast<install_name_RQST*>(request)->subscriber_id;
      // The id comes from the request and not from the login, so it has to be checked here before
      // a name is stored under it.
      if (FindSubscriber(sid) == nullptr) return fail(ERR_NOT_EXIST);
      if (port.recorded == 0) return fail(ERR_NO_VOICE);
      messaging_.names[sid] = port.recorded;
      port.recorded = 0;
      return true;
    }
    case 50: {
      const auto name = messaging_.names.find(static_cast<retrieve_name_RQST*>(request)->subscriber_id);
      if (name == messaging_.names.end()) return fail(ERR_NO_NAME);
      // As with a retrieved greeting, this replaces whatever recording was in hand.
      port.recorded = name->second;
      if (generation >= 2) static_cast<retrieve_name_2_RESP*>(response)->size = name->second;
      return true;
    }
    case 45: {
      const auto* q = static_cast<put_annotation_RQST*>(request);
      // Id 0 names no stored message; the text is kept for the access key, and a later one
      // replaces it.
      if (q->msg_id == 0) {
        messaging_.draft_annotations[key] = Text(q->annotation);
        return true;
      }
      StoredMessage* m = message(q->msg_id);
      if (m == nullptr) return fail(ERR_NOT_EXIST);
      m->annotation = Text(q->annotation);
      return true;
    }
    case 56: {
      const auto* q = static_cast<update_message_status_RQST*>(request);
      StoredMessage* m = message(q->msg_id);
      if (m == nullptr) return fail(ERR_NOT_EXIST);
      m->status = q->status;
      return true;
    }
    case 63: {
      const auto* q = static_cast<print_message_RQST*>(request);
      StoredMessage* m = message(q->msg_id);
      if (m == nullptr) return fail(ERR_NOT_EXIST);
      // Each request adds an entry, so printing twice to one number lists it twice.
      m->printed_to.push_back(Text(q->dest_number));
      return true;
    }
    case 62: {
      const auto* q = static_cast<install_message_component_RQST*>(request);
      StoredMessage* m = message(q->msg_id);
      if (m == nullptr) return fail(ERR_NOT_EXIST);
      m->installed_components.emplace_back(q->component, q->operation);
      return true;
    }
    case 46: {
      const auto* q = static_cast<put_outcall_data_RQST*>(request);
      API_OUTCALL_DATA& o = admin_.outcall;
      o.oc_state = q->oc_state;
      o.oc_time = q->oc_time;
      o.oc_start = q->oc_start;
      o.oc_stop = q->oc_stop;
      std::memcpy(o.oc_dial, q->oc_dial, sizeof o.oc_dial);
      // The request's field may be full to its last byte, so the copy is terminated by force at
      // the cost of that character.
      o.oc_dial[sizeof o.oc_dial - 1] = '\0';
      return true;
    }
    case 48: {  // a member leaves a list of the login's subscriber (an administrator's own lists: 0)
      const auto* q = static_cast<remove_from_list_RQST*>(request);
      DistributionList* list = FindList(subscriber, Text(q->list_id));
      if (list == nullptr) return fail(ERR_NOT_EXIST);
      // Takes out the first match only; a subscriber entered twice stays on the list once.
      const auto member = std::find(list->members.begin(), list->members.end(), q->subscriber_id);
      if (member == list->members.end()) return fail(ERR_NOT_EXIST);
      list->members.erase(member);
      return true;
    }
    case 93: {
      const auto* q = static_cast<put_broadcast_RQST*>(request);
      // Filled by position, so the order must follow the fields of broadcast. The previous
      // settings are replaced as a whole.
      messaging_.broadcast = {q->service, q->dial_through, q->msg_wait_notification, q->retention};
      return true;
    }
    default: break;
  }

  // Properties: the object they belong to.
  int object_type = kMessageObject;
  int32_t object_id = 0;
  // Procedures 76 to 79 always concern a message and keep the type set above; 80 and 87 carry the
  // object type themselves.
  switch (procedure) {
    case 76: object_id = static_cast<put_message_property_RQST*>(request)->msg_id; break;
    case 77: object_id = static_cast<install_message_properties_RQST*>(request)->msg_id; break;
    case 78: object_id = static_cast<install_message_property_RQST*>(request)->msg_id; break;
    case 79: object_id = static_cast<get_message_property_block_RQST*>(request)->msg_id; break;
    case 80:
      object_type = static_cast<get_property_RQST*>(request)->object_type;
      object_id = static_cast<get_property_RQST*>(request)->object_id;
      break;
    case 87:
      object_type = static_cast<put_property_RQST*>(request)->object_type;
      object_id = static_cast<put_property_RQST*>(request)->object_id;
      break;
    default: return false;
  }
  if (object_type < 1 || object_type > 4) return fail(ERR_INV_ARG);
  // Only messages must exist beforehand. For the other types the line below creates an empty
  // object, so reading one that was never written ends in ERR_NO_PROP, not ERR_NOT_EXIST.
  if (object_type == kMessageObject && message(object_id) == nullptr) return fail(ERR_NOT_EXIST);
  PropertyObject& object = messaging_.objects[{object_type, object_id}];

  switch (procedure) {
    case 80: {
      const auto* q = static_cast<get_property_RQST*>(request);
      auto* r = static_cast<get_property_RESP*>(response);
      const StoredProperty* p = Select(object, q->which_property, Text(q->name), q->instance);
      if (p == nullptr) return fail(ERR_NO_PROP);
      API_PROPERTY_DATA& d = r->data;
      long at = 0;
      // The bits of property_parts ask for the name (1), the attributes (2) and the value (4). The
      // parts asked for are packed one after the other, with at as the next free byte: the name
      // "Subject" takes 8 bytes with its terminator, so the attributes start at 8.
      if ((q->property_parts & 1) != 0) {
        d.name_idx = 0;
        d.name_size = static_cast<int32_t>(p->name.size() + 1);
        // The terminator is counted in name_size but not copied, so the data area has to arrive
        // zeroed.
        std::memcpy(d.data, p->name.data(), p->name.size());
        at = d.name_size;
      }
      if ((q->property_parts & 2) != 0) {
        d.attr_idx = static_cast<int32_t>(at);
        d.attr_size = sizeof p->attributes;
        std::memcpy(d.data + at, p->attributes, sizeof p->attributes);
        at += d.attr_size;
      }
      d.instance = p->instance;
      d.total_value_size = static_cast<int32_t>(p->value.size());
      // By now the answer holds the parts asked for and the total size. An unreadable property is
      // thus refused with its description filled in, even when no value was requested.
      if ((p->attributes[0] & kClientReadable) == 0) {
        r->err_no = ERR_PROP_PERM;
        r->return_code = -1;
        return true;
      }
      // A negative offset reads from the start; one beyond the end gives an empty last block.
      const long offset = std::min<long>(std::max<long>(q->offset_from_start_of_property, 0),
                                         static_cast<long>(p->value.size()));
      long n = 0;
      if ((q->property_parts & 4) != 0) {
        // The smallest of what was asked for, what still fits and what is left. A value of 20,000
        // bytes read without name and attributes, 8,192 at a time, comes as 8,192, 8,192 and
        // 3,616, the third marked as last.
        n = std::min<long>({std::max<long>(q->max_bytes_to_send, 0), kDataBytes - at,
                            static_cast<long>(p->value.size()) - offset});
        d.value_idx = static_cast<int32_t>(at);
        d.value_size = static_cast<int32_t>(n);
        std::memcpy(d.data + at, p->value.data() + offset, static_cast<size_t>(n));
      }
      d.last_block = offset + n >= static_cast<long>(p->value.size()) ? 1 : 0;
      return true;
    }
    case 79: {
      const auto* q = static_cast<get_message_property_block_RQST*>(request);
      auto* r = static_cast<get_message_property_block_RESP*>(response);
      size_t first = 0;
      // Operations 2 and 5 go on behind the property named as seed, normally the last one of the
      // previous block; 1 and 4 start at the front. A seed that has been deleted meanwhile cannot
      // be found and ends the listing with ERR_NO_PROP.
      if (q->operation == 2 || q->operation == 5) {
        const std::string seed = Text(q->property_seed.name);
        while (first < object.properties.size() &&
               !(object.properties[first].name == seed && object.properties[first].instance == q->property_seed.instance)) {
          ++first;
        }
        if (first == object.properties.size()) return fail(ERR_NO_PROP);
        ++first;
      } else if (q->operation != 1 && q->operation != 4) {
        return fail(ERR_INV_ARG);
      }
      // Also reached when the seed was the last property, so ERR_NO_PROP is the regular end of a
      // walk as well as the answer for an object without properties.
      if (first >= object.properties.size()) return fail(ERR_NO_PROP);
      API_MESSAGE_PROPERTY_BLOCK_DATA& b = r->properties;
      long at = 0;
      int n = 0;
      for (size_t i = first; i < object.properties.size(); ++i) {
        const StoredProperty& p = object.properties[i];
        const long need = static_cast<long>(p.name.size()) + 1 + static_cast<long>(sizeof p.attributes);
        // Entries are not split: one that does not fit whole is left for the next block, and
        // overflow tells the caller to ask again.
        if (n == kBlockProperties || at + need > kDataBytes) {
          b.overflow = 1;
          break;
        }
        API_PROPERTY_BLOCK_PROPERTY_DATA& e = b.property[n++];
        e.name_idx = static_cast<int32_t>(at);
        e.name_size = static_cast<int32_t>(p.name.size() + 1);
        std::memcpy(b.data + at, p.name.data(), p.name.size());
        e.attr_idx = static_cast<int32_t>(at + e.name_size);
        e.attr_size = sizeof p.attributes;
        std::memcpy(b.data + e.attr_idx, p.attributes, sizeof p.attributes);
        e.instance = p.instance;
        // The listing gives only the value's size; the bytes themselves are fetched with procedure
        // 80.
        e.total_value_size = static_cast<int32_t>(p.value.size());
        at += need;
      }
      b.nbr_properties = n;
      return true;
    }
    case 77:
    case 78: {
      int operation = 0;
      std::string name;
      int32_t instance = 0;
      if (procedure == 78) {
        const auto* q = static_cast<install_message_property_RQST*>(request);
        operation = q->operation;
        name = Text(q->property_id.name);
        instance = q->property_id.instance;
      } else {
        operation = static_cast<install_message_properties_RQST*>(request)->operation;
      }
      if (operation < 1 || operation > 4) return fail(ERR_INV_ARG);
      int committed = 0;
      std::vector<PropertyWrite> kept;
      // Applies the waiting writes in the order they came, so the later of two for the same
      // property wins. Procedure 77 takes them all, 78 only those for the one name and instance,
      // and the others stay waiting in their order.
      for (const PropertyWrite& w : object.staged) {
        const bool named = w.property.name == name && w.property.instance == instance;
        if (procedure == 77 || named) {
          Apply(object, w);
          ++committed;
        } else {
          kept.push_back(w);
        }
      }
      object.staged = kept;
      if (committed == 0) return fail(ERR_NO_PROP);
      // Procedure 77 reports how many writes it installed, 78 just success.
      plain->return_code = procedure == 77 ? committed : 0;
      return true;
    }
    case 76:
    case 87: {
      // Both requests end alike after their object fields.
      const API_PROPERTY_DATA& d =
          procedure == 76 ? static_cast<put_message_property_RQST*>(request)->data : static_cast<put_property_RQST*>(request)->data;
      // The two layouts place these fields differently, so each is read through its own request
      // type.
      const uint32_t value_offset = procedure == 76 ? static_cast<put_message_property_RQST*>(request)->value_offset
                                                    : static_cast<put_property_RQST*>(request)->value_offset;
      const bool first = (procedure == 76 ? static_cast<put_message_property_RQST*>(request)->first_block
                                          : static_cast<put_property_RQST*>(request)->first_block) != 0;
      const bool commit = (procedure == 76 ? static_cast<put_message_property_RQST*>(request)->commit
                                           : static_cast<put_property_RQST*>(request)->commit) != 0;
      auto* r = static_cast<put_property_RESP*>(response);
      // All three ranges are checked before any of the data is used. A bad block also drops the
      // write in progress, so the caller must begin again with a first block.
      if (!Inside(d.name_idx, d.name_size) || !Inside(d.attr_idx, d.attr_size) || !Inside(d.value_idx, d.value_size)) {
        messaging_.writes.erase(key);
        return fail(ERR_INV_ARG);
      }
      const std::pair<int, int32_t> object_key{object_type, object_id};
      if (first) {
        PropertyWrite w;
        // The first block decides the kind of write. No name field at all deletes everything, an
        // empty name the client-writeable properties, and a name without attributes that one
        // property. A name with attributes stores it, for which kind keeps its initial value, so
        // that must be kPut.
        if (d.name_size == 0) {
          w.kind = PropertyWrite::kDeleteAll;
        } else {
          w.property.name = std::string(d.data + d.name_idx, strnlen(d.data + d.name_idx, static_cast<size_t>(d.name_size)));
          w.property.instance = d.instance;
          if (w.property.name.empty()) {
            w.kind = PropertyWrite::kDeleteWriteable;
          } else if (d.attr_size == 0) {
            w.kind = PropertyWrite::kDeleteOne;
          } else {
            std::memcpy(w.property.attributes, d.data + d.attr_idx,
                        std::min<size_t>(sizeof w.property.attributes, static_cast<size_t>(d.attr_size)));
          }
        }
        if (w.kind == PropertyWrite::kPut || w.kind == PropertyWrite::kDeleteOne) {
          const StoredProperty* existing = FindProperty(object.properties, w.property.name, w.property.instance);
          // An existing property can be replaced or deleted only with its client-writeable bit
          // set; a new name is free to use.
          if (existing != nullptr && (existing->attributes[0] & kClientWriteable) == 0) return fail(ERR_PROP_PERM);
          // A write from an offset keeps the value before it.
          if (w.kind == PropertyWrite::kPut && existing != nullptr && value_offset > 0) w.property.value = existing->value;
        }
        // A key has one write in progress, so a new first block replaces an unfinished one.
        messaging_.writes[key] = {object_key, w};
      }
      const auto pending = messaging_.writes.find(key);
      // Later blocks do not repeat the name, so they must match the object of the write that was
      // begun. A block without a first one, or for another object, is refused.
      if (pending == messaging_.writes.end() || pending->second.first != object_key) return fail(ERR_INV_OFFSET);
      PropertyWrite& w = pending->second.second;
      if (w.kind == PropertyWrite::kPut && d.value_size > 0) {
        // Widened before the addition so that a large offset is not cut to 32 bits. Offset
        // 1,048,000 with 1,000 bytes ends at 1,049,000, above the limit of 1,048,576, and the
        // whole write is dropped.
        const size_t end = size_t{value_offset} + static_cast<size_t>(d.value_size);
        if (end > kLongestValue) {
          messaging_.writes.erase(pending);
          return fail(ERR_TOO_BIG);
        }
        // The value only grows: 10 bytes at offset 100 of a kept 500-byte value change the middle
        // and leave it at 500. A gap before the offset is filled with zeros.
        if (w.property.value.size() < end) w.property.value.resize(end);
        std::memcpy(w.property.value.data() + value_offset, d.data + d.value_idx, static_cast<size_t>(d.value_size));
      }
      r->instance = static_cast<uint32_t>(w.property.instance);
      // Only the commit flag of the last block counts. Without it the write waits in staged until
      // procedure 77 or 78 installs it, and reads do not see it before then.
      if (d.last_block != 0) {
        if (commit) Apply(object, w);
        else object.staged.push_back(w);
        // w refers into this entry, so it may go only after the write has been applied or copied.
        messaging_.writes.erase(pending);
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace nim::vmsim
