#pragma once
// What the stand-in keeps for message delivery: the components each login
// uploads for the message it composes, the call-answer logins and the
// delivery slots of older call-answer deliveries, and every message
// delivered (which also goes into the mailboxes, so the component reads
// find it). VoicemailServer's lock guards all of it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace nim::vmsim {

// The message a login composes: its components as stored (voice in format
// 1, the others as sent), and the blocks of a component still coming.
struct ComposedMessage {
  std::map<int, std::vector<uint8_t>> components;  // by component: 1 voice, 2 fax, 3 text, 4 binary
  std::map<int, std::vector<uint8_t>> partial;     // being uploaded, by component
  std::map<int, int> formats;                      // the upload's comp_format, by component
  std::map<int, int> locations;                    // the upload's convert_location, by component
  int fax_pages = 0;
  int text_type = 8;
  std::string binary_filename;
};

// A message the stand-in delivered.
struct DeliveredMessage {
  int32_t msg_id = 0;
  int32_t file_cabinet_id = 0;  // 0: no copy kept
  std::string mailbox;          // the call-answer mailbox, or empty
  std::string reply_extension;
  std::string annotation;
  int privacy = 0;
  int priority = 0;
  int operation = 0;            // older deliveries: the draft's operation
  int32_t reply_msg_id = 0;     // and the message replied to
  bool call_answer = false;
  std::map<int, std::vector<uint8_t>> components;
};

// A delivery slot of an older server's call-answer delivery.
struct DeliverySlot {
  int32_t client_id = 0;
  std::string mailbox, reply_extension, annotation;
  int privacy = 0, priority = 0;
  ComposedMessage message;
};

struct DeliveryState {
  std::map<int32_t, ComposedMessage> composing;    // by access key
  std::map<int32_t, std::string> call_answer_logins;  // access key -> mailbox
  std::map<int32_t, std::string> call_answer_replies;  // access key -> reply extension
  std::map<int32_t, DeliverySlot> slots;           // by slot number
  std::vector<DeliveredMessage> delivered;
  std::vector<int32_t> deleted;                    // ids as sent, file-cabinet ids negated
  int aborts = 0;
  int32_t next_slot = 0;
  int32_t next_client_id = 7001;
  int32_t next_msg_id = 3001;
};

}  // namespace nim::vmsim
