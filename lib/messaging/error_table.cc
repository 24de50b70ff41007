/*
 * Turns an error number into its fixed name and text, and keeps one free-form detail string per
 * thread to go with it. The numbers index a constant table directly, so a lookup is a bounds check
 * and an address. The detail travels separately: code that fails sets it, and the text builder
 * later appends it to whichever entry it is handed. Nothing ties a detail to a particular number,
 * so it has to be cleared before the next operation, and the text has to be built on the thread
 * that failed.
 */
#include "messaging/error_table.h"

namespace nim::fennor {

namespace {

// Row order is the lookup key: each row must sit at the position of its enumerator in ErrorNumber.
// ERR_NO_MORE is 32, for instance, so its row is the 33rd. A row inserted or moved here without
// the same change in the enum gives every number in between another error's text.
constexpr ErrorEntry kErrors[kErrorCount] = {
    {"ERR_0", "0th placeholder"},
    {"ERR_ACC_BLOCK", "Access blocked"},
    {"ERR_ACC_LOCK", "Access locked"},
    {"ERR_ACC_PERM", "Access denied"},
    {"ERR_ALR_CONN", "Already connected"},
    {"ERR_ALR_LOGIN", "Already logged in"},
    {"ERR_AT_MSGEND", "Attempt to play from the end of a message"},
    {"ERR_BAD_FORMAT", "Format of message specified is invalid"},
    {"ERR_BAD_NUMBER", "Number specified is invalid subscriber"},
    {"ERR_BAD_SUB", "Bad subscriber"},
    {"ERR_BAD_VERSION", "Client software has bad version number"},
    {"ERR_COMM_FAIL", "Communication failure"},
    {"ERR_CONNECT", "Connection failure"},
    {"ERR_DUP_EXT", "Specified extension is not unique"},
    {"ERR_DUP_NAME", "Specified user name is not unique"},
    {"ERR_DUP_TT", "Specified TouchTone name is not unique"},
    {"ERR_EXISTS", "Object reated/installed already exists"},
    {"ERR_INV_ADDR", "Two-step address (AMIS CASUAL) not allowed"},
    {"ERR_INV_ARG", "Invalid argument"},
    {"ERR_INV_DATE", "Date specified is invalid"},
    {"ERR_INV_FILE", "An invalid file was specified"},
    {"ERR_INV_MSG", "Cannot forward Leave Word Calling messager"},
    {"ERR_MAX_LIST", "The maximum list size was exceeded"},
    {"ERR_NOT_EXIST", "Access to entity that does not exist"},
    {"ERR_NOT_IMPL", "API feature/function is not implemented"},
    {"ERR_NO_ADDR", "The addressee (individual/list) is empty"},
    {"ERR_NOT_CONN", "Not connected"},
    {"ERR_NO_ENTRY", "No machine address range found for number"},
    {"ERR_NO_EXT", "Could not find the specified extension"},
    {"ERR_NO_FORWARD", "Attempt to forward a PRIVATE message"},
    {"ERR_NO_LOGIN", "No login active (invalid access key)"},
    {"ERR_NO_MBOX", "Two-step addressing with no extension"},
    {"ERR_NO_MORE", "No more entries to be retrieved"},
    {"ERR_NO_MSG", "No message component to play back"},
    {"ERR_NO_NAME", "No voiced name exists"},
    {"ERR_NO_PERM", "No Permission to perform operation"},
    {"ERR_NO_PLAY", "No play operation is in progress"},
    {"ERR_NO_PORT", "No voice port connection established"},
    {"ERR_NO_RECORD", "No record operation is in progress"},
    {"ERR_NO_RELOGIN", "Subscriber must specify relogin"},
    {"ERR_NO_RESOURCE", "No resources available to process request"},
    {"ERR_NO_SPACE", "No space available to process request"},
    {"ERR_NO_VOICE", "No voice component to play back"},
    {"ERR_PORT_CONN", "Voice port is already connected"},
    {"ERR_RANGE", "Argument specified is outside of range"},
    {"ERR_RESERVED", "Password supplied is a reserved value"},
    {"ERR_SYSTEM", "Vomax system internal error"},
    {"ERR_TOO_BIG", "Argument specified exceeds maximum allowed"},
    {"ERR_TOO_FEW_DIG", "Password did not meet min password length"},
    {"ERR_2_STEP_ADDR", "AMIS two-step address is required"},
    {"ERR_NO_DIAL", "Audio Session Dialling is not complete"},
    {"ERR_VERSION", "Invalid match between client/server version"},
    {"ERR_PASSWD_EXP", "Password is expired"},
    {"ERR_SAME_PASSWD", "New Password is the same as Old Password"},
    {"ERR_PASSWD_AGE", "The Password does not meet minimum age for change"},
    {"ERR_INV_OP", "Invalid operation"},
    {"ERR_APP_DATA", "Problem accessing the per-task data"},
    {"ERR_RPC_BUSY", "Attempt to re-enter rpc for this task"},
    {"ERR_TEXT_ADDR", "The API_TEXT_ADDR was specified incorrectly"},
    {"ERR_PASSWD_COMP", "Does not meet the password compliance restrictions"},
    {"ERR_NO_LOCK", "Trusted server does not have the subscriber mailbox locked"},
    {"ERR_INV_MACHINE", "Invalid machine name or machine does not support Cross Domain Delivery"},
    {"ERR_NO_SUPPORT", "The requested conversion or concatenation is not supported"},
    {"ERR_NO_REGISTRATION", "No event notification registrations are active"},
    {"ERR_ALR_LOCKED", "Trusted Server already has a mailbox locked"},
    {"ERR_NO_REFRESH", "No registration active; re-registration is required"},
    {"ERR_CLIENT_SYSTEM", "A Client internal system error occurred"},
    {"ERR_SAME_DIGIT", "password consists of solely the same digit"},
    {"ERR_CONSEC_DIGITS", "password consists of consecutive digits"},
    {"ERR_SAME_AS_EXT", "password is same as subscriber extension number"},
    {"ERR_DUP_ADDR", "Specified user name is not unique"},
    {"ERR_INV_PROP", "Properties not committed"},
    {"ERR_PROP_PERM", "No permission property permission"},
    {"ERR_NO_PROP", "Specified property does not exist"},
    {"ERR_KNOWN_PROP", "Attempt to put known property as unknown"},
    {"ERR_INV_OFFSET", "Invalid value_offset for put_message_property"},
    {"ERR_DUP_HANDLE", "Duplicate email handle"},
    {"ERR_DIAL_RESTRICTED", "dial restricted"},
    {"ERR_TOLL_RESTRICTED", "toll restricted"},
};

// Ties the enum to kErrorCount: 79 entries need a last enumerator of 78. It compares neither names
// nor row order. A surplus row fails to compile by itself, but a missing one would leave null
// pointers in the last entry.
static_assert(ERR_TOLL_RESTRICTED == kErrorCount - 1, "the error numbers and the table agree");

// One string per thread needs no lock, and a failure on one thread cannot overwrite another's
// detail.
thread_local std::string t_detail;

}  // namespace

// The pointer leads into the constant table, so it stays valid, may be shared between threads and
// must not be freed. Number 0 also has an entry, so a non-null result does not mean failure.
const ErrorEntry* FindError(int number) {
  // The number is signed, so both ends need the test: 78 finds ERR_TOLL_RESTRICTED, while -1 and
  // 79 give null.
  if (number < 0 || number >= kErrorCount) return nullptr;
  return &kErrors[number];
}

// The characters are copied, so a caller may pass a local buffer, as NewlyDroppedEvents does. Null
// counts as no detail, since assigning a null pointer to a std::string is undefined.
void SetErrorDetail(const char* detail) { t_detail = detail != nullptr ? detail : ""; }

void ClearErrorDetail() { t_detail.clear(); }

// The reference is to the calling thread's own string: a later set or clear on that thread changes
// it, and it ends with the thread. Copy it to keep it longer.
const std::string& ErrorDetail() { return t_detail; }

// With ERR_CLIENT_SYSTEM and the detail "no free local port in 7000-7199" the result is "A Client
// internal system error occurred: no free local port in 7000-7199".
std::string ErrorTextWithDetail(const ErrorEntry& entry) {
  std::string text = entry.text;
  if (!t_detail.empty()) text += ": " + t_detail;
  return text;
}

}  // namespace nim::fennor
