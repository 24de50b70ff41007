#pragma once
// One logged-in connection to a trigger agent. Each request is answered by
// exactly one reply before the next is sent; the agent keeps the login, the
// open transaction and the fetch position of the connection.
//
// Every operation can raise IOException (transport or framing) and
// TriggerDBException (the agent's refusal, status 2 or more); the fetches
// also MemoryException. After a transport failure, or a reply whose frame
// could not be read whole, the connection is closed: the byte stream is no
// longer in step, and reading on would pair later requests with the wrong
// replies. Every later request then raises IOException at once.
//
// One thread uses a connection at a time; connections are independent.

#include "trigger/socket.h"
#include "trigger/trigger_types.h"

namespace nim::trigger {

struct Authorization;
struct KwepRequest;
struct KwepReply;
class Trigger;

// How long a connection waits: for the connect to each address, and for
// each reply, counted from its request's send to the reply's last byte.
// An agent that is silent or trickles past a bound raises IOException
// (ETIMEDOUT) and the connection is closed.
struct KwepBounds {
  int connect_ms = 10000;
  int reply_ms = 30000;
};

class KwepConnection {
 public:
  // Connects and logs in. A failed login raises TriggerDBException; the
  // socket is closed before the exception leaves.
  KwepConnection(const char* host, int port, const Authorization& authorization,
                 const KwepBounds& bounds = KwepBounds());
  ~KwepConnection();
  KwepConnection(const KwepConnection&) = delete;
  KwepConnection& operator=(const KwepConnection&) = delete;

  void start();
  void commit();
  void rollback();
  // These three send no start or commit of their own: the caller brackets
  // them, or uses Trigger::createTrigger and Trigger::deleteTrigger.
  void createTrigger(const Trigger& trigger);
  void deleteTrigger(const char* name);
  void deleteAllTriggers();

  // The fetches return a Trigger the caller owns and deletes, or null when
  // the agent has none (status 0, or a negative status).
  Trigger* fetchTrigger(const char* name);
  Trigger* fetchAllTriggers();
  // The next trigger of the last fetch of all, by DN or by type.
  Trigger* fetchNext();
  Trigger* fetchDNTriggers(const char* dn, OperationType operation, EventType event);
  Trigger* fetchTypeTriggers(const char* type, OperationType operation, EventType event);

  // Closes the socket; sends nothing to the agent.
  void close();

 private:
  // Sends one request and reads its reply; returns the reply's trigger.
  Trigger* transact(const KwepRequest& request);
  void exchange(const KwepRequest& request, KwepReply& reply);

  KwepBounds bounds_;
  Socket socket_;
};

}  // namespace nim::trigger
