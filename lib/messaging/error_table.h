#pragma once
#include <string>
// The 79 error numbers of the messaging API, with their names and texts.

namespace nim::fennor {

enum ErrorNumber {
  ERR_0 = 0, ERR_ACC_BLOCK, ERR_ACC_LOCK, ERR_ACC_PERM, ERR_ALR_CONN, ERR_ALR_LOGIN, ERR_AT_MSGEND,
  ERR_BAD_FORMAT, ERR_BAD_NUMBER, ERR_BAD_SUB, ERR_BAD_VERSION, ERR_COMM_FAIL, ERR_CONNECT, ERR_DUP_EXT,
  ERR_DUP_NAME, ERR_DUP_TT, ERR_EXISTS, ERR_INV_ADDR, ERR_INV_ARG, ERR_INV_DATE, ERR_INV_FILE, ERR_INV_MSG,
  ERR_MAX_LIST, ERR_NOT_EXIST, ERR_NOT_IMPL, ERR_NO_ADDR, ERR_NOT_CONN, ERR_NO_ENTRY, ERR_NO_EXT,
  ERR_NO_FORWARD, ERR_NO_LOGIN, ERR_NO_MBOX, ERR_NO_MORE, ERR_NO_MSG, ERR_NO_NAME, ERR_NO_PERM, ERR_NO_PLAY,
  ERR_NO_PORT, ERR_NO_RECORD, ERR_NO_RELOGIN, ERR_NO_RESOURCE, ERR_NO_SPACE, ERR_NO_VOICE, ERR_PORT_CONN,
  ERR_RANGE, ERR_RESERVED, ERR_SYSTEM, ERR_TOO_BIG, ERR_TOO_FEW_DIG, ERR_2_STEP_ADDR, ERR_NO_DIAL,
  ERR_VERSION, ERR_PASSWD_EXP, ERR_SAME_PASSWD, ERR_PASSWD_AGE, ERR_INV_OP, ERR_APP_DATA, ERR_RPC_BUSY,
  ERR_TEXT_ADDR, ERR_PASSWD_COMP, ERR_NO_LOCK, ERR_INV_MACHINE, ERR_NO_SUPPORT, ERR_NO_REGISTRATION,
  ERR_ALR_LOCKED, ERR_NO_REFRESH, ERR_CLIENT_SYSTEM, ERR_SAME_DIGIT, ERR_CONSEC_DIGITS, ERR_SAME_AS_EXT,
  ERR_DUP_ADDR, ERR_INV_PROP, ERR_PROP_PERM, ERR_NO_PROP, ERR_KNOWN_PROP, ERR_INV_OFFSET, ERR_DUP_HANDLE,
  ERR_DIAL_RESTRICTED, ERR_TOLL_RESTRICTED,
};

constexpr int kErrorCount = 79;

struct ErrorEntry {
  const char* name;
  const char* text;
};

// The entry of an error number; null outside 0..78.
const ErrorEntry* FindError(int number);

// What the calling thread's last failure ran into, where the error's text
// alone does not say it (for example "no free local port in 7000-7199");
// empty when nothing was noted. Every operation starts with it cleared.
void SetErrorDetail(const char* detail);
void ClearErrorDetail();
const std::string& ErrorDetail();
// The error's text followed by ": " and the thread's detail when there is one.
std::string ErrorTextWithDetail(const ErrorEntry& entry);

}  // namespace nim::fennor
