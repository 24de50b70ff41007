#pragma once
// Fennor, the client library of the voice-mail messaging server: the
// per-thread context and the library's exported helpers. Operations come in
// two forms: vomax_X on the calling thread's own context and T_vomax_X on a
// context the caller passes.
#include <cstddef>
#include <cstdint>

#include "messaging/protocol/records.h"

struct __rpc_client;  // the RPC client handle of the transport

extern "C" {

// Where the event socket is bound: an IPv4 socket address as the socket
// layer lays it out (family, port and address in network order, 8 zeros).
struct FenlibEventAddress {
  uint16_t family;
  uint16_t port;
  uint32_t address;
  uint8_t zero[8];
};

// The messaging context, fields in their fixed order. A new context is all
// zero except event_socket, which is -1.
struct ThreadData {
  int32_t last_error;          // index into the error table, 0 = none
  struct __rpc_client* client;  // null while not connected
  uint32_t key_time;           // seconds since 1970 at the last protected call
  int32_t key_counter;         // process id at the first protected call, then +1
  uint32_t server_local;       // 1 when the server runs on this host
  uint32_t version;            // protocol version in use: 4, 2 or 1
  int32_t version_minor;
  int32_t version_issue;
  FenlibEventAddress event_addr;
  int event_socket;            // -1 when none
#ifndef FENLIB_XML_TRACE
  // The trace build's context ends with the event socket.
  int16_t header_block_done;   // 1 after "no more" ended a header listing
  char extension[11];          // extension of the last subscriber login
#endif
};

// One event datagram of the server as the caller receives it, 44 bytes;
// which member counts depends on event_type (1 a mailbox event, else an
// administration event) and, for the latter, on admin_type.
struct FenlibEventRecord {
  char event_type;
  char unused[3];
  union {
    struct {
      char mailbox[12];          // the extension, NUL-terminated
      int32_t num_new_messages;  // as received
      int32_t last_update;       // host order
      char unused[20];
    } mailbox_event;
    struct {
      char admin_type;       // 1 mailbox administration, else class of service
      char appl_tag[19];     // of the client that made the change
      union {
        char extension[12];  // mailbox administration
        struct {
          int32_t cos_number;       // host order
          int32_t cos_change_type;  // host order
        } cos;
      } what;
      int32_t sid;          // mailbox administration, host order
      int32_t change_type;  // 1 new mailbox, 2 removed, else changed; host order
    } admin_event;
  } u;
#ifdef FENLIB_XML_TRACE
  char tail[4];  // the trace build hands over 48 bytes of every event
#endif
};

// The caller's description of one property (156 bytes), with the decoded
// attribute record at offset 140.
struct FenlibPropertyRecord {
  int32_t total_value_size;
  int32_t instance;
  char name[129];
  char reserved[3];
  char attributes[13];
};

// A block of property descriptions (9,992 bytes).
struct FenlibPropertyBlock {
  int32_t nbr_properties;
  char overflow;
  FenlibPropertyRecord property[64];
};

// A context for a caller that manages contexts itself; null when memory is
// short. The thread's own context is not touched.
ThreadData* mallocThreadData(void);
// Closes the event socket when open and frees the context; null is ignored.
// It does not disconnect.
void freeThreadData(ThreadData* context);

// Stores the value as the context's last error; false for a null context.
unsigned char T_vomax_set_last_error(ThreadData* context, int value);
unsigned char vomax_set_last_error(int value);

// Appends the source file to the target: 0, or -1 when the source cannot be
// read, the target cannot be opened or created, or a write falls short.
int vomax_appendfile(const char* target, const char* source);

// Returns its argument.
void* FenlibStrAddr(void* pointer);

// Records the XML trace file; this build keeps no trace.
void vomax_xml_trace(void* file);

// The process-wide lock primitives: a lock variable starts at -1 and its
// mutex is made on first use. 0, or 2 when it cannot be taken.
int fenlib_mutex_lock(long* lock);
int fenlib_mutex_unlock(long* lock);

}  // extern "C"

// Callers read these records by size and offset.
#ifdef FENLIB_XML_TRACE
static_assert(sizeof(FenlibEventRecord) == 48);
#else
static_assert(sizeof(FenlibEventRecord) == 44);
#endif
static_assert(offsetof(FenlibEventRecord, u.mailbox_event.mailbox) == 4);
static_assert(offsetof(FenlibEventRecord, u.mailbox_event.num_new_messages) == 16);
static_assert(offsetof(FenlibEventRecord, u.mailbox_event.last_update) == 20);
static_assert(offsetof(FenlibEventRecord, u.admin_event.admin_type) == 4);
static_assert(offsetof(FenlibEventRecord, u.admin_event.appl_tag) == 5);
static_assert(offsetof(FenlibEventRecord, u.admin_event.what.extension) == 24);
static_assert(offsetof(FenlibEventRecord, u.admin_event.what.cos.cos_number) == 24);
static_assert(offsetof(FenlibEventRecord, u.admin_event.what.cos.cos_change_type) == 28);
static_assert(offsetof(FenlibEventRecord, u.admin_event.sid) == 36);
static_assert(offsetof(FenlibEventRecord, u.admin_event.change_type) == 40);
static_assert(sizeof(FenlibPropertyRecord) == 156);
static_assert(offsetof(FenlibPropertyRecord, attributes) == 140);
static_assert(sizeof(FenlibPropertyBlock) == 9992);
static_assert(offsetof(FenlibPropertyBlock, overflow) == 4);
static_assert(offsetof(FenlibPropertyBlock, property) == 8);

namespace nim::fennor {

// The calling thread's context, made on first use and freed when the thread
// ends; null when it cannot be made.
ThreadData* CurrentContext();

}  // namespace nim::fennor
