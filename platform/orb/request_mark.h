#pragma once
// A mark the state agent's requests carry, so that a server tells the
// agent's own calls (which only drive a DSM towards a goal the agent
// already holds) from an operator's commands. It travels as a service
// context of the request: added by the sending process, read on the thread
// that serves the request. A client that sends the mark without being the
// agent only keeps its own commands from counting as an operator's.

namespace nim::orb {

// From now on every request this process sends carries the mark (with
// false: none does).
void MarkOutgoingRequests(bool on);

// Has every request this process serves from now on noted, on the thread
// that serves it, as marked or not.
void NoteIncomingMarks();

// Whether the request being served on this thread carries the mark; false
// on a thread that serves no request (a process's own threads).
bool ServingMarkedRequest();

}  // namespace nim::orb
