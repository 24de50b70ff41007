#pragma once
// Signals that end a process, for programs that must clean up first.

#include <functional>

namespace nim::process {

// A peer that went away makes writes fail instead of ending the process.
void IgnoreBrokenPipe();

// On SIGINT, SIGTERM or SIGHUP, runs `action` with the signal's number on a
// thread of its own (never inside the handler). For one caller per process.
void OnTerminationSignal(std::function<void(int)> action);

}  // namespace nim::process
