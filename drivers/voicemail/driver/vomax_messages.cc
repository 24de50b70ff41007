/*
 * Maps the messaging API's error numbers to string ids and outcome classes, and supplies the texts
 * of the driver's messages. One table, kApiErrors, feeds both the lookup and the string table, so
 * an id that a lookup takes from a row also has its text registered. ApiErrorText looks the number
 * up and passes the id to FormatText, which registers the texts before it reads one, so callers
 * need no set-up call. The two Loses functions test fixed error numbers and do not consult the
 * table.
 */
#include "driver/vomax_messages.h"

#include <cstdarg>
#include <vector>

#include "log/format.h"
#include "protocol/string_table.h"

using nim::protocol::StringTableEntry;
using nim::protocol::StringTableRegistration;
using nim::protocol::_LS;

namespace nim::voicemail::messages {
namespace {

// The text ids run on without a gap while the error numbers skip some. Up to error 55 the id is 92
// plus the number (55 gives 147), but error 59 has id 148. The id must therefore be read from the
// row, not computed.
struct ApiError {
  int error;
  int text_id;
  Outcome outcome;
  // FormatText uses this as a printf format without arguments, so a percent sign in a text would
  // have to be doubled.
  const char* text;
};

// The messaging API's error numbers with a text of their own.
const ApiError kApiErrors[] = {
    {1, 93, kGeneralFailure, "Access blocked"},
    {2, 94, kGeneralFailure, "Access locked"},
    {3, 95, kGeneralFailure, "Access denied"},
    {4, 96, kGeneralFailure, "Already connected"},
    {5, 97, kGeneralFailure, "Already logged in"},
    {6, 98, kGeneralFailure, "Attempt to play from the end of a message"},
    {7, 99, kGeneralFailure, "Format of message specified is invalid"},
    {8, 100, kNotFound, "Number specified is invalid subscriber"},
    {9, 101, kNotFound, "Bad subscriber"},
    {10, 102, kGeneralFailure, "Client software has bad version number"},
    {11, 103, kConnectionLost, "Connection failed"},
    {12, 104, kConnectionLost, "Connection Error"},
    {13, 105, kAlreadyExists, "Specified extension is not unique"},
    {14, 106, kGeneralFailure, "Specified user name is not unique"},
    {15, 107, kGeneralFailure, "Specified TouchTone name is not unique"},
    {16, 108, kAlreadyExists, "Object created/installed/already exists"},
    {17, 109, kGeneralFailure, "Two-step address (AMIS CASUAL) not allowed"},
    {18, 110, kGeneralFailure, "Invalid argument"},
    {19, 111, kGeneralFailure, "Date specified is invalid"},
    {20, 112, kGeneralFailure, "Invalid client file for get/put specified"},
    {21, 113, kGeneralFailure, "Invalid message"},
    {22, 114, kGeneralFailure, "The maximum list size was exceeded"},
    {23, 115, kNotFound, "Access to entity that does not exist"},
    {24, 116, kGeneralFailure, "API feature/function is not implemented"},
    {25, 117, kGeneralFailure, "The addressee (individual/list) is empty"},
    {26, 118, kConnectionLost, "Not connected"},
    {27, 119, kNotFound, "No machine address range found for number"},
    {28, 120, kNotFound, "Could not find the specified extension"},
    {29, 121, kGeneralFailure, "Attempt to forward a PRIVATE message"},
    {30, 122, kConnectionLost, "No login active (invalid access key)"},
    {31, 123, kGeneralFailure, "Two-step addressing with no extension"},
    {32, 124, kGeneralFailure, "No more entries to be retrieved"},
    {33, 125, kGeneralFailure, "No message component to play back"},
    {34, 126, kGeneralFailure, "No voiced name exists"},
    {35, 127, kGeneralFailure, "No Permission to perform operation"},
    {36, 128, kGeneralFailure, "No play operation is in progress"},
    {37, 129, kGeneralFailure, "No voice port connection established"},
    {38, 130, kGeneralFailure, "No record operation is in progress"},
    {39, 131, kGeneralFailure, "Subscriber must specify relogin"},
    {40, 132, kGeneralFailure, "No resources available to process request"},
    {41, 133, kGeneralFailure, "No space available to process request"},
    {42, 134, kGeneralFailure, "No voice component to play back"},
    {43, 135, kGeneralFailure, "Voice port is already connected"},
    {44, 136, kGeneralFailure, "Argument specified is outside of range"},
    {45, 137, kGeneralFailure, "Password supplied is a reserved value"},
    {46, 138, kGeneralFailure, "Vomax system internal error"},
    {47, 139, kGeneralFailure, "Argument specified exceeds maximum allowed"},
    {48, 140, kGeneralFailure, "Password did not meet min password length"},
    {49, 141, kGeneralFailure, "AMIS two-step address is required"},
    {50, 142, kGeneralFailure, "Audio Session Dialling is not complete"},
    {51, 143, kGeneralFailure, "Argument specified shorter than minimum allowed"},
    {52, 144, kGeneralFailure, "Password has expired"},
    {53, 145, kGeneralFailure, "New password is the same as old password"},
    {54, 146, kGeneralFailure, "Password does not have min. age to allow change"},
    {55, 147, kGeneralFailure, "Invalid operation"},
    {59, 148, kGeneralFailure, "passwd compliance error"},
    {60, 149, kGeneralFailure, "Trusted served does not have mbox locked"},
    {61, 150, kNotFound, "Invalid machine or cross domain not supported"},
    {62, 151, kGeneralFailure, "function not supported"},
    {63, 152, kGeneralFailure, "No registrations active"},
    {64, 153, kGeneralFailure, "Already Locked"},
    {65, 154, kGeneralFailure, "registration not active"},
    {66, 155, kGeneralFailure, "client system error"},
    {70, 156, kAlreadyExists, "Specified address is not unique"},
    {72, 157, kGeneralFailure, "No permissions to perform operation on property"},
    {73, 158, kGeneralFailure, "specified property does not exist"},
    {74, 159, kGeneralFailure, "Attempt to put known property as unknown"},
    {75, 160, kGeneralFailure, "Invalid value offset."},
};

}  // namespace

// Scans the table from the top, which needs no sorted rows. Zero, negative numbers and the gaps
// (56 to 58, 67 to 69, 71) fall through to the general failure, so a caller must rule out success
// before asking.
ApiErrorRow LookUpApiError(int error) {
  for (const auto& row : kApiErrors) {
    // Error 28, for example, returns id 120 with kNotFound. The first match wins, so a second row
    // for the same number would never be reached here.
    if (row.error == error) return {row.text_id, row.outcome};
  }
  return {IDS_UNDOCUMENTED_ERROR, kGeneralFailure};
}

std::string ApiErrorText(int error) {
  const ApiErrorRow row = LookUpApiError(error);
  // Only the undocumented text takes the number as an argument: 57 gives "Undocumented Vomax error
  // code 57", while 13 gives its row's text alone. No row may use id 162, or its error would be
  // formatted as undocumented.
  return row.text_id == IDS_UNDOCUMENTED_ERROR ? FormatText(IDS_UNDOCUMENTED_ERROR, error) : FormatText(row.text_id);
}

// These four numbers are the rows marked kConnectionLost in the table. The list is kept by hand,
// so a row given that outcome later must be considered here too.
bool LosesSession(int error) { return error == 11 || error == 12 || error == 26 || error == 30; }

// A subset of LosesSession: error 30 is left out because there the login is missing, not the
// connection.
bool LosesConnection(int error) { return error == 11 || error == 12 || error == 26; }

// Both objects are function-local statics, so the first call builds them, concurrent first calls
// wait for it, and later calls change nothing.
void RegisterDriverTexts() {
  // Must be declared before the registration, which is given a pointer into this vector. Statics
  // are destroyed in reverse order, so the registration goes first, while the texts still exist.
  static const std::vector<StringTableEntry> kTexts = [] {
    std::vector<StringTableEntry> texts = {
        {IDS_BAD_CONFIG_VALUE, "Configuration %s: Invalid or too long value '%s' of %s.\n"},
        {IDS_MISSING_VALUE, "Problem in %s object: a missing %s value."},
        {IDS_DUPLICATE_NAME, "Error reading object %s definition: duplicate name %s used for %s%d"},
        {IDS_BAD_NAME, "Error reading object %s definition: bad name %s used for %s%d"},
        {IDS_BAD_ENTRY, "Error reading object %s definition: bad format of Entry%d setting"},
        {IDS_NOTIFY_NO_CONNECTION, "Failed to get Connection to handle notification on %s<%s>.\n"},
        {IDS_NOTIFY_FAILED, "Failed processing notification on %s<%s> : %s.\n"},
        {IDS_NOTIFY_MEMORY, "Memory failure processing notification on %s<%s>.\n"},
        {IDS_MEMORY_FAILURE, "Memory failure!\n"},
        {33, "Failed processing notification on %s<%s> : %s.\n"},
        {IDS_PROCESSING_NOTIFICATION, "Processing %s notif on %s<%s>\n"},
        {IDS_UPDATE_MEMORY, "Memory failure processing update on %s.\n"},
        {IDS_QUERY_MEMORY, "Memory failure processing query on %s.\n"},
        {IDS_NOT_CONNECTED, "Could not attach to the device - not connected!"},
        {IDS_REGISTER_FAILED, "Could not register for event notifications: %s."},
        {IDS_LISTENER_STARTED, "Started listener function."},
        {IDS_EVENT_RECEIVED, "%s event received for %s; app. tag: %s"},
        {IDS_LIST_FAILED, "Operation failed listing %s objects: %s"},
        {IDS_OPERATION_DONE, "%s operation successfull for %s<%s>."},
        {IDS_OPERATION_FAILED, "%s operation failed for %s<%s>: %s!"},
        {IDS_READ_DONE, "Read %s object<id=%s> successfully."},
        {IDS_LISTED, "Listed %d %s objects."},
        {IDS_UNDOCUMENTED_ERROR, "Undocumented Vomax error code %d"},
        {IDS_NO_SUBSCRIBER, "Neither subscriberID or address are specified!"},
        {IDS_READ_ONLY, "Invalid attempt to change read-only atribute %s from %s to %d"},
        {IDS_GET_ADMIN_FAILED, "Failed to get admin data for subscriber id=%d: %s\n"},
        {IDS_PUT_ADMIN_FAILED, "Failed to update admin data for subscriber id=%d: %s\n"},
        {IDS_ADD_INCOMPLETE, "Failed to supply more data on add. Deleting the subscriber id=%d.\n"},
    };
    // Adds ids 93 to 160 from the error table, so a new error row needs no second entry in the
    // list above. The vector may still reallocate here, as its address is taken only once it is
    // complete.
    for (const auto& row : kApiErrors) texts.push_back({row.text_id, row.text});
    return texts;
  }();
  // Registered on first use rather than by a static object: this code sits
  // in a static library, whose unreferenced objects the linker would drop.
  static const StringTableRegistration registration("Prunel", kTexts.data(), kTexts.size());
  (void)registration;
}

// The arguments must match the text's conversions in number and type, and the compiler cannot
// check this because the format is found at run time. A std::string has to be passed as c_str().
// IDS_LISTED with 3 and "user" gives "Listed 3 user objects."
std::string FormatText(int id, ...) {
  // Has to come before _LS, or the first message formatted could look for its id in a table not
  // yet registered.
  RegisterDriverTexts();
  va_list args;
  va_start(args, id);
  // A temporary returned by _LS lives until the end of this full expression, so the format pointer
  // stays valid during the call.
  std::string text = nim::log::FormatLimitedV(_LS(id).c_str(), args);
  // The result is held in a variable because va_end must run before the function returns.
  va_end(args);
  return text;
}

}  // namespace nim::voicemail::messages
