#pragma once
// INI files on disk, in place of the Windows profile functions. Readers see
// a file whole as it was before or after any write, never half of one: every
// change rewrites the file aside and renames it over the old one. Writers in
// this and other processes take turns under a lock of their own beside the
// file ("<file>.lock", there only while a writer holds it), so a
// read-modify-write never loses another writer's change; a lock anybody
// holds on the file's folder does not concern them. A writer waits for the
// lock at most WriteLockBound(): a write that cannot be made in that time
// fails and says so, and the file keeps what it held.

#include <chrono>
#include <functional>
#include <string>

#include "ini/ini_document.h"

namespace nim::ini {

enum class ReadStatus { kOk, kMissing, kError };

// Reads and parses the file; a missing file leaves `doc` empty.
ReadStatus LoadDocument(const std::string& path, IniDocument* doc);

// Who may read a file that a write creates or replaces: by default a new
// file is readable under the process's file-creation mask and a replaced
// one keeps its permissions; a file holding secrets is the owner's alone,
// whatever it was before.
enum class FileAccess { kDefault, kOwnerOnly };

// Reads the file (empty when missing), lets `edit` change it and, when
// `edit` answers true, stores the result atomically. False when the lock was
// not had within the bound, the file could not be read, `edit` refused, or
// the new file could not be written; the old file is then left as it was,
// and *error says why (empty when `edit` refused).
bool UpdateDocument(const std::string& path, const std::function<bool(IniDocument&)>& edit, std::string* error,
                    FileAccess access = FileAccess::kDefault);
bool UpdateDocument(const std::string& path, const std::function<bool(IniDocument&)>& edit,
                    FileAccess access = FileAccess::kDefault);

// How long a writer waits for another writer of the same file (5 s unless
// set): one that holds the lock longer is taken to hang.
void SetWriteLockBound(std::chrono::milliseconds bound);
std::chrono::milliseconds WriteLockBound();

// Removes one key, or with an empty key the whole section. True also when
// there was nothing to remove.
bool DeleteEntry(const std::string& path, const std::string& section, const std::string& key);

bool FileExists(const std::string& path);

// Whether two paths name the same file (by identity when both exist, by
// exact spelling otherwise): file names on this system are case-sensitive.
bool SameFile(const std::string& a, const std::string& b);

}  // namespace nim::ini
