#pragma once
// The operating system's id of the calling thread, the number log lines and
// process listings show.

namespace nim::process {

unsigned long CurrentThreadId();

}  // namespace nim::process

namespace nim::process {

// The operating system's id of this process.
int CurrentProcessId();

}  // namespace nim::process
