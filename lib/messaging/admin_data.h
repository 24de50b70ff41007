#pragma once
// Reading and writing the server's administration data whatever the
// generation of its record layouts: answers are lifted to the newest layout
// before the caller sees them, updates cut down to the server's layout.
#include <cstdint>

#include "messaging/fennor.h"

extern "C" {
// data_type 1 clock, 2 system data, 3 a subscriber's data, 5 a class of
// service (data_id 0 to 11), 6 the trusted-server data (newest servers
// only); record receives the newest layout of that record. 0 or -1.
int T_vomax_get_admin_data(ThreadData* context, int access_key, unsigned char data_type, int data_id,
                           void* record);
int vomax_get_admin_data(int access_key, unsigned char data_type, int data_id, void* record);
// data_type 2 system data, 3 the caller's subscriber data, 4 a subscriber
// by an administrator, 5 a class of service, 6 the trusted-server data;
// record holds the matching update record. data_ptr receives the position
// of the field the server refused, in the newest numbering. The server's
// return code, or -1.
int T_vomax_put_admin_data(ThreadData* context, int access_key, unsigned char data_type, const void* record,
                           int16_t* data_ptr);
int vomax_put_admin_data(int access_key, unsigned char data_type, const void* record, int16_t* data_ptr);
}

namespace nim::fennor {

// An older server's refused-field position in the newest numbering, for
// the protocol version and minor version the update was cut down to.
int16_t RenumberDataPtr(uint32_t version, int32_t version_minor, unsigned char data_type, int16_t data_ptr);

// Older answers lifted to the newest generation, the defaults of the missing
// fields included.
void LiftAdminData(const API_ADMIN_DATA_1& from, API_ADMIN_DATA_4* to);
void LiftAdminData(const API_ADMIN_DATA_2& from, API_ADMIN_DATA_4* to);
void LiftAdminData(const API_ADMIN_DATA_4_0& from, API_ADMIN_DATA_4* to);

}  // namespace nim::fennor
