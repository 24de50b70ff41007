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
// Creates a file that does not exist yet, open for reading and writing
// (`mode` under the file-creation mask); -1 with errno EEXIST when the name
// is taken.
int CreateNewFile(const std::string& path, unsigned mode = 0666);
// Makes an empty file of a fresh name beginning with prefix (a path) and
// closes it; its path, or empty on failure.
std::string MakeTemporaryFile(const std::string& prefix);
// The system's folder for temporary files: $TMPDIR, else /tmp; without a
// trailing "/".
std::string TemporaryFolder();
// Opens an existing file for reading; -1 on failure. Opening never waits
// (a FIFO in the file's place does not block for a writer).
int OpenForReading(const std::string& path);
// Opens an existing file for appending; -1 on failure.
int OpenForAppend(const std::string& path);
// Opens a file for appending, creating it with `mode` when missing; -1 on
// failure.
int OpenOrCreateForAppend(const std::string& path, unsigned mode);
// Cuts an open file to `length` bytes.
bool TruncateFile(int fd, long long length);

// Writes every byte, continuing partial and interrupted writes.
bool WriteAll(int fd, const std::string& bytes);
bool WriteAll(int fd, const void* data, std::size_t length);
// Writes every byte at the offset, leaving the file position alone.
bool WriteAllAt(int fd, long long offset, const void* data, std::size_t length);

// Reads exactly `length` bytes at the offset, leaving the file position
// alone and continuing partial and interrupted reads; false when fewer are
// there or the read fails.
bool ReadAllAt(int fd, long long offset, void* data, std::size_t length);

// Flushes the file's data and metadata to the disk.
bool SyncFile(int fd);
// Flushes the file's data (and what is needed to read it back).
bool SyncFileData(int fd);
// Flushes a folder, so that a rename within it survives a crash; false
// with errno set when it could not be.
bool SyncFolder(const std::string& folder);

void CloseFile(int fd);
// Closes the file; false when the close reports a failed earlier write.
bool CloseFileChecked(int fd);
bool RenameFile(const std::string& from, const std::string& to);
void RemoveFile(const std::string& path);

// Writes the bytes to a fresh file beside `path`, makes them durable and
// renames that over `path`, so that a failure part way (a full disk, a
// size limit) leaves the old file whole. The new file takes an existing
// file's permissions, otherwise `mode` under the file-creation mask; a
// symbolic link is written through. An existing path that is not a regular
// file is refused (EINVAL). False with errno set on failure.
bool ReplaceFileContents(const std::string& path, const std::string& bytes, unsigned mode = 0666);

}  // namespace nim::files
