#pragma once
// Mailslots: one-way channels of whole messages from any process of the
// machine to the one process that made the mailslot. Here a mailslot is a
// local datagram socket bound at a path; a writer reaches it only while its
// reader exists.
#include <cstddef>
#include <string>

namespace nim::mailslot {

// The path of a mailslot of that name in a folder: "<folder>/<name>".
std::string MailslotPath(const std::string& folder, const std::string& name);

// How a writer shares the mailslot with other writers: most share it; an
// exclusive writer keeps every other writer out while it is open, and
// cannot open while another writer holds it. Writers of every process
// agree through a lock on "<path>.writers".
enum class WriterSharing { kShared, kExclusive };

// The writing end. Opening needs an existing mailslot; a write sends one
// whole message, and a failed write closes the writer.
class MailslotWriter {
 public:
  MailslotWriter() = default;
  ~MailslotWriter() { Close(); }
  MailslotWriter(const MailslotWriter&) = delete;
  MailslotWriter& operator=(const MailslotWriter&) = delete;

  // False (and closed) when no reader has made the mailslot at the path,
  // or when the sharing asked for conflicts with the writers holding it.
  bool OpenExisting(const std::string& path, WriterSharing sharing = WriterSharing::kShared);
  bool IsOpen() const { return fd_ >= 0; }
  // False, and closed, when the message could not be delivered whole.
  bool Write(const char* data, size_t size);
  void Close();

 private:
  friend class MailslotReader;
  // Connects to the reader without joining the writers (a liveness probe).
  bool Connect(const std::string& path);

  int fd_ = -1;
  int lock_fd_ = -1;
};

// The reading end: makes the mailslot and receives its messages.
class MailslotReader {
 public:
  MailslotReader() = default;
  ~MailslotReader() { Close(); }
  MailslotReader(const MailslotReader&) = delete;
  MailslotReader& operator=(const MailslotReader&) = delete;

  // Makes the mailslot at the path (making its folder). With `exclusive`, a
  // mailslot another live reader holds is refused; otherwise a stale or
  // live one is replaced. False when it cannot be made.
  bool Create(const std::string& path, bool exclusive);
  bool IsOpen() const { return fd_ >= 0; }
  // One message, waiting at most timeout_ms; false when none came.
  bool Receive(std::string* message, int timeout_ms);
  // Closes and removes the mailslot.
  void Close();

  static constexpr size_t kMaxMessage = 65536;

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace nim::mailslot
