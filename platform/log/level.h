#pragma once
// The levels of a log line, shared by every library and service, and the
// process-wide gate that says which of them anyone wants.
//
// Text is formatted only for an enabled level: the formatting entry points
// check IsEnabled first, and a call site whose arguments are costly to
// build (a context printed, a descriptor dumped) checks it itself, as
// omniORB checks its trace level before it formats.

namespace nim::log {

// The numbers are those the log files, the monitor and the message handlers
// carry; a number outside 0..3 is tagged as an error where it is written.
enum Level : int { kTrace = 0, kInformation = 1, kWarning = 2, kError = 3 };

// Lines below this level are not formatted nor written anywhere. Every
// level is enabled until a host or a test raises it.
void SetLowestEnabledLevel(int level);
int LowestEnabledLevel();
inline bool IsEnabled(int level) { return level >= LowestEnabledLevel(); }

}  // namespace nim::log
