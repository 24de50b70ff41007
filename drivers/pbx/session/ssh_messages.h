#pragma once
// The texts of the SSH session: its messages, and the error texts of the
// codes an SSH connect can fail with.

#include <string>

namespace nim::pbx::ssh_messages {

enum SshMessageId {
  IDS_SSH_CONTROL_FAILED = 8,
  IDS_SSH_LOGIN_SUBMITTED = 95,
  IDS_SSH_CHALLENGE_IGNORED = 98,
  IDS_SSH_CONNECT_TIMEOUT = 99,
  IDS_SSH_DROPPED = 100,
  IDS_SSH_DISCONNECT_ERROR_TEXT = 101,
  IDS_SSH_DISCONNECT_ERROR_CODE = 102,
  IDS_SSH_DROPPED_AFTER_CONNECT = 103,
  IDS_SSH_CONNECT_ERROR_TEXT = 104,
  IDS_SSH_CONNECT_ERROR_CODE = 105,
  IDS_SSH_SEND_ERROR_CODE = 106,
  IDS_SSH_SEND_ERROR_TEXT = 107,
  IDS_SSH_SEND_NOT_CONNECTED = 108,
  IDS_SSH_READ_ERROR_CODE = 109,
  IDS_SSH_READ_ERROR_TEXT = 110,
  IDS_SSH_READ_NOT_CONNECTED = 111,
  IDS_SSH_PROBE_NOT_STARTED = 114,
  IDS_SSH_NETWORK_DOWN = 115,
  IDS_SSH_CONNECTION_TIMEOUT = 116,
  IDS_SSH_CONNECT_FAILED = 125,
};

// The message's text formatted with printf-style arguments (at most 1024
// bytes); empty for an id that is not one of the above.
std::string FormatSshText(int id, ...);

// The text of a connect failure code; "Unknown SSH Error occurred" for a
// code the table does not hold.
std::string SshErrorText(int code);

}  // namespace nim::pbx::ssh_messages
