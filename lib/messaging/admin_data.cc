/*
 * Reads and writes administration records for servers of several generations while callers see
 * only the newest layout. Each entry point fills an OperationSteps with an argument check, a
 * remote call and a delivery step, and hands it to RunOperation. A read picks the call that fits
 * the server's version and lifts an older answer step by step to the newest record; a write builds
 * the newest update and cuts it down the opposite way. Call and deliver share their result through
 * a shared_ptr, so deliver relies on call having filled it. Positions of refused fields are
 * renumbered to match the newest layout.
 */
#include "messaging/admin_data.h"

#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "messaging/api_log.h"
#include "messaging/build_switch.h"
#include "messaging/des.h"
#include "messaging/error_table.h"
#include "messaging/operation_frame.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/record_generations.h"

using namespace nim::fennor;

namespace {

// The values are part of the interface: callers pass them and they go to the server as they are.
// The write path also checks them as a range, so they must stay contiguous from kSystemData to
// kTrustedServerData.
enum DataType : unsigned char {
  kSystemClock = 1,
  kSystemData = 2,
  kSubscriberData = 3,
  kAdminSubscriberData = 4,
  kCosData = 5,
  kTrustedServerData = 6,
};
// Inclusive, so the valid classes are 0 to 11.
constexpr int kLastClassOfService = 11;
constexpr size_t kTrustedPasswordLength = 11;

// Where the older numbering's positions land in the newest one.
constexpr int16_t kRenumbering[] = {0,  2,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 19, 20, 21, 22, 23,
                                    24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36, 16, 17, 32};

// The newest server generation: version 4 with minor version 4 or more.
bool IsNewest(const ThreadData* context) { return context->version >= 4 && context->version_minor >= 4; }

// Rule A: from the 4.0 numbering; false when the position falls outside
// the table.
bool FromLayout40(unsigned char data_type, int value, int* out) {
  // For a subscriber changed by an administrator, the first eleven positions are mapped by hand
  // and the table serves from 12 on. Position 5 gives 8, 9 gives 14, 12 gives 21 + 0 = 21 and 13
  // gives 21 + 2 = 23. The 33 table entries reach up to position 44.
  if (data_type == kAdminSubscriberData) {
    if (value <= 4) *out = value;
    else if (value == 5) *out = 8;
    else if (value == 6) *out = 12;
    else if (value == 7) *out = 5;
    else if (value <= 10) *out = value + 5;
    else if (value == 11) *out = 19;
    else if (value - 12 < static_cast<int>(std::size(kRenumbering))) *out = 21 + kRenumbering[value - 12];
    else return false;
    return true;
  }
  if (value == 1) {
    *out = 1;
    return true;
  }
  // Here the table starts at position 2: 2 gives 2 + 0 = 2, 3 gives 2 + 2 = 4, and 34 is the last
  // position covered. The value must be at least 1, because a smaller one would index before the
  // table; RenumberDataPtr turns such values away first.
  if (value - 2 >= static_cast<int>(std::size(kRenumbering))) return false;
  *out = 2 + kRenumbering[value - 2];
  return true;
}

// Writes the value into the record as a run of 32-bit integers, so T must consist of such fields
// alone. The assertion checks only the size, not the field types.
template <typename T>
void SetAll(T* record, int value) {
  static_assert(sizeof(T) % sizeof(int32_t) == 0);
  int32_t* words = reinterpret_cast<int32_t*>(record);
  for (size_t i = 0; i < sizeof(T) / sizeof(int32_t); ++i) words[i] = value;
}

const char* TrueFalse(char flag) { return flag != 0 ? "TRUE" : "FALSE"; }

// Logs chosen fields of a record that is already in the newest layout. In a trace build just the
// fax prefix of system data is written, and for trusted-server data only a heading appears, which
// keeps the password, already deciphered by then, out of these lines.
void TraceRecord(const char* tag, unsigned char data_type, const API_ADMIN_DATA_4& data) {
  if (!api_log_is_active()) return;
  if (kTraceBuild) {
    // The trace build's one detail line.
    if (data_type == kSystemData) {
      const API_SYS_DATA& s = data.system_data;
      // strnlen stops at the end of the field, so a prefix that fills it without a terminating
      // zero is still read within bounds.
      api_log_str(__LINE__, tag, "  fax prefix ", std::string(s.fax_prefix, strnlen(s.fax_prefix, sizeof s.fax_prefix)).c_str());
    }
    return;
  }
  switch (data_type) {
    case kSystemClock: {
      const API_TM& tm = data.system_clock;
      api_log_text(__LINE__, tag, "  API_SYSTEM_CLOCK");
      const std::pair<const char*, int> fields[] = {
          {"  tm_sec ", tm.tm_sec},   {"  tm_min ", tm.tm_min},   {"  tm_hour ", tm.tm_hour},
          {"  tm_mday ", tm.tm_mday}, {"  tm_mon  ", tm.tm_mon},  {"  tm_year ", tm.tm_year},
          {"  tm_wday ", tm.tm_wday}, {"  tm_yday ", tm.tm_yday}, {"  tm_isdst", tm.tm_isdst}};
      for (const auto& [text, value] : fields) api_log_int(__LINE__, tag, text, value);
      break;
    }
    case kSystemData: {
      const API_SYS_DATA& s = data.system_data;
      api_log_str(__LINE__, tag, "  API_SYSTEM_DATA fax prefix ", std::string(s.fax_prefix, strnlen(s.fax_prefix, sizeof s.fax_prefix)).c_str());
      api_log_str(__LINE__, tag, "  API_SYSTEM_DATA fax csi ", std::string(s.fax_csi, strnlen(s.fax_csi, sizeof s.fax_csi)).c_str());
      api_log_str(__LINE__, tag, "  API_SYSTEM_DATA fax server ",
                  std::string(s.fax_server_name, strnlen(s.fax_server_name, sizeof s.fax_server_name)).c_str());
      api_log_str(__LINE__, tag, "  API_SYSTEM_DATA fax_extd_dial_active ", TrueFalse(s.fax_extd_dial_active));
      api_log_str(__LINE__, tag, "  API_SYSTEM_DATA fax_allowed ", TrueFalse(s.fax_allowed));
      break;
    }
    case kSubscriberData:
      api_log_str(__LINE__, tag, "  API_SUBSCRIBER_DATA  fax_auth", TrueFalse(data.subscriber_data.class_svc_data.fax_auth));
      break;
    case kCosData:
      api_log_str(__LINE__, tag, "  API_COS_DATA  fax_auth", TrueFalse(data.system_cos_data.fax_auth));
      break;
    case kTrustedServerData:
      api_log_text(__LINE__, tag, "  API_TRUSTED_SERVER_DATA");
      break;
    default: break;
  }
}

// The selected member of the newest administration record and its size.
std::pair<const void*, size_t> Member(const API_ADMIN_DATA_4& data, unsigned char data_type) {
  switch (data_type) {
    case kSystemClock: return {&data.system_clock, sizeof data.system_clock};
    case kSystemData: return {&data.system_data, sizeof data.system_data};
    case kSubscriberData: return {&data.subscriber_data, sizeof data.subscriber_data};
    case kCosData: return {&data.system_cos_data, sizeof data.system_cos_data};
    // Stands for the trusted-server data, the only other type the read path's argument check lets
    // through.
    default: return {&data.trusted_svr_data, sizeof data.trusted_svr_data};
  }
}

bool AllZero(const char* bytes, size_t length) {
  for (size_t i = 0; i < length; ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

namespace nim::fennor {

// Brings a position up to the 4.0 numbering first, then through FromLayout40 to the newest one.
// Zero, negative positions and the other data types come back unchanged, as does everything from a
// newest-generation server.
int16_t RenumberDataPtr(uint32_t version, int32_t version_minor, unsigned char data_type, int16_t data_ptr) {
  if (data_ptr <= 0 || (data_type != kAdminSubscriberData && data_type != kCosData)) return data_ptr;
  if (version >= 4 && version_minor >= 4) return data_ptr;
  int value = data_ptr;
  if (data_type == kAdminSubscriberData) {
    // Rule C must run before rule B, whose threshold counts in the numbering that rule C produces.
    // For version 1, position 10 becomes 11, then 12, and finally 21; in the reverse order it
    // would stop at 11 and end as 19.
    if (version == 1 && value >= 8) ++value;      // rule C
    if (version <= 2 && value >= 11) ++value;     // rule B
  }
  int renumbered = 0;
  // A position past the table has no place in the newest numbering: it is
  // handed on as the server gave it rather than read from beyond the table.
  if (!FromLayout40(data_type, value, &renumbered)) return data_ptr;
  return static_cast<int16_t>(renumbered);
}

// The last step of every lift; the overloads for older records end here.
void LiftAdminData(const API_ADMIN_DATA_4_0& from, API_ADMIN_DATA_4* to) {
  std::memset(to, 0, sizeof *to);
  // The -1 defaults go in before the copy, so that values brought by the older record can replace
  // them; set afterwards, they would overwrite those values.
  to->system_data.login_retries = -1;
  SetAll(&to->subscriber_data.last_accessed, -1);
  SetAll(&to->subscriber_data.last_received, -1);
  CopyByName(from, *to);
  // Starts from the message transfer setting; the version 2 overload replaces this with the
  // server's own value.
  to->system_data.api_delv_ca_msg = to->system_data.api_message_xfer;
  // Cleared after the copy, so a lifted record leaves here without a call key whatever the older
  // one held.
  std::memset(to->des_key, 0, sizeof to->des_key);
}

void LiftAdminData(const API_ADMIN_DATA_2& from, API_ADMIN_DATA_4* to) {
  // Value-initialised, so a field the copy doesn't fill has a defined value when the next step
  // reads it.
  API_ADMIN_DATA_4_0 middle{};
  CopyByName(from, middle);
  LiftAdminData(middle, to);
  // The 4.0 layout has no place for it: it is carried past that step.
  to->system_data.api_delv_ca_msg = from.system_data.api_delv_ca_msg;
}

// Goes through the version 2 layout, so a change to a later lifting step also affects version 1
// answers.
void LiftAdminData(const API_ADMIN_DATA_1& from, API_ADMIN_DATA_4* to) {
  API_ADMIN_DATA_2 middle{};
  CopyByName(from, middle);
  LiftAdminData(middle, to);
}

}  // namespace nim::fennor

// Fetches one record and copies it to the caller in the newest layout. The record buffer must hold
// the whole structure for the chosen type, since its size isn't passed in.
extern "C" int T_vomax_get_admin_data(ThreadData* context, int access_key, unsigned char data_type, int data_id,
                                      void* record) {
  OperationSpec spec{"get_admin_dt"};
  // Reading accepts access key 0; the write path leaves its key rule at the default.
  spec.key_rule = KeyRule::kZeroAccepted;
  spec.style = ReturnStyle::kStatus;
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (record == nullptr) return ERR_INV_ARG;
    if (data_type == kCosData && (data_id < 0 || data_id > kLastClassOfService)) return ERR_INV_ARG;
    // The reading refusal for older servers is ERR_NO_SUPPORT, while writing the same type answers
    // ERR_NOT_IMPL.
    if (data_type == kTrustedServerData && !IsNewest(context)) return ERR_NO_SUPPORT;
    // Type 4, a subscriber changed by an administrator, exists only for writing and is refused
    // here.
    if (data_type != kSystemClock && data_type != kSystemData && data_type != kSubscriberData &&
        data_type != kCosData && data_type != kTrustedServerData) {
      return ERR_INV_ARG;
    }
    if (data_id < 0) return ERR_INV_ARG;
    return 0;
  };
  // The answer in the newest layout, whatever the server sent.
  auto data = std::make_shared<API_ADMIN_DATA_4>();
  // Returns false only when the remote call gives no reply at all. A reply carrying a server error
  // still returns true, with the error in err_no.
  steps.call = [=](CallAnswer& answer) {
    get_admin_data_RQST request{access_key, static_cast<char>(data_type), data_id};
    CLIENT* client = context->client;
    if (IsNewest(context)) {
      auto reply = std::make_unique<get_admin_data_4_RESP>();
      if (nim::vomax::api_get_admin_data_4(&request, reply.get(), client) == nullptr) return false;
      answer.err_no = reply->err_no;
      *data = reply->return_data;
    } else if (context->version >= 4) {
      auto reply = std::make_unique<get_admin_data_4_0_RESP>();
      if (nim::vomax::api_get_admin_data_old_4(&request, reply.get(), client) == nullptr) return false;
      answer.err_no = reply->err_no;
      // An older answer is lifted only when the server reports no error, since otherwise its
      // record isn't used.
      if (answer.err_no == 0) LiftAdminData(reply->return_data, data.get());
    } else if (context->version == 2) {
      auto reply = std::make_unique<get_admin_data_2_RESP>();
      if (nim::vomax::api_get_admin_data_old_2(&request, reply.get(), client) == nullptr) return false;
      answer.err_no = reply->err_no;
      if (answer.err_no == 0) LiftAdminData(reply->return_data, data.get());
    } else {
      auto reply = std::make_unique<get_admin_data_RESP>();
      if (nim::vomax::api_get_admin_data_old_1(&request, reply.get(), client) == nullptr) return false;
      answer.err_no = reply->err_no;
      // Also serves versions below 4 other than 2, which use the oldest call.
      if (answer.err_no == 0) LiftAdminData(reply->return_data, data.get());
    }
    return true;
  };
  steps.deliver = [=](const CallAnswer&) {
    if (data_type == kTrustedServerData) {
      char* passwd = data->trusted_svr_data.passwd;
      // An all-zero password field is passed on as it is instead of being deciphered.
      if (!AllZero(passwd, kTrustedPasswordLength)) {
        des_decrypt_field(reinterpret_cast<uint8_t*>(passwd), kTrustedPasswordLength,
                          reinterpret_cast<const uint8_t*>(data->des_key));
      }
    }
    const auto [member, size] = Member(*data, data_type);
    // Runs after the deciphering, which works in place on the shared copy, so the caller receives
    // the readable password.
    std::memcpy(record, member, size);
    TraceRecord(spec.tag, data_type, *data);
  };
  return RunOperation(context, spec, access_key, steps);
}

// Sends one update record and reports the position of a refused field. The record must be the
// update structure that matches data_type, because its size is taken from that type alone.
extern "C" int T_vomax_put_admin_data(ThreadData* context, int access_key, unsigned char data_type,
                                      const void* record, int16_t* data_ptr) {
  OperationSpec spec{"put_admin_dt"};
  OperationSteps steps;
  steps.check_arguments = [=]() -> int {
    if (record == nullptr) return ERR_INV_ARG;
    // The clock, type 1, can be read but not written, so the range starts at 2.
    if (data_type < kSystemData || data_type > kTrustedServerData) return ERR_INV_ARG;
    // The older layouts have no place for the trusted-server data.
    if (data_type == kTrustedServerData && !IsNewest(context)) return ERR_NOT_IMPL;
    return 0;
  };
  auto refused = std::make_shared<int16_t>(0);
  steps.call = [=](CallAnswer& answer) {
    auto update = std::make_unique<API_ADMIN_UPDATE_4>();
    // The call key is derived for every type and version, as the server
    // expects the protection's counter to move with each protected call.
    ProtectPasswords(context, update->des_key, {});
    switch (data_type) {
      case kSystemData:
        std::memcpy(&update->system_data_update, record, sizeof update->system_data_update);
        break;
      case kSubscriberData:
        std::memcpy(&update->subscriber_data_update, record, sizeof update->subscriber_data_update);
        break;
      case kAdminSubscriberData:
        std::memcpy(&update->admin_subscriber_data_update, record, sizeof update->admin_subscriber_data_update);
        break;
      case kCosData:
        std::memcpy(&update->admin_cos_data_update, record, sizeof update->admin_cos_data_update);
        break;
      default:
        std::memcpy(&update->trusted_svr_data_update, record, sizeof update->trusted_svr_data_update);
        // Works on the copy in update, so the caller's record keeps its readable password.
        des_encrypt_field(reinterpret_cast<uint8_t*>(update->trusted_svr_data_update.passwd), kTrustedPasswordLength,
                          reinterpret_cast<const uint8_t*>(update->des_key));
        break;
    }
    put_admin_data_RESP reply{};
    const put_admin_data_RESP* got = nullptr;
    CLIENT* client = context->client;
    // The newest server takes the update as built; the others get it cut down from the newest
    // layout to 4.0, then 2, then 1, stopping at the layout the server speaks.
    if (IsNewest(context)) {
      auto request = std::make_unique<put_admin_data_4_RQST>();
      request->access_key = access_key;
      request->data_type = static_cast<char>(data_type);
      request->data_update = *update;
      got = nim::vomax::api_put_admin_data_4(request.get(), &reply, client);
    } else {
      auto request40 = std::make_unique<put_admin_data_4_0_RQST>();
      request40->access_key = access_key;
      request40->data_type = static_cast<char>(data_type);
      // Fields are matched by name and not copied as raw bytes, because the layouts differ between
      // generations.
      CopyByName(*update, request40->data_update);
      if (context->version >= 4) {
        got = nim::vomax::api_put_admin_data_old_4(request40.get(), &reply, client);
      } else {
        auto request2 = std::make_unique<put_admin_data_2_RQST>();
        // Copies the whole request, so the access key and data type travel along with the update.
        CopyByName(*request40, *request2);
        if (context->version == 2) {
          got = nim::vomax::api_put_admin_data_old_2(request2.get(), &reply, client);
        } else {
          auto request1 = std::make_unique<put_admin_data_RQST>();
          CopyByName(*request2, *request1);
          got = nim::vomax::api_put_admin_data_old_1(request1.get(), &reply, client);
        }
      }
    }
    // No reply at all leaves the answer and the refused position untouched.
    if (got == nullptr) return false;
    answer.err_no = reply.err_no;
    answer.return_code = reply.return_code;
    *refused = RenumberDataPtr(context->version, context->version_minor, data_type, reply.data_ptr);
    return true;
  };
  steps.deliver = [=](const CallAnswer&) {
    // The caller may pass null when it doesn't want the position. The value is already in the
    // newest numbering, converted when the reply arrived.
    if (data_ptr != nullptr) *data_ptr = *refused;
  };
  return RunOperation(context, spec, access_key, steps);
}

extern "C" {
// The parameters appear twice, once with types and once as bare names; both lists must keep the
// order of the T_ function's arguments after context.
FENNOR_CALLING_FORMS(int, get_admin_data, (int access_key, unsigned char data_type, int data_id, void* record),
                     (access_key, data_type, data_id, record))
FENNOR_CALLING_FORMS(int, put_admin_data,
                     (int access_key, unsigned char data_type, const void* record, int16_t* data_ptr),
                     (access_key, data_type, record, data_ptr))
}
