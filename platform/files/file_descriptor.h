#pragma once
// Files written through descriptors, for writers that must know when their
// bytes are on disk. Every failure leaves the system's errno set, so that
// the caller can name the reason.

#include <string>

namespace nim::files {

// Creates or empties the file for writing (mode 0600); -1 on failure.
int OpenForWriting(const std::string& path);
// Opens an existing file for appending; -1 on failure.
int OpenForAppend(const std::string& path);

// Writes every byte, continuing partial and interrupted writes.
bool WriteAll(int fd, const std::string& bytes);

// Flushes the file's data and metadata to the disk.
bool SyncFile(int fd);
// Flushes the file's data (and what is needed to read it back).
bool SyncFileData(int fd);
// Flushes a folder, so that a rename within it survives a crash; best effort.
void SyncFolder(const std::string& folder);

void CloseFile(int fd);
bool RenameFile(const std::string& from, const std::string& to);
void RemoveFile(const std::string& path);

}  // namespace nim::files
