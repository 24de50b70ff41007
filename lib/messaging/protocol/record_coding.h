#pragma once
// Coding of the protocol's records on libtirpc's XDR streams, driven by the
// record descriptors: the same routine encodes on the client, decodes on the
// server and the other way round, and frees (no record owns memory).
#include <rpc/rpc.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "messaging/protocol/record_descriptors.h"

namespace nim::vomax {

// Codes value, a structure of the described type, in the stream's
// direction. Text fields are encoded with zeros after their terminator, so
// that no stale memory behind a string ever reaches the wire.
bool_t CodeRecord(XDR* xdrs, const RecordDescriptor& record, void* value);

// Key material, encrypted passwords and property data held in char arrays
// (des_key, passwd, data) are bytes, not texts: they travel whole, so that a zero byte
// inside them does not end them.
bool CarriesBytes(const FieldDescriptor& field);

// One XDR routine per type, as the transport's call and reply take them.
#define NIM_EACH_RECORD(T) bool_t xdr_##T(XDR* xdrs, T* value);
#include "messaging/protocol/each_record.h"

// The record's wire form, WireSize(record) bytes; false only when coding fails.
bool EncodeRecord(const RecordDescriptor& record, const void* value, std::vector<uint8_t>* wire);
// Fills value from the first WireSize(record) bytes of data; false when
// data is shorter. Nothing beyond size is read.
bool DecodeRecord(const RecordDescriptor& record, const uint8_t* data, size_t size, void* value);

// Zeroes every position after the terminator of each text field in value.
void ClearAfterTerminators(const RecordDescriptor& record, void* value);

}  // namespace nim::vomax
