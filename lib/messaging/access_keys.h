#pragma once
// The process-wide table of the access keys the logins of this process
// obtained: 128 slots, each with a delivery draft (what older servers need
// for the next delivery) and the id of the message played last.
//
// Three locks: key_lock_ guards the keys, draft_lock_ the drafts, play_lock_
// the last-played ids. An operation that needs two takes the draft or the
// last-played lock first and the key lock second.
#include <cstdint>
#include <string>

namespace nim::fennor {

constexpr int kAccessKeySlots = 128;
constexpr size_t kAnnotationLength = 64;

struct DeliveryDraft {
  int32_t reply_msg_id = 0;
  uint8_t operation = 0;
  std::string annotation;  // at most 64 characters
};

// Clears every key, draft and last-played id, holding the three locks.
void init_access_key_table();
// The slot the key went to; -1 for key 0 or a full table.
int register_access_key(int32_t key);
// Frees the key's slot; nothing for 0 or an absent key.
void forget_access_key(int32_t key);
// 0 when the key is nonzero and held, else nonzero.
int check_access_key(int32_t key);
// Up to 64 characters into the draft of the key's slot.
void set_draft_annotation(int32_t key, const char* text);
void set_draft_component(int32_t key, int32_t reply_msg_id, uint8_t operation);
// Copies the key's draft out and clears it; false (outputs untouched) when
// the key is absent.
bool take_draft(int32_t key, DeliveryDraft& out);
// True when the slot's last-played id equals msg_id; otherwise stores it
// and answers false; false when the key is absent.
bool note_play_message(int32_t key, int32_t msg_id);

}  // namespace nim::fennor
