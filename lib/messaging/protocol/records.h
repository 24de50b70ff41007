#pragma once
// The C structures of every request, response and nested type of the
// messaging RPC protocol, made from the one record definition. Every number
// is held in its protocol width (the protocol's long is 32 bits), so the
// structures have the same size on every compiler the callers use.
#include <cstdint>

typedef int32_t fen_int;
typedef int32_t fen_long;
typedef uint32_t fen_u_long;
typedef int16_t fen_short;
typedef uint16_t fen_u_short;
typedef char fen_char;
typedef char fen_opaque;

#define NIM_RECORD(T) struct T {
#define NIM_FIELD(T, kind, name) fen_##kind name;
#define NIM_ARRAY(T, kind, name, count) fen_##kind name[count];
#define NIM_NESTED(T, U, name) U name;
#define NIM_NESTED_ARRAY(T, U, name, count) U name[count];
#define NIM_MEMORY_ONLY(T, kind, name) fen_##kind name;
#define NIM_END(T) };
#include "messaging/protocol/records.def"
#undef NIM_RECORD
#undef NIM_FIELD
#undef NIM_ARRAY
#undef NIM_NESTED
#undef NIM_NESTED_ARRAY
#undef NIM_MEMORY_ONLY
#undef NIM_END

// Sizes and places that callers rely on in memory: the operations copy
// these records whole into the caller's storage.
#include <cstddef>
static_assert(sizeof(API_TM) == 36);
static_assert(sizeof(API_RECIPIENT_ADDR) == 170);
static_assert(sizeof(API_PORT_STATUS) == 20);
static_assert(sizeof(API_LIST_ELEMENT_DATA) == 12);
static_assert(sizeof(API_AMIS_TWO_STEP_DATA) == 42);
static_assert(sizeof(API_SUBSCR_DATA) == 468);
static_assert(sizeof(API_MESSAGE_HEADER) == 396);
static_assert(sizeof(API_MESSAGE_SUMMARY) == 8);
static_assert(sizeof(API_MESSAGE_HEADER_BLOCK_4) == 7928);
static_assert(sizeof(API_MESSAGE_HEADER_BLOCK_SUMS_4) == 4008);
static_assert(offsetof(API_MESSAGE_HEADER_BLOCK_4, header_type) == 5);
static_assert(offsetof(API_MESSAGE_HEADER_BLOCK_SUMS_4, header_type) == 5);
static_assert(sizeof(API_SUBSCRIBER_ENTRY) == 192);
static_assert(sizeof(API_SUBSCRIBER_ENTRY_1) == 220);
static_assert(sizeof(API_SUBSCRIBER_BLOCK) == 4804);
static_assert(sizeof(API_SUBSCRIBER_MATCHES) == 72);
static_assert(sizeof(API_MAILBOX_INFO) == 16);
static_assert(sizeof(API_MAILBOX_LIST) == 4004);
static_assert(sizeof(API_MAILBOX_STATUS) == 56);
static_assert(sizeof(API_SESSION_DATA) == 232);
static_assert(sizeof(API_SESSION_DATA_1) == 116);
static_assert(sizeof(API_SESSIONS) == 29700);
static_assert(sizeof(API_USAGE_DATA) == 360);
static_assert(sizeof(API_OUTCALL_DATA) == 76);
static_assert(sizeof(API_DISTRIBUTION_LIST) == 1076);
static_assert(sizeof(API_SUBSCRIBER_GREETING_MAP_4) == 656);
static_assert(sizeof(API_LIST_RECD_4) == 180);
static_assert(offsetof(API_LIST_RECD_4, overflow) == 4);
static_assert(offsetof(API_LIST_RECD_4, list_id01) == 5);
