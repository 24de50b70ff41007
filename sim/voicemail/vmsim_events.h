#pragma once
// The stand-in's event notification and trusted-server state: the
// registrations of event sockets per session, the event tags, the
// new-message counts per mailbox, the trusted-server logins with their
// mailbox locks, and the queue of messages waiting for cross-domain
// delivery. VoicemailServer's lock guards all of it.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "messaging/protocol/records.h"

namespace nim::vmsim {

// One registration of an event socket. A session (or key 0) has one per
// socket address; mailbox events and administration events are switched
// on and off separately, each with its mailbox list ("*": every mailbox).
//
// The flags, as this stand-in reads them: 0 registers new-message events
// for the list, 1 ends them, 2 refreshes them; 4 registers administration
// events for the list, 5 ends them, 3 refreshes them; 6 ends both. A
// refresh without a registration is answered ERR_NO_REFRESH.
struct EventRegistration {
  int32_t access_key = 0;
  uint32_t address = 0;  // network order
  int port = 0;          // host order
  bool mailbox_events = false;
  std::vector<std::string> mailbox_list;
  bool admin_events = false;
  std::vector<std::string> admin_list;
};

// A message in the trusted server's queue: status 1 waiting, 2 being
// delivered, 3 delivered, 4 failed; delivered and failed ones leave it.
struct QueuedMessage {
  int32_t msg_id = 0;
  int status = 1;
  API_CDD_MESSAGE message{};
};

class EventState {
 public:
  EventState() = default;
  ~EventState();
  EventState(const EventState&) = delete;
  EventState& operator=(const EventState&) = delete;

  std::vector<EventRegistration> registrations;
  std::map<int32_t, std::string> tags;             // access key -> event tag (up to 16 bytes)
  std::map<std::string, int32_t> new_messages;     // extension -> new messages
  std::map<int32_t, std::string> trusted_logins;   // access key -> login id
  std::map<int32_t, std::string> locks;            // access key -> locked mailbox
  std::vector<QueuedMessage> queue;
  std::vector<std::string> client_types;
  int32_t next_msg_id = 1;
  int datagrams_sent = 0;

  // Sends one datagram; the socket is made on first use and closed with
  // the state. False when it could not be sent.
  bool Send(uint32_t address, int port, const uint8_t* data, size_t size);

 private:
  int socket_ = -1;
};

}  // namespace nim::vmsim
