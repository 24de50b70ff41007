#pragma once
// Files written through descriptors, for writers that must know when their
// bytes are on disk. Every failure leaves the system's errno set, so that
// the caller can name the reason.

#include <cstddef>
#include <string>

namespace nim::files {

// Creates or empties the file for writing (mode 0600); -1 on failure.
int OpenForWriting(const std::string& path);
// The same for a file others may read: mode 0666 under the process's
// file-creation mask, which is left as it is.
int OpenForWritingUnderMask(const std::string& path);
// Makes an empty file of a fresh name beginning with prefix (a path) and
// closes it; its path, or empty on failure.
std::string MakeTemporaryFile(const std::string& prefix);
// Opens an existing file for appending; -1 on failure.
int OpenForAppend(const std::string& path);

// Writes every byte, continuing partial and interrupted writes.
bool WriteAll(int fd, const std::string& bytes);
bool WriteAll(int fd, const void* data, std::size_t length);
// Writes every byte at the offset, leaving the file position alone.
bool WriteAllAt(int fd, long long offset, const void* data, std::size_t length);

// Flushes the file's data and metadata to the disk.
bool SyncFile(int fd);
// Flushes the file's data (and what is needed to read it back).
bool SyncFileData(int fd);
// Flushes a folder, so that a rename within it survives a crash; best effort.
void SyncFolder(const std::string& folder);

void CloseFile(int fd);
// Closes the file; false when the close reports a failed earlier write.
bool CloseFileChecked(int fd);
bool RenameFile(const std::string& from, const std::string& to);
void RemoveFile(const std::string& path);

}  // namespace nim::files
