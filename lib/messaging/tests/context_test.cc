/*
 * Checks the thread contexts, some small helpers and the access key table without a server. A
 * context comes either from mallocThreadData, and is then freed by the caller, or from
 * CurrentContext, which keeps one for each thread. The key table is shared by the whole process,
 * so each key test starts by emptying it. A key takes the lowest free slot, and its draft and last
 * played message belong to that slot until the key is forgotten.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "messaging/access_keys.h"
#include "messaging/fennor.h"
#include "net/tcp.h"
#include "support/temp_dir.h"
#include "thread/worker_thread.h"

namespace nim::fennor {
namespace {

TEST(ThreadContext, ANewContextIsZeroWithNoEventSocket) {
  ThreadData* context = mallocThreadData();
  ASSERT_NE(context, nullptr);
  EXPECT_EQ(context->last_error, 0);
  EXPECT_EQ(context->client, nullptr);
  EXPECT_EQ(context->key_time, 0u);
  EXPECT_EQ(context->key_counter, 0);
  EXPECT_EQ(context->version, 0u);
  EXPECT_EQ(context->header_block_done, 0);
  EXPECT_EQ(context->extension[0], '\0');
  // The one field checked here that does not start at zero: 0 is a valid descriptor, so -1 has to
  // mean that there is no socket.
  EXPECT_EQ(context->event_socket, -1);
  freeThreadData(context);
  freeThreadData(nullptr);
}

TEST(ThreadContext, FreeingClosesAnOpenEventSocket) {
  int fds[2];
  ASSERT_TRUE(net::MakeSocketPair(fds, false));
  ThreadData* context = mallocThreadData();
  // The context now owns this end, which is why the test itself closes only fds[1].
  context->event_socket = fds[0];
  freeThreadData(context);
  // The peer sees the end of the stream once our end is closed.
  char byte;
  int error = 0;
  EXPECT_EQ(net::ReceiveSome(fds[1], &byte, 1, &error), 0);
  net::CloseDescriptor(fds[1]);
}

TEST(ThreadContext, EachThreadGetsItsOwnContext) {
  ThreadData* mine = CurrentContext();
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(CurrentContext(), mine);
  mine->last_error = 7;
  ThreadData* theirs[2] = {nullptr, nullptr};
  // Starting at -1 shows that the 0 found later was really read from a new context.
  int32_t their_error[2] = {-1, -1};
  {
    // The inner block ends both threads before their results are read. By then their contexts are
    // freed, so the pointers may be compared but not followed. They are not compared with each
    // other, since a freed address can be handed out again.
    thread::WorkerThread a, b;
    a.Start([&] {
      theirs[0] = CurrentContext();
      their_error[0] = theirs[0]->last_error;
    });
    b.Start([&] {
      theirs[1] = CurrentContext();
      their_error[1] = theirs[1]->last_error;
    });
  }
  // Both were new (and are freed with their threads, which the sanitizer
  // checks); ours is untouched.
  EXPECT_EQ(their_error[0], 0);
  EXPECT_EQ(their_error[1], 0);
  EXPECT_NE(theirs[0], mine);
  EXPECT_NE(theirs[1], mine);
  EXPECT_EQ(mine->last_error, 7);
}

TEST(ThreadContext, SetLastError) {
  // A null context is refused here and does not fall back to the thread's own;
  // vomax_set_last_error is the call for that one.
  EXPECT_FALSE(T_vomax_set_last_error(nullptr, 5));
  ThreadData* context = mallocThreadData();
  EXPECT_TRUE(T_vomax_set_last_error(context, 5));
  EXPECT_EQ(context->last_error, 5);
  freeThreadData(context);
  EXPECT_TRUE(vomax_set_last_error(9));
  EXPECT_EQ(CurrentContext()->last_error, 9);
}

TEST(ThreadContext, SmallHelpers) {
  int x = 0;
  EXPECT_EQ(FenlibStrAddr(&x), &x);
  // -1 marks a lock not set up yet. The first lock call replaces it with a value of 0 or more, and
  // later calls go on using that.
  long lock = -1;
  EXPECT_EQ(fenlib_mutex_lock(&lock), 0);
  EXPECT_GE(lock, 0);
  EXPECT_EQ(fenlib_mutex_unlock(&lock), 0);
  EXPECT_EQ(fenlib_mutex_lock(&lock), 0);
  EXPECT_EQ(fenlib_mutex_unlock(&lock), 0);

  const nim::test::TempDir dir("append");
  const std::string target = dir.File("fennor_append_target"), source = dir.File("fennor_append_source");
  // The source does not exist yet. The call must fail without leaving an empty target behind.
  EXPECT_EQ(vomax_appendfile(target.c_str(), source.c_str()), -1);
  EXPECT_FALSE(std::ifstream(target).good());
  std::ofstream(target) << "head:";
  std::string big(40000, 'x');
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // append reads it.
  std::ofstream(source) << big;
  EXPECT_EQ(vomax_appendfile(target.c_str(), source.c_str()), 0);
  std::string joined((std::istreambuf_iterator<char>(std::ifstream(target).rdbuf())), std::istreambuf_iterator<char>());
  EXPECT_EQ(joined, "head:" + big);
}

TEST(AccessKeys, RegisterCheckForgetAndTheFullTable) {
  init_access_key_table();
  EXPECT_EQ(register_access_key(0), -1);
  EXPECT_NE(check_access_key(0), 0);
  std::vector<int32_t> keys;
  for (int i = 0; i < kAccessKeySlots; ++i) {
    keys.push_back(1000 + i);
    // The result is the slot index, so an empty table fills in order from 0.
    EXPECT_EQ(register_access_key(1000 + i), i);
  }
  EXPECT_EQ(register_access_key(5000), -1);
  EXPECT_EQ(check_access_key(1005), 0);
  forget_access_key(1005);
  EXPECT_NE(check_access_key(1005), 0);
  forget_access_key(1005);
  forget_access_key(0);
  // Key 1005 sat in slot 5, the only free one, so 5000 lands there. Forgetting 1005 twice, or
  // forgetting 0, has freed nothing else.
  EXPECT_EQ(register_access_key(5000), 5);
  init_access_key_table();
  EXPECT_NE(check_access_key(5000), 0);
}

TEST(AccessKeys, DraftsAndLastPlayedMessages) {
  init_access_key_table();
  register_access_key(42);
  set_draft_component(42, 77, 3);
  // The annotation is cut to 64 characters: 100 go in and 64 come out.
  set_draft_annotation(42, std::string(100, 'a').c_str());
  DeliveryDraft draft;
  ASSERT_TRUE(take_draft(42, draft));
  EXPECT_EQ(draft.reply_msg_id, 77);
  EXPECT_EQ(draft.operation, 3);
  EXPECT_EQ(draft.annotation, std::string(64, 'a'));
  // Taking a draft empties it but keeps the key, so the second call still succeeds and hands over
  // blank values.
  ASSERT_TRUE(take_draft(42, draft));
  EXPECT_EQ(draft.reply_msg_id, 0);
  EXPECT_EQ(draft.operation, 0);
  EXPECT_EQ(draft.annotation, "");
  DeliveryDraft untouched;
  untouched.reply_msg_id = 9;
  EXPECT_FALSE(take_draft(43, untouched));
  EXPECT_EQ(untouched.reply_msg_id, 9);

  // True means the same message as last time. The first 500 is new, the second repeats it, and 501
  // replaces it.
  EXPECT_FALSE(note_play_message(42, 500));
  EXPECT_TRUE(note_play_message(42, 500));
  EXPECT_FALSE(note_play_message(42, 501));
  EXPECT_FALSE(note_play_message(43, 500));
  // A slot freed and taken again starts clean.
  set_draft_component(42, 5, 1);
  forget_access_key(42);
  register_access_key(44);
  ASSERT_TRUE(take_draft(44, draft));
  EXPECT_EQ(draft.reply_msg_id, 0);
  // 501 was the last message played under key 42 in this same slot, so a leftover would give true.
  EXPECT_FALSE(note_play_message(44, 501));
}

TEST(AccessKeys, ManyThreadsNeverLoseOrShareASlot) {
  init_access_key_table();
  std::vector<std::vector<int>> slots(16);
  std::vector<int> failures(16, 0);
  {
    thread::WorkerGroup group;
    for (int t = 0; t < 16; ++t) {
      group.Start([t, &slots, &failures] {
        for (int i = 0; i < 1000; ++i) {
          // Each thread has its own block of keys, such as 300000 to 300999 for t = 2, so no key
          // is registered by two threads.
          const int32_t key = 100000 * (t + 1) + i;
          const int slot = register_access_key(key);
          // Each thread writes only its own element of failures, so the counters need no lock.
          if (slot < 0 || check_access_key(key) != 0) ++failures[static_cast<size_t>(t)];
          if (i % 100 == 0) slots[static_cast<size_t>(t)].push_back(slot);
          forget_access_key(key);
          if (check_access_key(key) == 0) ++failures[static_cast<size_t>(t)];
        }
      });
    }
  }
  for (int f : failures) EXPECT_EQ(f, 0);
  // All slots are free again.
  for (int i = 0; i < kAccessKeySlots; ++i) EXPECT_EQ(register_access_key(7 + i), i);
  init_access_key_table();
}

}  // namespace
}  // namespace nim::fennor
