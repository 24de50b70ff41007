#pragma once
// The DSM's short-lived workers (stop polls, deferred state changes): a
// group of owned threads that one stop wakes and joins, so no worker
// outlives the DSM object it uses.

#include "thread/worker_thread.h"

namespace nim::dsmhost {

using WorkerThreads = nim::thread::WorkerGroup;

}  // namespace nim::dsmhost
