#pragma once
// String ids of the voice-mail driver's messages and the table of the
// messaging API's error numbers (texts in vomax_messages.cc).

#include <string>

namespace nim::voicemail::messages {

enum : int {
  IDS_BAD_CONFIG_VALUE = 1,
  IDS_MISSING_VALUE = 2,
  IDS_DUPLICATE_NAME = 3,
  IDS_BAD_NAME = 4,
  IDS_BAD_ENTRY = 5,
  IDS_NOTIFY_NO_CONNECTION = 29,
  IDS_NOTIFY_FAILED = 30,
  IDS_NOTIFY_MEMORY = 31,
  IDS_MEMORY_FAILURE = 32,
  IDS_PROCESSING_NOTIFICATION = 81,
  IDS_UPDATE_MEMORY = 82,
  IDS_QUERY_MEMORY = 83,
  IDS_NOT_CONNECTED = 84,
  IDS_REGISTER_FAILED = 85,
  IDS_LISTENER_STARTED = 86,
  IDS_EVENT_RECEIVED = 87,
  IDS_LIST_FAILED = 88,
  IDS_OPERATION_DONE = 89,
  IDS_OPERATION_FAILED = 90,
  IDS_READ_DONE = 91,
  IDS_LISTED = 92,
  IDS_FIRST_API_ERROR = 93,  // the text of API error 1; error n is 92 + n
  IDS_UNDOCUMENTED_ERROR = 162,
  IDS_NO_SUBSCRIBER = 163,
  IDS_READ_ONLY = 164,
  IDS_GET_ADMIN_FAILED = 165,
  IDS_PUT_ADMIN_FAILED = 166,
  IDS_ADD_INCOMPLETE = 167,
};

// Outcome classes of an API error, as the framework's iterator carries
// them.
enum Outcome : int { kGeneralFailure = 1, kConnectionLost = 2, kAlreadyExists = 4, kNotFound = 8 };

// The string id and outcome of a messaging API error number; numbers
// without a row of their own give IDS_UNDOCUMENTED_ERROR and
// kGeneralFailure.
struct ApiErrorRow {
  int text_id;
  Outcome outcome;
};
ApiErrorRow LookUpApiError(int error);

// The text of an API error number (message 162 with the number for one
// without a row).
std::string ApiErrorText(int error);

// Whether the error means the session is gone.
bool LosesSession(int error);
// Whether the error means the connection itself is gone (a call failed on
// the transport, no connection could be made, none is open): logging in
// again on it cannot help; a new connection is made first.
bool LosesConnection(int error);

// Makes sure the driver's string table is registered; it stays registered
// while the driver's code is loaded.
void RegisterDriverTexts();

// The text of a string id formatted with printf-style arguments (at most
// 1024 bytes, as every message of the process).
std::string FormatText(int id, ...);

}  // namespace nim::voicemail::messages
