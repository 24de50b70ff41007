#pragma once
// A server that runs out of memory says so and ends at once: a half-built
// request is worse than a restart by whoever supervises the process.

namespace nim::server {

// Keeps a small reserve, released when allocation fails so that the text can
// still be written to the error console before the process exits with 1.
void InstallOutOfMemoryHandler(const char* text);

}  // namespace nim::server
