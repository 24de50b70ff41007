#pragma once
// Facts about the test process itself.

#include <cstddef>
#include <functional>

namespace nim::test {

// The process id, for names that must not clash with another test process.
int ProcessId();

// The most resident memory the process has held (VmHWM), in kB; -1 when it
// cannot be read.
long PeakResidentKb();

// The threads of the process, as the kernel lists them.
long ThreadCount();

// Runs fn on a thread of its own with a stack of `stack_bytes` and waits for
// it; false when such a thread cannot be made.
bool RunOnStackOf(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace nim::test
