/*
 * Looks up the texts of an SSH session in two constant tables, one of messages keyed by
 * SshMessageId and one of connect failures keyed by error number. Each lookup scans its table from
 * the start and returns a std::string of its own, so the functions share no changing state. The
 * two can be chained: the text found for a failure code fits the %s of IDS_SSH_CONNECT_FAILED.
 */
#include "session/ssh_messages.h"

#include <cstdarg>
#include <cstdio>

namespace nim::pbx::ssh_messages {
namespace {

// One row of either table. The pointer refers to a string literal, so a row owns nothing and needs
// no cleanup.
struct Text {
  int id;
  const char* text;
};

// Rows are found by id, so their order is free, but a second row with the same id would never be
// reached. The texts are printf formats: a row with %s, such as IDS_SSH_SEND_ERROR_TEXT, needs one
// C string from the caller, and a literal percent sign in a new text has to be written as %%. The
// _TEXT and _CODE ids of an operation have separate rows, so a change of wording must be made in
// both to keep them alike.
const Text kMessages[] = {
    {IDS_SSH_CONTROL_FAILED,
     "Error Connecting to PBX using SSH protocol. Check the \"COM Error\" message preceeding this message. Else If "
     "login parameters are VERIFIED as correct and ALL else fails, you can try executing:  regsvr32  "
     "..\\zqm\\bin\\wodssh.dll from a command line  then try again to attach this DSM."},
    {IDS_SSH_LOGIN_SUBMITTED, "...login & password submitted for SSH connectivity.\n"},
    {IDS_SSH_CHALLENGE_IGNORED, "SSH Login challenge received...ignoring."},
    {IDS_SSH_CONNECT_TIMEOUT, "Timeout connecting to SSH server. Check server name or IP  \n"},
    {IDS_SSH_DROPPED, "SSH Connection to PBX was dropped by your network!"},
    {IDS_SSH_DISCONNECT_ERROR_TEXT,
     "Error occured while trying to disconnect SSH connection to PBX. COM Error:  %s  \n"},
    {IDS_SSH_DISCONNECT_ERROR_CODE,
     "Error occured while trying to disconnect SSH connection to PBX. COM Error:  %s  \n"},
    {IDS_SSH_DROPPED_AFTER_CONNECT, "Error...Connection via SSH was unexpectedly dropped right after connecting. \n"},
    {IDS_SSH_CONNECT_ERROR_TEXT, "Error occurred while trying to establish SSH Connection to PBX. COM Error: %s \n."},
    {IDS_SSH_CONNECT_ERROR_CODE,
     "Error occurred while trying to establish SSH Connection to PBX. COM Error:  %s .\n"},
    {IDS_SSH_SEND_ERROR_CODE, "Error occurred while sending data to PBX. COM Error:  %s \n"},
    {IDS_SSH_SEND_ERROR_TEXT, "Error occurred while sending data to PBX. COM Error:  %s \n"},
    {IDS_SSH_SEND_NOT_CONNECTED, "Error occurred while sending data to PBX. NO SSH Connection."},
    {IDS_SSH_READ_ERROR_CODE, "Error occurred while reading data received from PBX. COM Error:  %s \n"},
    {IDS_SSH_READ_ERROR_TEXT, "Error occurred while reading data received from PBX. COM Error:  %s \n"},
    {IDS_SSH_READ_NOT_CONNECTED, "Error occurred while reading data received from PBX.  NO SSH Connection."},
    {IDS_SSH_PROBE_NOT_STARTED,
     "WARNING. Could not test connection to switch because the socket initiation failed [WSAStartup function call "
     "failed]. "},
    {IDS_SSH_NETWORK_DOWN, "ERROR! SSH network connection to switch is down. "},
    {IDS_SSH_CONNECTION_TIMEOUT, "Connection Timeout trying to connect to SSH server."},
    {IDS_SSH_CONNECT_FAILED, "Error trying to establish SSH connection:  %s"},
};

// The codes from 10004 to 11002 are Windows Sockets errors; those from 30001 up concern the SSH
// session itself, such as 30016 for a refused login. These texts are returned as they stand and
// are not used as formats, so a percent sign needs no doubling here. Codes may share a wording, as
// 30003 and 30020 do, so a text cannot be mapped back to its code. SshEventSink::OnConnected looks
// up only the low 16 bits, so a code above 65535 would not be found from there.
const Text kErrors[] = {
    {10004, "Interrupted function call. A blocking operation was interrupted."},
    {10009, "Bad file handle. The socket handle given is not valid."},
    {10013, "Permission denied. An attempt was made to access a socket in a way forbidden by its access "
            "permissions."},
    {10014, "Bad address. The system detected an invalid pointer address in a call."},
    {10022, "Invalid argument. Some invalid argument was supplied."},
    {10024, "Too many open files. Too many open sockets."},
    {10025, "Too many open files. No more socket handles are available."},
    {10038, "Socket operation on nonsocket. An operation was attempted on something that is not a socket."},
    {10048, "Address already in use. Only one usage of each socket address is normally permitted."},
    {10049, "Cannot assign requested address. The requested address is not valid in its context."},
    {10050, "Network is down. A socket operation encountered a dead network."},
    {10051, "Network is unreachable. A socket operation was attempted to an unreachable network."},
    {10052, "Network dropped connection on reset. The connection was broken by keep-alive activity."},
    {10053, "Software caused connection abort. An established connection was aborted by the software in your "
            "host computer."},
    {10054, "Connection reset by peer. An existing connection was forcibly closed by the remote host."},
    {10057, "Socket is not connected. A request to send or receive data was disallowed because the socket is not "
            "connected."},
    {10058, "Cannot send after socket shutdown. The socket had already been shut down."},
    {10060, "Connection timed out. The connected party did not properly respond after a period of time, or the "
            "established connection failed because the connected host has failed to respond."},
    {10061, "Connection refused. No connection could be made because the target computer actively refused it."},
    {10063, "Name too long. A name or a name component was too long."},
    {10064, "Host is down. A socket operation failed because the destination host was down."},
    {10065, "No route to host. A socket operation was attempted to an unreachable host."},
    {10091, "Network subsystem is unavailable. The network subsystem is not ready for network communication."},
    {10093, "Successful startup not yet performed. The socket library has not been started."},
    {10094, "Graceful shutdown in progress. The remote party has initiated a graceful shutdown."},
    {11001, "Host not found. No such host is known; the name is not an official host name or alias."},
    {11002, "Nonauthoritative host not found. A temporary error during host name resolution; try again later."},
    {30001, "Cannot connect at this time. Use Disconnect first."},
    {30002, "Please set login/password combination for selected protocol."},
    {30003, "Could not resolve given Hostname."},
    {30004, "Cannot change Hostname at this time. Use Disconnect first."},
    {30005, "Cannot change Port at this time. Use Disconnect first."},
    {30006, "Cannot change Protocol at this time. Use Disconnect first."},
    {30007, "Cannot receive at this time, not connected."},
    {30008, "Cannot send at this time, not connected."},
    {30009, "Unknown variant type. Try to be more specific."},
    {30010, "There is nothing to receive."},
    {30011, "Invalid data received from remote server. Protocol error. (SSH)"},
    {30012, "Protocol version mismatch error. (SSH)"},
    {30013, "Remote server protocol version too old. (SSH)"},
    {30014, "Bad server public DH value. (SSH)"},
    {30015, "Server signature does not match. (SSH)"},
    {30016, "Invalid username or password reported by server, or bad public key."},
    {30017, "Could not obtain terminal pty on remote server. (SSH)"},
    {30018, "Server does not support password authentication. (SSH)"},
    {30019, "Server rejected due to bad fingerprint information. (SSH)"},
    {30020, "Could not resolve given Hostname."},
    {30021, "SendEOF is only valid for SSH protocols."},
    {30022, "Server rejected port forwarding."},
    {30023, "Private key type could not be determined."},
    {30024, "Only available in Blocking mode."},
    {30025, "You should set expected prompt string."},
    {30026, "You should set pattern to wait for."},
    {30027, "Cannot set compression at this time. Use Disconnect first."},
    {30028, "Compression levels should be between 0 and 9."},
    {30040, "Proxy server has closed the connection."},
    {30041, "Proxy server rejected supplied login credentials."},
    {30042, "Cannot set to value larger than current."},
    {30043, "None available."},
    {30044, "No available encryption algorithms match with the server."},
    {30045, "Failed to execute command or shell."},
    {30046, "Regular expression error."},
};

}  // namespace

// Nothing checks the arguments against the row that the id selects: a missing or wrongly typed one
// is undefined behaviour. Text must be passed as a C string, not as a std::string. For example,
// IDS_SSH_CONNECT_FAILED with "Host is down" gives "Error trying to establish SSH connection:
// Host is down".
std::string FormatSshText(int id, ...) {
  for (const auto& m : kMessages) {
    if (m.id != id) continue;
    char buffer[1024];
    va_list args;
    // Every va_start needs its va_end in the same call, so no return may be put between the two.
    va_start(args, id);
    // At most 1023 characters and the closing zero are written, while n is the length the whole
    // text would have had. An argument of 2000 characters therefore makes n larger than the
    // buffer, and the result is cut to the first 1023 characters.
    const int n = std::vsnprintf(buffer, sizeof buffer, m.text, args);
    va_end(args);
    // A negative n means that formatting failed and the buffer cannot be relied on; the raw row is
    // returned then, with any %s still in it.
    return n < 0 ? std::string(m.text) : std::string(buffer);
  }
  // Reached only when no row has the id, so a caller can tell an unknown id by the empty result.
  return std::string();
}

// Code 10061 gives the text that starts with "Connection refused.", while 10062 has no row and
// gives the fallback. The caller must strip any higher bits first, because the whole number is
// compared.
std::string SshErrorText(int code) {
  for (const auto& e : kErrors) {
    if (e.id == code) return e.text;
  }
  // The result is never empty, so a report built from it has something to show, but the unknown
  // number itself is not part of the text.
  return "Unknown SSH Error occurred";
}

}  // namespace nim::pbx::ssh_messages
