#pragma once
// Hearing of changes on the server: the registration of this context's
// event socket with the server (which mailboxes, which kinds of event), the
// event tag stored with a login, the client-type registration, the poll of
// the event socket and the direct count of a mailbox's new messages.
#include <cstdint>

#include "messaging/build_switch.h"
#include "messaging/fennor.h"

extern "C" {

// The mailboxes a registration names, as the caller passes them: a count
// and entries of up to 10 digits each; a first entry beginning with "*"
// stands for every mailbox.
struct FenlibEventMailboxList {
  int32_t nbr_mailboxes;
  mbox* mbox_list;
};

// Registers the context's event socket (made and bound from the client port
// range on the first registration) for the flag's events: the server's
// return code, or -1; data_ptr receives the server's field indicator. Key 0
// registers without a login. Flags 3 to 6 need a server of minor version 4;
// 3, 5 and 6 may come without a list, 6 must.
int T_vomax_register_event_notification(ThreadData* context, int access_key, const FenlibEventMailboxList* list,
                                        int notification_flag, short* data_ptr);
int vomax_register_event_notification(int access_key, const FenlibEventMailboxList* list, int notification_flag,
                                      short* data_ptr);
// The one-mailbox registration on the calling thread's context; the
// mailbox is cut to 10 characters.
int VB_mailbox_event_notification(int access_key, const char* mailbox, int notification_flag, short* data_ptr);
int _VB_mailbox_event_notification(int access_key, const char* mailbox, int notification_flag, short* data_ptr);

// Stores a tag of at most 16 characters with the login; the server names
// the tag of the client that made a change in its administration events.
int T_vomax_put_event_tag(ThreadData* context, int access_key, const char* tag);
int vomax_put_event_tag(int access_key, const char* tag);

// Tells the server what kind of client this connection serves (1 to 64
// characters). The server's return code, or -1.
int T_vomax_register_client(ThreadData* context, const char* type);
int vomax_register_client(const char* type);

// Takes one waiting event datagram off the event socket without waiting:
// 0 with it in event (its numbers in host order, except the new-message
// count of a mailbox event, which comes as the server sent it), or -1;
// ERR_NO_MORE when none is waiting, or when a mailbox event for another
// mailbox than the context's subscriber login was taken and dropped.
// The event port is open to any sender: datagrams are taken from the host
// of the server the context was last connected to (the connection's peer,
// any address of the name it was reached by, and any address of this
// computer when the server runs here), also after a disconnect; those of
// other senders are dropped unread, and the system log says so.
// ERR_CLIENT_SYSTEM, before any datagram is taken, when the system dropped
// datagrams on the socket since the last check (its receive buffer was
// full): the error detail and the system log name how many.
int T_vomax_check_event(ThreadData* context, FenlibEventRecord* event);
int vomax_check_event(FenlibEventRecord* event);

// The number of new messages in the mailbox of the extension (3 to 10
// digits), or -1.
int T_vomax_check_new_messages(ThreadData* context, const char* extension);
int vomax_check_new_messages(const char* extension);

}  // extern "C"

#include <initializer_list>

namespace nim::fennor {

// Notes where the context's server lives, for the event check: called by a
// successful connect with the names it reached the server by. The lookups
// happen here, so that checking a datagram never waits on a name server.
void NoteEventServer(const ThreadData* context, std::initializer_list<const char*> names);
// Forgets it, when the context is freed.
void ForgetEventServer(const ThreadData* context);

}  // namespace nim::fennor

namespace nim::fennor {

// Bytes the server's event datagram has, and the caller's record.
constexpr size_t kEventDatagramSize = sizeof(FenlibEventRecord);
// The event socket's buffers as the registration asks for them: the
// receive side holds this many bytes of the server's 44-byte datagrams.
constexpr int kEventSendBuffer = 64;
constexpr int kEventReceiveBuffer = nim::fennor::kTraceBuild ? 4800 : 4400;
// What the system is asked for so that it holds them: it charges a waiting
// datagram its whole packet buffer (some 800 bytes on loopback, up to a
// page from a network card), not its 44 bytes, and keeps half of what it
// grants for itself. Asked for 4400, it would hold ten events, and a burst
// that came while the listener paused would lose the rest unseen.
constexpr int kEventReceiveRequest = kEventReceiveBuffer / 44 * 2048;

}  // namespace nim::fennor
