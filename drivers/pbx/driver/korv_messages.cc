/*
 * Keeps the driver's message texts and turns a string id with printf-style arguments into finished
 * text. The table links each id to a format and is registered under one name the first time a text
 * is asked for, after which lookups go through the shared string table. FormatText only gathers
 * its arguments and leaves the work to FormatTextV, which registers, looks up and formats, in that
 * order. Socket failures take one step more: the numeric error code is first mapped to a string
 * id, which is then formatted like the others.
 */
#include "driver/korv_messages.h"

#include <cstdarg>
#include <cstdio>

#include "protocol/string_table.h"

using nim::protocol::StringTableEntry;
using nim::protocol::StringTableRegistration;
using nim::protocol::_LS;

namespace nim::pbx::messages {

// Can be called any number of times and from several threads: C++ initialises a static local once
// and makes concurrent callers wait until that is finished. FormatTextV calls it before each
// lookup, so code that gets its texts through FormatText needs no set-up call. Code that looks up
// one of these ids in the string table by itself has to call this first.
void RegisterDriverTexts() {
  // The number, order and types of the placeholders are a contract with the callers, which the
  // compiler cannot check because the format is found at run time. A %s needs a char pointer, so
  // callers pass c_str(), and a %d needs an int. The wording can matter too: the object handler
  // searches the formatted IDS_PROCESSING_NOTIFICATION text for parts such as "Processing cha
  // notif on aar analysis", so rewording that entry would stop it from recognising its families of
  // objects.
  static const StringTableEntry kTexts[] = {
      {IDS_DUPLICATE_NAME, "Error reading object %s definition: duplicate name %s used for %s%d"},
      {IDS_BAD_NAME, "Error reading object %s definition: bad name %s used for %s%d"},
      {IDS_BAD_ENTRY, "Error reading object %s definition: bad format of Entry%d setting"},
      {IDS_ECHO_ONLY, "Error parsing object '%s':\n\ncommand line only!"},
      {IDS_FIDS_AFTER_DATA, "Error parsing object '%s':\n\nField ID lines are mixed with data lines!"},
      {IDS_INVALID_FID, "Error parsing ZEPL stream for %s object:\ninvalid FID '%s'!"},
      {IDS_NO_FID_LINES, "Error parsing object '%s':\n\nno Field ID lines encountered!"},
      {IDS_MEMORY_FAILURE, "Memory failure!\n"},
      {IDS_ZEPL_ERROR, "Got an ZEPL error: %s.\n"},
      {IDS_LIST_READ, "Read list of %d %s objects!\n"},
      {IDS_SEND_FAILED, "Error writing the ZEPL command:\n%s\n"},
      {IDS_DATA_TIMEOUT, "Timeout waiting for ZEPL data.\n"},
      {IDS_NO_KEY, "Object of type %s doesn't have key %s specified.\n"},
      {IDS_MISSING_OBJECT, "Object %s<%s> doesn't exist. Update rejected.\n"},
      {IDS_EXISTING_OBJECT, "Object %s<%s> already exists.\n"},
      {IDS_NOTIFY_UNKNOWN_OPERATION, "Ignored notification on %s<%s> for unknown operation %s.\n"},
      {IDS_NOTIFY_NO_CONNECTION, "Failed to get Connection to handle notification on %s<%s>.\n"},
      {IDS_NOTIFY_FAILED, "Failed processing notification on %s<%s> : %s.\n"},
      {IDS_NOTIFY_MEMORY, "Memory failure processing notification on %s<%s>.\n"},
      {IDS_HEARTBEAT_TIMEOUT, "Timeout waiting for a heartbeat.\n"},
      {IDS_PROCESSING_NOTIFICATION, "Processing %s notif on %s<%s>\n"},
      {IDS_OWN_CHANGE_SEEN, "Preliminary processing %s notification on %s<%s>\n"},
      {IDS_NOTIFY_ENTRY_FAILED,
       "Failed processing notification on %s<%s> : %s. Possibly entry was deleted on switch before it could be "
       "processed by ZQM\n"},
      {IDS_NOTIFY_ALL_ENTRIES,
       "A notification from switch was received for object %s however this is an object for which ALL entries must "
       "be processed on a change from QDL and this option is disabled by default. To ensure data integrity, You can "
       "either schedule a nightly sync of this object or add and set the \"ModSwitchGetAllEntries\" key in the [%s] "
       "section of the root file to \"true\" .  *WARNING* pulling in all entries based on a change on the switch "
       "can take quite a while if there are many entries to process. NOTES: The root file for example is "
       "\"_QDL_30_ROOT\". "},
      {IDS_OWN_CHANGE_NOT_SEEN, "Timeout waiting for add notification.\n"},
      {IDS_OWN_CHANGE_KEY_UNREAD, "Operation 'add %s next' failed on the device.\n"},
      {IDS_NO_HISTORY, "Error executing LIST command for objects updated after %s.\n"},
      {IDS_ANNOUNCED, "Failed to get %s notification for %s<%s>.Check your ExecutionTimeout setting.\n"},
      {IDS_STARTED, "Started executing %s command for %s<%s>.\n"},
      {IDS_DONE, "Done executing %s command for %s<%s> RESULT:%s.\n"},
      {IDS_ADD_WITHOUT_KEY, "Cannot add object %s without a key while listener is off.\n"},
      {IDS_NO_OBJECTS, "No objects %s found!\n"},
      {IDS_COMMAND_FAILED, "Error forming a command for object %s of type %s.\n"},
      {IDS_PROBLEM_ATTRIBUTE, "\"; the problem is in attribute %s.\""},
      {IDS_PROBLEM_FID, "; the problem is in unmapped FID %d.\n"},
      {IDS_WILL_SEND, "WILL SEND ZEPL CMD: %s\n"},
      {IDS_REPLIED_ON, "ZEPL REPLIED ON: %s.\n"},
      {IDS_EMPTY_CHANGE,
       "A change descriptor for %s produced a command 'change %s %s' with no parameters. The  command was "
       "ignored.\n"},
      {9, "Socket library is not initialized.\n"},
      {10, "The network subsystem failed.\n"},
      {11, "The specified address family is not supported.\n"},
      {12, "A blocking Windows Sockets operation is in progress.\n"},
      {13, "No more file descriptors are available.\n"},
      {14, "No buffer space is available. The socket cannot be created.\n"},
      {15, "The specified port is not supported.\n"},
      {16, "The specified port is the wrong type for this socket.\n"},
      {17, "The specified socket type is not supported in this address family.\n"},
      {18, "The socket is not connected.\n"},
      {19, "The descriptor is not a socket.\n"},
      {20, "MSG_OOB was specified, but the socket is not of type SOCK_STREAM.\n"},
      {21, "The socket has been shut down.\n"},
      {22, "The socket is marked as nonblocking and the Receive operation would block.\n"},
      {23, "The datagram was too large to fit into the specified buffer and was truncated.\n"},
      {24, "The socket has not been bound with Bind.\n"},
      {25, "The virtual circuit was aborted due to timeout or other failure.\n"},
      {26, "The virtual circuit was reset by the remote side.\n"},
      {IDS_SOCKET_UNDOCUMENTED, "Undocumented socket error %d.\n"},
      {IDS_CONNECTION_DROPPED, "Connection dropped by the network.\n"},
      {IDS_NOT_INITIALISED, "Failed to connect: uninitialized.\n"},
      {IDS_CONNECTED_ALREADY, "Attempt to connect is ignored: connected already.\n"},
      {IDS_CONNECT_FAILED, "Failed connecting to the switch.\n"},
      {IDS_LOGIN_UNINITIALISED, "Failed to log in: uninitialized.\n"},
      {IDS_LOGIN_DISCONNECT, "Failed to login because of a disconnect.\n"},
      {IDS_LOGIN_PROMPT_TIMEOUT,
       "Timeout waiting for login prompt. **If you are attempting to log into QDL release 4.0 (or above)  using "
       "telnet,  PLEASE NOTE:  ZQM can only connect to QDL 4.0 (or above) using SSH."},
      {IDS_LOGIN_PROMPT_FAILED, "Login prompt failed to arrive.\n"},
      {IDS_LOGIN_SUBMITTED, "...login submitted.\n"},
      {IDS_PASSWORD_PROMPT_TIMEOUT, "Timeout waiting for password prompt.\n"},
      {IDS_LOGIN_REJECTED, "Login %s was rejected!\n"},
      {IDS_VLK_FAILED, "VLK encryption failed!\n"},
      {IDS_RESPONSE_SUBMITTED, "...response submitted.\n"},
      {IDS_EMPTY_PASSWORD, "...empty password submitted.\n"},
      {IDS_PASSWORD_SUBMITTED, "...password submitted.\n"},
      {IDS_TERMINAL_PROMPT_TIMEOUT, "Timeout waiting for terminal mode prompt.\n"},
      {IDS_PASSWORD_REJECTED, "Password for login %s was not accepted!\n"},
      {IDS_TERMINAL_SUBMITTED, "...terminal type submitted.\n"},
      {IDS_ZEPL_ACK_TIMEOUT, "Timeout waiting to acknowledge the ZEPL type.\n"},
      {IDS_READY_TIMEOUT, "Timeout waiting to get connection ready.\n"},
      {IDS_DEVICE_REPEATED,
       "Trevo keeps asking for Device, please check the TrevoSwitchID configuration option.\n"},
      {IDS_SWITCH_ID_REJECTED, "Switch ID is rejected by Trevo. please check the TrevoSwitchID configuration option.\n"},
      {75, "Connection refused. Target server may not be running. If it is, check the Port setting.\n"},
      {76, "Invalid network (IP) address. Check the Sever setting.\n"},
      {IDS_TELNET_CODES, "TELNET codes (upto 12):%s\n"},
      {IDS_RECEIVED, "Received:<<<%s>>>\n"},
      {IDS_SWITCH_ID_SUBMITTED, "...switch ID submitted.\n"},
      {90, "Tiemout establishing connection. The host failed to respond.\n"},
      {IDS_ILLEGAL_CIPHER, "Illegal cipher value '%s'. It should be 15 hexadecimal characters!\n"},
      {IDS_RESPONSE_TIMEOUT, "Required maximum timeout on response was exceeded!...Disconnecting...\n"},
      {IDS_STANDBY,
       "QDL reported standby mode or ZQM's VQT session has unexpectedly terminated. This DSM will enter "
       "DeviceError state. Details:  %s"},
      {IDS_PASSWORD_CONFIRM, "Attempting password confirm..."},
      {IDS_PASSWORD_CONFIRMED, "Password Confirm successful.    NOTE: This is a QDL release 4.0 or above . "},
      {IDS_PASSWORD_CONFIRM_FAILED,
       "Password Confirm failed.   NOTE: This is a QDL release 4.0 or above . Only SSH logins allowed."},
  };
  // Registered on first use rather than by a static object: this code sits
  // in a static library, whose unreferenced objects the linker would drop.
  static const StringTableRegistration registration("Kestra", kTexts);
  (void)registration;
}

// Maps a Windows Sockets error code to the id of its text. Code 10061, for example, gives 75, the
// "Connection refused" text, and 10060 gives 90, the one about a host that failed to respond. The
// result is only an id: the caller still has to format it.
int SocketErrorTextId(int code) {
  // The second number of a pair is an id from the table in RegisterDriverTexts. These ids have no
  // named constants, so a number changed there must be changed here as well.
  static const struct {
    int code;
    int id;
  } kTexts[] = {{10022, 24}, {10024, 13}, {10035, 22}, {10036, 12}, {10038, 19}, {10040, 23}, {10041, 16},
                {10043, 15}, {10044, 17}, {10045, 20}, {10047, 11}, {10049, 76}, {10050, 10}, {10053, 25},
                {10054, 26}, {10055, 14}, {10057, 18}, {10058, 21}, {10060, 90}, {10061, 75}, {10093, 9}};
  // Each code occurs once, so the order of the pairs does not affect the result.
  for (const auto& t : kTexts) {
    if (t.code == code) return t.id;
  }
  // This text has a %d for the code, while the texts of the mapped ids have no placeholder.
  // Passing the code as an argument therefore works for whatever id comes back, since printf-style
  // formatting ignores surplus arguments. An unlisted code such as 10048 then appears in the
  // message as its number.
  return IDS_SOCKET_UNDOCUMENTED;
}

// The id is a plain int because va_start needs a last named parameter whose type the default
// argument promotions leave unchanged. Objects such as std::string must not be passed through the
// ellipsis.
std::string FormatText(int id, ...) {
  va_list args;
  va_start(args, id);
  // The result is kept in a local so that va_end runs before the return, as each va_start
  // requires.
  std::string text = FormatTextV(id, args);
  va_end(args);
  return text;
}

// Formats with an argument list the caller has already started. The list is used up by the call:
// the caller may only end it afterwards, and needs a va_copy made beforehand to format the same
// arguments twice.
std::string FormatTextV(int id, va_list args) {
  // Must come before the lookup, because the id can only be found once the table is registered.
  RegisterDriverTexts();
  const std::string format = _LS(id);
  // Has room for 1023 characters and the terminating zero. A longer text, such as one quoting a
  // long switch reply, is cut there without an error: vsnprintf then returns the full length,
  // which is not negative, and the shortened buffer is used.
  char buffer[1024];
  const int n = std::vsnprintf(buffer, sizeof buffer, format.c_str(), args);
  // If formatting itself fails, the raw format is returned with its placeholders, so the message
  // still shows what kind of event it was.
  return n < 0 ? format : std::string(buffer);
}

}  // namespace nim::pbx::messages
