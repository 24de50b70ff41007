#pragma once
// What the stand-in keeps for the voice port, greetings and messages: one
// voice port per session, greetings and voiced names per subscriber, and
// messages (and other objects) with their properties.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace nim::vomax {
struct RecordDescriptor;
}  // namespace nim::vomax

namespace nim::vmsim {

// The voice port of one session.
struct VoicePort {
  bool connected = false;
  std::string destination;
  int32_t msg_id = 0;     // the message in hand, 0 for none
  bool playing = false;
  bool paused = false;
  int32_t position = 0;   // in the message, 0 to its length
  int32_t play_rate = 0;
  int32_t volume = 0;
  bool recording = false;
  int32_t recorded = 0;   // length of the last finished recording, 0 for none
  std::string transferred_to;
};

struct Greeting {
  int32_t id = 0;  // 0: none under this number
  int32_t length = 0;
  std::string annotation;
};

struct StoredProperty {
  std::string name;
  int32_t instance = 0;
  uint8_t attributes[5] = {};
  std::vector<uint8_t> value;
};

// A property write the server took but not yet committed, or one in
// progress across blocks.
struct PropertyWrite {
  enum Kind { kPut, kDeleteOne, kDeleteWriteable, kDeleteAll } kind = kPut;
  StoredProperty property;
};

struct PropertyObject {
  std::vector<StoredProperty> properties;  // committed, in the order written
  std::vector<PropertyWrite> staged;       // taken without commit
};

struct StoredMessage {
  int32_t length = 0;  // of its voice, for the play position
  std::string annotation;
  int status = 0;
  std::vector<std::string> printed_to;
  std::vector<std::pair<int, int>> installed_components;  // component, operation
};

struct MessagingState {
  std::map<int32_t, VoicePort> ports;                         // by access key
  std::map<int32_t, std::array<Greeting, 9>> greetings;       // by subscriber id
  std::map<int32_t, std::pair<char, std::array<int16_t, 3>>> greeting_maps;  // call type and map, by subscriber id
  std::map<int32_t, int32_t> names;                           // voiced name length, by subscriber id
  std::map<int32_t, StoredMessage> messages;                  // by message id
  std::map<std::pair<int, int32_t>, PropertyObject> objects;  // by object type and id
  std::map<int32_t, std::pair<std::pair<int, int32_t>, PropertyWrite>> writes;  // in progress, by access key
  std::map<int32_t, std::string> draft_annotations;           // by access key
  std::map<int32_t, std::vector<uint8_t>> prompts;            // uploaded prompts, by access key
  struct Broadcast {
    char service = 0, dial_through = 0, msg_wait_notification = 0;
    int32_t retention = 0;
  } broadcast;
  int32_t next_greeting_id = 501;
  // Numbers written over the next answer of a procedure, by field name
  // (fields of nested records too): a server's malformed answer.
  std::map<uint32_t, std::map<std::string, int32_t>> answer_overrides;
};

}  // namespace nim::vmsim
