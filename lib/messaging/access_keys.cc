/*
 * Keeps one table of access keys for the whole process, in which a key's slot number also indexes
 * its draft and its last-played id. Each operation other than registering and clearing looks the
 * key up with Find under key_lock, and takes the draft or play lock first when it touches that
 * data. Keeping that order stops two threads from each waiting for a lock the other holds.
 */
#include "messaging/access_keys.h"

#include <mutex>

namespace nim::fennor {

namespace {

struct AccessKeyTable {
  std::mutex key_lock;
  std::mutex draft_lock;
  std::mutex play_lock;
  // Zero marks a free slot, which is why 0 can't be registered as a key.
  int32_t keys[kAccessKeySlots] = {};
  DeliveryDraft drafts[kAccessKeySlots];
  // Holds -1 while nothing has been played for the slot's key.
  int32_t last_played[kAccessKeySlots];

  AccessKeyTable() {
    for (int32_t& id : last_played) id = -1;
  }

  // The slot of a nonzero key; -1 when absent. Called with key_lock held.
  int Find(int32_t key) const {
    // Without this test, key 0 would match the first free slot.
    if (key == 0) return -1;
    for (int i = 0; i < kAccessKeySlots; ++i) {
      if (keys[i] == key) return i;
    }
    return -1;
  }
};

AccessKeyTable& Table() {
  static AccessKeyTable table;
  return table;
}

}  // namespace

void init_access_key_table() {
  AccessKeyTable& t = Table();
  // scoped_lock takes several mutexes with its own deadlock avoidance, so the order of its
  // arguments need not follow the rule above.
  std::scoped_lock all(t.draft_lock, t.play_lock, t.key_lock);
  for (int i = 0; i < kAccessKeySlots; ++i) {
    t.keys[i] = 0;
    t.drafts[i] = DeliveryDraft();
    t.last_played[i] = -1;
  }
}

// Takes the first free slot without looking for the key elsewhere, so a key registered twice fills
// two slots. Only key_lock is needed, because a freed slot has already been reset.
int register_access_key(int32_t key) {
  if (key == 0) return -1;
  AccessKeyTable& t = Table();
  std::lock_guard<std::mutex> hold(t.key_lock);
  for (int i = 0; i < kAccessKeySlots; ++i) {
    if (t.keys[i] == 0) {
      t.keys[i] = key;
      return i;
    }
  }
  return -1;
}

void forget_access_key(int32_t key) {
  AccessKeyTable& t = Table();
  // A freed slot starts its next key with an empty draft and no last play.
  std::lock_guard<std::mutex> drafts(t.draft_lock);
  // Holding all three locks keeps others from seeing the slot half cleared or reused before its
  // reset is done.
  std::lock_guard<std::mutex> plays(t.play_lock);
  std::lock_guard<std::mutex> keys(t.key_lock);
  const int slot = t.Find(key);
  if (slot < 0) return;
  t.keys[slot] = 0;
  t.drafts[slot] = DeliveryDraft();
  t.last_played[slot] = -1;
}

int check_access_key(int32_t key) {
  AccessKeyTable& t = Table();
  std::lock_guard<std::mutex> hold(t.key_lock);
  return t.Find(key) >= 0 ? 0 : 1;
}

void set_draft_annotation(int32_t key, const char* text) {
  AccessKeyTable& t = Table();
  std::lock_guard<std::mutex> drafts(t.draft_lock);
  std::lock_guard<std::mutex> keys(t.key_lock);
  const int slot = t.Find(key);
  if (slot < 0) return;
  // A null text clears the annotation, and a longer one is cut to its first 64 characters.
  t.drafts[slot].annotation = text == nullptr ? std::string() : std::string(text).substr(0, kAnnotationLength);
}

void set_draft_component(int32_t key, int32_t reply_msg_id, uint8_t operation) {
  AccessKeyTable& t = Table();
  std::lock_guard<std::mutex> drafts(t.draft_lock);
  std::lock_guard<std::mutex> keys(t.key_lock);
  const int slot = t.Find(key);
  if (slot < 0) return;
  t.drafts[slot].reply_msg_id = reply_msg_id;
  t.drafts[slot].operation = operation;
}

bool take_draft(int32_t key, DeliveryDraft& out) {
  AccessKeyTable& t = Table();
  std::lock_guard<std::mutex> drafts(t.draft_lock);
  std::lock_guard<std::mutex> keys(t.key_lock);
  const int slot = t.Find(key);
  if (slot < 0) return false;
  out = t.drafts[slot];
  // Copying and clearing under one hold of the lock means two callers can't both take the same
  // draft.
  t.drafts[slot] = DeliveryDraft();
  return true;
}

bool note_play_message(int32_t key, int32_t msg_id) {
  AccessKeyTable& t = Table();
  std::lock_guard<std::mutex> plays(t.play_lock);
  std::lock_guard<std::mutex> keys(t.key_lock);
  const int slot = t.Find(key);
  if (slot < 0) return false;
  // For a fresh slot, id 7 answers false and is stored, a second 7 answers true, and a following 8
  // answers false again.
  if (t.last_played[slot] == msg_id) return true;
  t.last_played[slot] = msg_id;
  return false;
}

}  // namespace nim::fennor
