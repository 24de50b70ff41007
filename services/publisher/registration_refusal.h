#pragma once
// Why Pastrel refused a registration, carried to the client as the minor
// code of the system exception (NO_RESOURCES or BAD_PARAM) the refusal
// raises, so that a client library can tell its application the reason.
// Header only: the client library reads it too.

#include <cstdint>

namespace nim::pastrel {

enum RegistrationRefusal : uint32_t {
  // Codes of our own, apart from the ORB's (which carry its vendor id).
  kRefusedConnectionFull = 0x50410001,  // its connection holds as many as it may
  kRefusedHostFull = 0x50410002,        // its host holds as many as it may
  kRefusedAllFull = 0x50410003,         // Pastrel holds as many as it may
  kRefusedBusy = 0x50410004,            // too many registrations at once
  kRefusedIds = 0x50410005,             // no registration id can be kept
  kRefusedName = 0x50410006,            // the name is too long
  kRefusedTypes = 0x50410007,           // the type entries are too large or cannot be compiled
};

// The reason, in a few words; null for a code that is not one of these.
inline const char* RefusalReason(uint32_t minor) {
  switch (minor) {
    case kRefusedConnectionFull:
      return "its connection to Pastrel holds as many registrations as it may";
    case kRefusedHostFull:
      return "its host holds as many registrations as it may";
    case kRefusedAllFull:
      return "Pastrel holds as many registrations as it may";
    case kRefusedBusy:
      return "too many registrations arrived at once";
    case kRefusedIds:
      return "Pastrel cannot keep its registration ids";
    case kRefusedName:
      return "its name is longer than Pastrel allows";
    case kRefusedTypes:
      return "its type entries are too large or their rules cannot be compiled";
    default:
      return nullptr;
  }
}

}  // namespace nim::pastrel
