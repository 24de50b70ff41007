#pragma once
// What the DSM servant needs of the process that hosts it, and the waits of
// its state machine.

#include <omniORB4/CORBA.h>

#include <chrono>

namespace nim::dsmhost {

class DsmHost {
 public:
  virtual ~DsmHost() = default;
  // The transient POA of the state reporter and the callback object.
  virtual PortableServer::POA_ptr InternalPoa() = 0;
  // Stops the ORB without waiting for running requests; the main line then
  // ends the process.
  virtual void StopServer() = 0;
  // Ends the process at once with the exit code, after writing out the log.
  virtual void ForceExit(int code) = 0;
};

struct DsmTimings {
  // How long GetState waits for the state lock before it answers busy.
  std::chrono::milliseconds get_state_wait{1000};
  // After Exit, the process ends this long after the call whatever happens.
  std::chrono::milliseconds exit_deadline{1000};
  // Exit waits for a state without a router this often, this many times.
  std::chrono::milliseconds exit_poll{500};
  int exit_polls = 90;
  // A driver that reports its agent opened waits this long for the state
  // lock to run the DSM on its own thread, before it leaves that to a worker.
  std::chrono::milliseconds agent_opened_lock_wait{2000};
  // The host's own full synchronisation of lost changes that failed is
  // tried again after this pause, then twice and three times it.
  std::chrono::milliseconds own_sync_retry_pause{5000};
  // It waits at most this long for the router to deliver the changes it
  // queued for the DSM while it was away.
  std::chrono::milliseconds router_queue_wait{60000};
};

}  // namespace nim::dsmhost
