#include "driver/vomax_connector.h"

#include <chrono>

#include "driver/vomax_messages.h"
#include "protocol/ds_protocol_types.h"
#include "protocol/win_config.h"

using nim::protocol::CWinConfigEx;
using nim::protocol::DSE_CONNECTION;
using nim::protocol::DSProtocolException;

namespace nim::voicemail {

VomaxConnector::VomaxConnector(nim::dsdriver::DSDriverBase* owner, CWinConfigEx* config, const std::string& section)
    : DSSessionConnector(owner, config, section) {
  messages::RegisterDriverTexts();
  const char* s = section.c_str();
  if (config != nullptr) {
    login_ = config->GetString(s, "login", "");
    password_ = config->GetString(s, "password", "");
    fenlib_password_ = config->GetString(s, "FENLIBpassword", "");
    server_ = config->GetString(s, "Server", "");
    app_tag_ = config->GetString(s, "AppTag", kDefaultAppTag);
  } else {
    app_tag_ = kDefaultAppTag;
  }
  if (app_tag_.size() > kAppTagChars) {
    const std::string text = messages::FormatText(messages::IDS_BAD_CONFIG_VALUE, s, app_tag_.c_str(), "AppTag");
    throw DSProtocolException(DSE_CONNECTION, text.c_str());
  }
}

VomaxConnector::~VomaxConnector() {
  Logout();
  Close();
  if (context_ != nullptr) api_->freeThreadData(context_);
}

const FennorApi& VomaxConnector::Api() {
  if (api_ == nullptr) {
    std::string error;
    api_ = BindFennor(&error);
    if (api_ == nullptr) throw DSProtocolException(DSE_CONNECTION, error.c_str());
  }
  return *api_;
}

bool VomaxConnector::IsNamed(const char* tag) { return tag != nullptr && app_tag_ == tag; }

bool VomaxConnector::Open() {
  if (connected_ && link_lost_) {
    RenewConnection();
    return true;
  }
  if (connected_) return true;
  const FennorApi& api = Api();
  if (context_ == nullptr) {
    context_ = api.mallocThreadData();
    if (context_ == nullptr) throw DSProtocolException(DSE_CONNECTION, "mallocThreadData failed\n");
  }
  API_VERSION version{};
  if (api.T_vomax_connect(context_, server_.c_str(), &version) == 0) {
    connected_ = true;
    link_lost_ = false;
    SetOpen(true);
    return true;
  }
  const std::string text = "T_vomax_connect: " + GetErrorText();
  api.freeThreadData(context_);
  context_ = nullptr;
  throw DSProtocolException(DSE_CONNECTION, text.c_str());
}

void VomaxConnector::Close() {
  if (connected_) {
    api_->T_vomax_disconnect(context_);
    connected_ = false;
  }
  SetOpen(false);
}

void VomaxConnector::RenewConnection() {
  const FennorApi& api = Api();
  bool holder = false;
  {
    std::lock_guard<std::mutex> hold(holder_lock_);
    holder = held_ && holder_ == std::this_thread::get_id();
  }
  // The context is replaced under the session, so that no other thread's
  // exchange is under way on it; a holder of the session renews in place.
  if (!holder && !lock_.Wait(std::chrono::milliseconds(kRenewWaitMs))) {
    throw DSProtocolException(DSE_CONNECTION,
                              "The messaging connection is lost and the session stays busy: no new connection made\n");
  }
  // Logins end with their connection; the lost one's handle fails at once.
  session_ = -1;
  api.T_vomax_disconnect(context_);
  connected_ = false;
  link_lost_ = false;
  API_VERSION version{};
  const bool ok = api.T_vomax_connect(context_, server_.c_str(), &version) == 0;
  const std::string text = ok ? std::string() : "T_vomax_connect: " + GetErrorText();
  connected_ = ok;
  SetOpen(ok);
  if (!holder) lock_.Set();
  if (!ok) throw DSProtocolException(DSE_CONNECTION, text.c_str());
}

bool VomaxConnector::Login() {
  if (!connected_) return false;
  // A call that failed on the transport left the connection unusable:
  // logging in again on it would fail the same way.
  if (link_lost_) RenewConnection();
  if (session_ >= 0) return true;
  const FennorApi& api = Api();
  const int session = api.T_vomax_admin_login(context_, login_.c_str(), password_.c_str(), fenlib_password_.c_str());
  if (session < 0) {
    session_ = -1;
    const std::string text = "T_vomax_admin_login: " + GetErrorText();
    throw DSProtocolException(DSE_CONNECTION, text.c_str());
  }
  session_ = session;
  {
    // A thread still holding the lost session keeps it until it gives it
    // back; only a free session is made available again.
    std::lock_guard<std::mutex> hold(holder_lock_);
    if (!held_) {
      lock_.Wait(std::chrono::milliseconds(0));
      lock_.Set();
    }
  }
  api.T_vomax_put_event_tag(context_, session, app_tag_.c_str());  // tagging is best effort
  return true;
}

void VomaxConnector::Logout() {
  if (session_ >= 0 && context_ != nullptr) api_->T_vomax_logout(context_, session_);
  session_ = -1;
}

int VomaxConnector::AcquireSession() {
  lock_.Wait();
  std::lock_guard<std::mutex> hold(holder_lock_);
  held_ = true;
  holder_ = std::this_thread::get_id();
  return session_;
}

void VomaxConnector::ReleaseSession(int session) {
  std::lock_guard<std::mutex> hold(holder_lock_);
  const bool holder = held_ && holder_ == std::this_thread::get_id();
  if (session != session_ && session_ != -1 && !holder) return;
  held_ = false;
  lock_.Set();
}

int VomaxConnector::LoginTrustedServer(const char* server, const char* login, const char* password) {
  const bool was_connected = connected_;
  Open();
  const int session = api_->T_vomax_server_login(context_, server != nullptr ? server : "", login != nullptr ? login : "",
                                                 password != nullptr ? password : "", "", 1);
  if (session >= 0) return session;
  if (!was_connected) Close();
  return -1;
}

void VomaxConnector::LogoutTrustedServer(int session) {
  if (context_ != nullptr && session >= 0) api_->T_vomax_logout(context_, session);
}

std::string VomaxConnector::GetErrorText(int* outcome, int* error) {
  int number = 26;  // no context: not connected
  // The library's own words on what the failed call ran into (a port range
  // with no free port, say): they belong to this thread's last call, the
  // one whose error is read here.
  char detail[256] = {};
  if (context_ != nullptr && api_ != nullptr) {
    api_->T_vomax_get_last_error(context_, &number);
    if (number != 0 && api_->vomax_get_error_detail != nullptr) api_->vomax_get_error_detail(detail, sizeof detail);
  }
  if (messages::LosesSession(number)) session_ = -1;
  if (messages::LosesConnection(number) && connected_) link_lost_ = true;
  if (outcome != nullptr) *outcome = messages::LookUpApiError(number).outcome;
  if (error != nullptr) *error = number;
  const std::string text = messages::ApiErrorText(number);
  return detail[0] == '\0' ? text : text + ": " + detail;
}

}  // namespace nim::voicemail
