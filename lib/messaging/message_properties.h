#pragma once
// Named properties of messages and other objects (version-4 servers): each
// has a name, an instance, packed attributes and a value of any length,
// which travels in blocks of at most 8,192 bytes. Object types 1 to 4; 3 is
// a message.
#include "messaging/fennor.h"

extern "C" {
// Reads one property: which_property 1 to 8 (1 and 4 need no name, 3 and 6
// a name and an instance of 0 or more, the others a name); name, instance
// and attributes go to property, up to max_bytes of the value from offset
// to value, their count to value_bytes. 0, or -1; a property the caller may
// not read still delivers its name, instance and attributes (ERR_PROP_PERM).
int T_vomax_get_property(ThreadData* context, int access_key, int object_type, int object_id, int which_property,
                         API_PROPERTY_ID* property_id, int offset, int max_bytes, void* value, int* value_bytes,
                         FenlibPropertyRecord* property);
int vomax_get_property(int access_key, int object_type, int object_id, int which_property,
                       API_PROPERTY_ID* property_id, int offset, int max_bytes, void* value, int* value_bytes,
                       FenlibPropertyRecord* property);
int T_vomax_get_message_property(ThreadData* context, int access_key, int msg_id, int which_property,
                                 API_PROPERTY_ID* property_id, int offset, int max_bytes, void* value,
                                 int* value_bytes, FenlibPropertyRecord* property);
int vomax_get_message_property(int access_key, int msg_id, int which_property, API_PROPERTY_ID* property_id,
                               int offset, int max_bytes, void* value, int* value_bytes,
                               FenlibPropertyRecord* property);
// Lists up to 64 properties of a message without their values: operation 1
// or 4 from the first, 2 or 5 after property_seed. 0 unless the login is
// gone; the server's error number is the last error (ERR_NO_PROP with an
// empty block when there are none).
int T_vomax_get_message_property_block(ThreadData* context, int access_key, int msg_id, int operation,
                                       const API_PROPERTY_ID* property_seed, FenlibPropertyBlock* block);
int vomax_get_message_property_block(int access_key, int msg_id, int operation, const API_PROPERTY_ID* property_seed,
                                     FenlibPropertyBlock* block);
// Commit one, or all, of a message's properties (operation 1 to 4): the
// server's return code, or -1.
int T_vomax_install_message_property(ThreadData* context, int access_key, int msg_id,
                                     const API_PROPERTY_ID* property_id, int operation);
int vomax_install_message_property(int access_key, int msg_id, const API_PROPERTY_ID* property_id, int operation);
int T_vomax_install_message_properties(ThreadData* context, int access_key, int msg_id, int operation);
int vomax_install_message_properties(int access_key, int msg_id, int operation);
// Writes a property: operation 1 puts property (name, instance, attributes;
// the flags of its record are set to 0 or 1) with total_value_length bytes
// of value placed at value_offset; 2 deletes it, 3 deletes the writeable
// properties, 4 all of them (messages only for put_property). commit asks
// the server to keep the value at once. instance (may be null) receives the
// server's instance. 0, or -1.
int T_vomax_put_message_property(ThreadData* context, int access_key, int msg_id, int operation,
                                 FenlibPropertyRecord* property, int value_offset, int total_value_length,
                                 const void* value, int commit, unsigned int* instance);
int vomax_put_message_property(int access_key, int msg_id, int operation, FenlibPropertyRecord* property,
                               int value_offset, int total_value_length, const void* value, int commit,
                               unsigned int* instance);
int T_vomax_put_property(ThreadData* context, int access_key, int object_type, int object_id, int operation,
                         FenlibPropertyRecord* property, int value_offset, int total_value_length, const void* value,
                         int commit, unsigned int* instance);
int vomax_put_property(int access_key, int object_type, int object_id, int operation, FenlibPropertyRecord* property,
                       int value_offset, int total_value_length, const void* value, int commit,
                       unsigned int* instance);
}
