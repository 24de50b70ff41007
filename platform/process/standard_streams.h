#pragma once
// The process's standard streams at the level of descriptors, for programs
// that talk to a parent over them or must silence them.

#include <cstddef>

namespace nim::process {

// Writes every byte to the standard output, unbuffered; false when a write
// fails.
bool WriteStandardOutput(const char* data, std::size_t size);

// Reads the standard input until it ends.
void WaitForStandardInputEnd();

// Sends the standard output and error to /dev/null and answers a descriptor
// that still writes where the standard output went; -1 on failure.
int DivertStandardStreams();

}  // namespace nim::process
