#pragma once
// What a child keeps of its parent's descriptors: only the standard
// streams. A descriptor the parent opened without close-on-exec (a
// library's, a log's, a lock's) is not handed to the program a child runs.

namespace nim::process {

// The highest descriptor number to look at where the system cannot mark
// them all at once: the open-files limit, at most 65536. Read before the
// fork.
int DescriptorLimit();

// Marks every descriptor above the standard streams close-on-exec; one by
// one below `limit` where the system cannot at once. Async-signal-safe:
// for the child between fork and exec.
void MarkDescriptorsCloseOnExec(int limit);

}  // namespace nim::process
