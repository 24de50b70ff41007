#pragma once
// What the stand-in keeps for the message headers and components: the
// messages of each mailbox type with their header in both layouts and their
// components as stored, and the position of each login's header walk.
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "messaging/protocol/records.h"

namespace nim::vmsim {

struct MailboxMessage {
  // The newest layout; msg_id as the server keeps it (never negated).
  API_MESSAGE_HEADER header{};
  // The older layout; a message added with msg_id 0 here gets the fields
  // both layouts share from header.
  API_MESSAGE_HEADER_1 older{};
  // Component (1 voice, 2 fax, 3 text, 4 binary) -> its bytes as stored:
  // voice in format 1, fax in 9, text in the header's text_type, binary 0.
  std::map<int, std::vector<uint8_t>> components;
};

// Fills the older layout with the fields both layouts share, from the
// newest.
void FillOlder(MailboxMessage* m);

struct MailboxState {
  std::map<int, std::vector<MailboxMessage>> boxes;  // by mailbox type
  // The next message of a walk, by access key and mailbox type: the
  // one-header procedure's and the block procedures' own.
  std::map<std::pair<int32_t, int>, size_t> header_cursor;
  std::map<std::pair<int32_t, int>, size_t> block_cursor;
  int local_files = 0;  // files the local transfer named itself
};

}  // namespace nim::vmsim
