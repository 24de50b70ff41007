/*
 * Asks the kernel for the ids of the calling thread and of the process, afresh each call.
 */
#include "process/thread_id.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace nim::process {

unsigned long CurrentThreadId() { return static_cast<unsigned long>(::syscall(SYS_gettid)); }

}  // namespace nim::process

namespace nim::process {

int CurrentProcessId() { return static_cast<int>(::getpid()); }

}  // namespace nim::process
