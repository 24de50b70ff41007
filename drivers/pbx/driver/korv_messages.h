#pragma once
// String ids of the PBX driver's messages (texts in korv_messages.cc).

#include <string>

namespace nim::pbx::messages {

enum : int {
  IDS_DUPLICATE_NAME = 1,
  IDS_BAD_NAME = 2,
  IDS_BAD_ENTRY = 3,
  IDS_ECHO_ONLY = 4,
  IDS_FIDS_AFTER_DATA = 5,
  IDS_INVALID_FID = 6,
  IDS_NO_FID_LINES = 7,
  IDS_ZEPL_ERROR = 33,
  IDS_LIST_READ = 34,
  IDS_SEND_FAILED = 36,
  IDS_DATA_TIMEOUT = 37,
  IDS_NO_KEY = 49,
  IDS_MISSING_OBJECT = 50,
  IDS_EXISTING_OBJECT = 51,
  IDS_STARTED = 86,
  IDS_DONE = 87,
  IDS_ADD_WITHOUT_KEY = 88,
  IDS_NO_OBJECTS = 35,
  IDS_COMMAND_FAILED = 44,
  IDS_PROBLEM_ATTRIBUTE = 82,
  IDS_PROBLEM_FID = 83,
  IDS_WILL_SEND = 84,
  IDS_REPLIED_ON = 85,
  IDS_EMPTY_CHANGE = 94,
  IDS_MEMORY_FAILURE = 32,
  IDS_SOCKET_UNDOCUMENTED = 27,
  IDS_CONNECTION_DROPPED = 53,
  IDS_NOT_INITIALISED = 54,
  IDS_CONNECTED_ALREADY = 55,
  IDS_CONNECT_FAILED = 56,
  IDS_LOGIN_UNINITIALISED = 57,
  IDS_LOGIN_DISCONNECT = 58,
  IDS_LOGIN_PROMPT_TIMEOUT = 59,
  IDS_LOGIN_PROMPT_FAILED = 60,
  IDS_LOGIN_SUBMITTED = 61,
  IDS_PASSWORD_PROMPT_TIMEOUT = 62,
  IDS_LOGIN_REJECTED = 63,
  IDS_VLK_FAILED = 64,
  IDS_RESPONSE_SUBMITTED = 65,
  IDS_EMPTY_PASSWORD = 66,
  IDS_PASSWORD_SUBMITTED = 67,
  IDS_TERMINAL_PROMPT_TIMEOUT = 68,
  IDS_PASSWORD_REJECTED = 69,
  IDS_TERMINAL_SUBMITTED = 70,
  IDS_ZEPL_ACK_TIMEOUT = 71,
  IDS_READY_TIMEOUT = 72,
  IDS_DEVICE_REPEATED = 73,
  IDS_SWITCH_ID_REJECTED = 74,
  IDS_TELNET_CODES = 77,
  IDS_RECEIVED = 78,
  IDS_SWITCH_ID_SUBMITTED = 79,
  IDS_ILLEGAL_CIPHER = 91,
  IDS_RESPONSE_TIMEOUT = 93,
  IDS_STANDBY = 117,
  IDS_PASSWORD_CONFIRM = 120,
  IDS_PASSWORD_CONFIRMED = 121,
  IDS_PASSWORD_CONFIRM_FAILED = 122,
};

// The string id of the text for a socket error code of the original
// platform (10022 ...); IDS_SOCKET_UNDOCUMENTED for any other code.
int SocketErrorTextId(int code);

// Makes sure the driver's string table is registered; it stays registered
// while the driver's code is loaded.
void RegisterDriverTexts();

// The text of a string id formatted with printf-style arguments (at most
// 1024 bytes, as every message of the process).
std::string FormatText(int id, ...);

}  // namespace nim::pbx::messages
