#pragma once
// The file in which a trigger-agent stand-in keeps its committed triggers
// across restarts: a first line naming the format, then one frame of the
// trigger protocol holding the count and every trigger record. Written
// beside the file and renamed over it, so a crash leaves the old triggers or
// the new ones, never a part.

#include <string>

#include "trigger_store.h"

namespace sim {

std::string encodeTriggerDatabase(const TriggerMap& triggers);
// Raises std::runtime_error for bytes that are not a whole database.
TriggerMap decodeTriggerDatabase(const std::string& bytes);

// A missing file is an empty database. False with the reason for a file
// that cannot be read or is not a database.
bool loadTriggerDatabase(const std::string& path, TriggerMap* triggers, std::string* error);
// False with the reason when the file could not be replaced; the old file
// then stays as it was.
bool saveTriggerDatabase(const std::string& path, const TriggerMap& triggers, std::string* error);

}  // namespace sim
