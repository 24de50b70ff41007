/*
 * Turns each operation on the connection into one request and one reply over a single socket. The
 * public methods build a KwepRequest and pass it to transact, which has exchange encode, send,
 * receive and decode, and then maps the reply's status to an exception or a possibly null trigger.
 * Methods that return nothing delete that pointer, so a trigger in their reply is not leaked.
 */
#include "trigger/kwep_connection.h"

#include <new>
#include <vector>

#include "trigger/authorization.h"
#include "trigger/exceptions.h"
#include "trigger/frame.h"
#include "trigger/kwep_reply.h"
#include "trigger/kwep_request.h"
#include "trigger/message_buffer.h"
#include "trigger/message_reader.h"
#include "trigger/trigger.h"

namespace nim::trigger {

namespace {

KwepRequest textRequest(KwepRequestCode code, const char* text) {
  KwepRequest request(code);
  // A null text leaves the string empty; assigning a null pointer to a std::string is undefined.
  if (text != nullptr) request.text = text;
  return request;
}

KwepRequest filteredFetch(KwepRequestCode code, const char* text, OperationType operation,
                          EventType event) {
  KwepRequest request = textRequest(code, text);
  request.operation = operation;
  request.event = event;
  return request;
}

}  // namespace

KwepConnection::KwepConnection(const char* host, int port, const Authorization& authorization,
                               const KwepBounds& bounds)
    : bounds_(bounds), socket_(openSocket(host, port, bounds.connect_ms)) {
  KwepRequest login(KWEP_LOGIN);
  login.authorization = &authorization;
  // If this throws, the destructor of KwepConnection does not run, but the already built socket_
  // is destroyed and closes its descriptor.
  delete transact(login);
}

KwepConnection::~KwepConnection() = default;

void KwepConnection::exchange(const KwepRequest& request, KwepReply& reply) {
  MessageBuffer buffer;
  request.encode(buffer);
  // The length is known only once every item is appended. An exception up to here leaves the
  // connection open, since no byte has been sent.
  buffer.finish();
  std::vector<char> body;
  try {
    // Set before the send, so time spent sending counts against the wait for the reply.
    socket_.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(bounds_.reply_ms));
    socket_.sendAll(buffer.data(), buffer.size());
    body = receiveFrame(socket_);
    socket_.clearDeadline();
  } catch (const IOException&) {
    socket_.close();
    throw;
  }
  // Decoding stays outside the try: the frame has been read whole, so a malformed body raises
  // without closing a stream that is still in step.
  MessageReader reader(body.data(), body.size());
  reply.decode(reader);
}

Trigger* KwepConnection::transact(const KwepRequest& request) {
  KwepReply reply;
  try {
    exchange(request, reply);
  } catch (const std::bad_alloc&) {
    throw MemoryException(kwep_source::kCodec, __LINE__);
  }
  // Negative statuses pass this test and yield null like status 0; their error text is dropped.
  if (reply.status >= 2) {
    throw TriggerDBException(kwep_source::kCodec, __LINE__, reply.status, reply.errorText);
  }
  return reply.trigger.release();
}

void KwepConnection::start() { delete transact(KwepRequest(KWEP_START)); }

void KwepConnection::commit() { delete transact(KwepRequest(KWEP_COMMIT)); }

void KwepConnection::rollback() { delete transact(KwepRequest(KWEP_ROLLBACK)); }

void KwepConnection::createTrigger(const Trigger& trigger) {
  KwepRequest request(KWEP_CREATE_TRIGGER);
  request.trigger = &trigger;
  delete transact(request);
}

void KwepConnection::deleteTrigger(const char* name) {
  delete transact(textRequest(KWEP_DELETE_TRIGGER, name));
}

void KwepConnection::deleteAllTriggers() { delete transact(KwepRequest(KWEP_DELETE_ALL_TRIGGERS)); }

Trigger* KwepConnection::fetchTrigger(const char* name) {
  return transact(textRequest(KWEP_FETCH_TRIGGER, name));
}

Trigger* KwepConnection::fetchAllTriggers() { return transact(KwepRequest(KWEP_FETCH_ALL_TRIGGERS)); }

Trigger* KwepConnection::fetchNext() { return transact(KwepRequest(KWEP_FETCH_NEXT)); }

Trigger* KwepConnection::fetchDNTriggers(const char* dn, OperationType operation, EventType event) {
  return transact(filteredFetch(KWEP_FETCH_DN_TRIGGERS, dn, operation, event));
}

Trigger* KwepConnection::fetchTypeTriggers(const char* type, OperationType operation,
                                           EventType event) {
  return transact(filteredFetch(KWEP_FETCH_TYPE_TRIGGERS, type, operation, event));
}

void KwepConnection::close() { socket_.close(); }

}  // namespace nim::trigger
