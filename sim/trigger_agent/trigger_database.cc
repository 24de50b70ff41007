/*
 * Turns a trigger map into one block of bytes and back, and moves that block to and from disk.
 * Saving encodes first, then writes and syncs a temporary file before renaming it over the real
 * one; loading reads the whole file and decodes it strictly. Decoding reports bad bytes by
 * exception, which loading turns into false with a reason.
 */
#include "trigger_database.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "files/file_descriptor.h"
#include "files/regular_file.h"
#include "trigger/exceptions.h"
#include "trigger/frame.h"
#include "trigger/message_buffer.h"
#include "trigger/message_reader.h"
#include "trigger/trigger_record.h"

using nim::trigger::MessageBuffer;
using nim::trigger::MessageReader;
using nim::trigger::Trigger;

namespace sim {
namespace {

constexpr char kMagic[] = "nimbrel trigger database 1\n";
constexpr size_t kMagicSize = sizeof kMagic - 1;

std::string folderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  // For "/db" the cut would leave an empty path, so the root is named outright; "a/db" gives "a".
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string encodeTriggerDatabase(const TriggerMap& triggers) {
  MessageBuffer buffer;
  buffer.appendNumber(static_cast<long long>(triggers.size()));
  for (const auto& entry : triggers) nim::trigger::encodeTriggerRecord(buffer, entry.second);
  buffer.finish();
  return std::string(kMagic) + std::string(buffer.data(), buffer.size());
}

TriggerMap decodeTriggerDatabase(const std::string& bytes) {
  if (bytes.compare(0, kMagicSize, kMagic) != 0) throw std::runtime_error("not a trigger database");
  const size_t header = kMagicSize;
  if (bytes.size() < header + MessageBuffer::kHeaderSize) throw std::runtime_error("cut short");
  const size_t body_size = nim::trigger::frameBodyLength(bytes.data() + header);
  // An exact match refuses a file cut short as well as one with bytes appended, before any record
  // is read.
  if (bytes.size() != header + MessageBuffer::kHeaderSize + body_size)
    throw std::runtime_error("its length does not match its header");
  MessageReader reader(bytes.data() + header + MessageBuffer::kHeaderSize, body_size);
  TriggerMap triggers;
  try {
    const int count = reader.nextNumber();
    if (count < 0) throw std::runtime_error("a negative trigger count");
    for (int i = 0; i < count; ++i) {
      std::unique_ptr<Trigger> trigger = nim::trigger::decodeTriggerRecord(reader);
      const std::string name = trigger->name;
      // emplace keeps the first entry of a name, so without this check a repeated name would
      // silently drop a record.
      if (!triggers.emplace(name, *trigger).second) throw std::runtime_error("trigger " + name + " twice");
    }
  } catch (const nim::trigger::IOException& e) {
    // Reader errors become std::runtime_error because that is the type loadTriggerDatabase
    // catches.
    throw std::runtime_error("a broken record: " + e.text);
  } catch (const nim::trigger::MemoryException&) {
    throw std::runtime_error("a text too long for its field");
  }
  if (!reader.atEnd()) throw std::runtime_error("bytes after the last trigger");
  return triggers;
}

bool loadTriggerDatabase(const std::string& path, TriggerMap* triggers, std::string* error) {
  struct stat st {};
  // lstat does not follow links, so a link to a missing target is not taken for an empty database.
  // Errors other than ENOENT fall through to the read, which has to report them.
  if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    triggers->clear();
    return true;
  }
  std::string bytes;
  if (!nim::files::ReadRegularFile(path, &bytes, error)) return false;
  try {
    *triggers = decodeTriggerDatabase(bytes);
  } catch (const std::runtime_error& e) {
    *error = path + " is not a trigger database: " + e.what();
    return false;
  }
  return true;
}

bool saveTriggerDatabase(const std::string& path, const TriggerMap& triggers, std::string* error) {
  std::string bytes;
  try {
    bytes = encodeTriggerDatabase(triggers);
  } catch (const nim::trigger::IOException& e) {
    *error = "cannot encode the triggers: " + e.text;
    return false;
  }
  // The same folder keeps the rename within one file system, where it replaces the old file in one
  // step.
  const std::string temp = path + ".new";
  const int fd = nim::files::OpenForWriting(temp);
  if (fd < 0) {
    *error = "cannot write " + temp + ": " + std::strerror(errno);
    return false;
  }
  // The sync comes before the rename, so the new name does not point at data that has yet to reach
  // the disk.
  const bool written = nim::files::WriteAll(fd, bytes) && nim::files::SyncFile(fd);
  // Closing may change errno, so the reason for a failed write is kept here; if the write
  // succeeded and the close failed, errno itself is current.
  const int saved = errno;
  const bool closed = nim::files::CloseFileChecked(fd);
  if (!written || !closed) {
    *error = "cannot write " + temp + ": " + std::strerror(written ? errno : saved);
    nim::files::RemoveFile(temp);
    return false;
  }
  if (!nim::files::RenameFile(temp, path)) {
    *error = "cannot replace " + path + ": " + std::strerror(errno);
    nim::files::RemoveFile(temp);
    return false;
  }
  nim::files::SyncFolder(folderOf(path));
  return true;
}

}  // namespace sim
