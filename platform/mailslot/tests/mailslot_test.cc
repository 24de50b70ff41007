/*
 * Runs the two ends of a mailslot against each other inside one process, with each test on a path
 * in its own temporary folder. Most of what is checked depends on the order of opening and
 * closing: a writer needs a reader first, and what one end still holds decides whether the next
 * open or create succeeds.
 */
#include "mailslot/mailslot.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace nim::mailslot {
namespace {

TEST(Mailslot, WriterReachesOnlyAnExistingReader) {
  const nim::test::TempDir folder("mailslot");
  const std::string path = MailslotPath(folder.path(), "slot");
  MailslotWriter writer;
  // The refused open must leave the writer closed but reusable: the same object opens the path
  // once the reader exists.
  EXPECT_FALSE(writer.OpenExisting(path));
  EXPECT_FALSE(writer.Write("x", 1));
  MailslotReader reader;
  ASSERT_TRUE(reader.Create(path, false));
  ASSERT_TRUE(writer.OpenExisting(path));
  ASSERT_TRUE(writer.Write("first line\n", 11));
  ASSERT_TRUE(writer.Write("second", 6));
  std::string message;
  ASSERT_TRUE(reader.Receive(&message, 1000));
  EXPECT_EQ(message, "first line\n");
  ASSERT_TRUE(reader.Receive(&message, 1000));
  EXPECT_EQ(message, "second");
  // Both messages are taken by now, so this wait runs out; 10 ms keeps it short.
  EXPECT_FALSE(reader.Receive(&message, 10));
  // The reader going closes the writer at its next write.
  reader.Close();
  EXPECT_FALSE(writer.Write("lost", 4));
  EXPECT_FALSE(writer.IsOpen());
}

TEST(Mailslot, ExclusiveCreateRefusesALiveReaderButReplacesAStaleOne) {
  const nim::test::TempDir folder("mailslot");
  const std::string path = MailslotPath(folder.path(), "exclusive");
  MailslotReader first;
  ASSERT_TRUE(first.Create(path, true));
  MailslotReader second;
  EXPECT_FALSE(second.Create(path, true));
  EXPECT_TRUE(second.Create(path, false));
  // The second reader took the path over from the first, so closing it leaves nothing live there,
  // although the first object was never closed.
  second.Close();
  MailslotReader third;
  EXPECT_TRUE(third.Create(path, true));
}

// Writers that share the mailslot coexist; an exclusive one keeps every
// other writer out and cannot join writers already there.
TEST(Mailslot, AnExclusiveWriterHoldsTheMailslotAlone) {
  const nim::test::TempDir folder("mailslot");
  const std::string path = MailslotPath(folder.path(), "writers");
  MailslotReader reader;
  ASSERT_TRUE(reader.Create(path, false));
  MailslotWriter shared1, shared2, exclusive, late;
  ASSERT_TRUE(shared1.OpenExisting(path));
  ASSERT_TRUE(shared2.OpenExisting(path, WriterSharing::kShared));
  // One remaining shared writer would be enough to refuse this, so both are closed before the
  // retry.
  EXPECT_FALSE(exclusive.OpenExisting(path, WriterSharing::kExclusive));
  shared1.Close();
  shared2.Close();
  ASSERT_TRUE(exclusive.OpenExisting(path, WriterSharing::kExclusive));
  EXPECT_FALSE(late.OpenExisting(path));
  EXPECT_FALSE(late.OpenExisting(path, WriterSharing::kExclusive));
  ASSERT_TRUE(exclusive.Write("alone", 5));
  std::string message;
  ASSERT_TRUE(reader.Receive(&message, 1000));
  EXPECT_EQ(message, "alone");
  // The exclusive writer does not make a live reader look stale.
  MailslotReader second;
  EXPECT_FALSE(second.Create(path, true));
  exclusive.Close();
  EXPECT_TRUE(late.OpenExisting(path));
}

}  // namespace
}  // namespace nim::mailslot
