#pragma once
// A context connected to a fresh voice-mail stand-in of a chosen
// generation, with an administrator's key, the API log in a file, and
// readers for what the stand-in received.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/connect.h"
#include "messaging/protocol/record_coding.h"
#include "messaging/record_generations.h"
#include "messaging/subscriber_admin.h"
#include "messaging/subscriber_updates.h"
#include "messaging/transport.h"
#include "support/temp_dir.h"
#include "support/voicemail_server.h"

namespace nim::fennor {

// The texts of an API log file's lines, without the prefix and thread id.
inline std::vector<std::string> LogTexts(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> texts;
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    const size_t tid = line.rfind(" TID=");
    texts.push_back(line.substr(tab + 1, tid - tab - 1));
  }
  return texts;
}

class SessionTest : public ::testing::Test {
 protected:
  void Open(vmsim::Profile profile, const std::string& mailslot_path = {}) {
    CurrentContext();
    init_access_key_table();
    const int first = test::FreeConsecutiveLoopbackPorts(40);
    ASSERT_NE(first, 0);
    SetClientPortRange(first, first + 39);
    ApiLogSettings settings;
    settings.logfile_prefix = dir_.path() + "/api";
    settings.logfile_maxlines = "100000";
    settings.mailslot_path = mailslot_path;
    ConfigureApiLog(settings);
    vm_ = std::make_unique<test::VoicemailServerFixture>(profile);
    context_ = mallocThreadData();
    API_VERSION version{};
    ASSERT_EQ(T_vomax_connect(context_, "127.0.0.1", &version), 0) << context_->last_error;
    key_ = T_vomax_admin_login(context_, "sysadm", "secret", nullptr);
    ASSERT_GT(key_, 0) << context_->last_error;
  }
  void Close() {
    if (context_ != nullptr) {
      if (context_->client != nullptr) T_vomax_disconnect(context_);
      freeThreadData(context_);
      context_ = nullptr;
    }
    vm_.reset();
    ConfigureApiLog(ApiLogSettings());
    init_access_key_table();
  }
  void TearDown() override { Close(); }

  vmsim::VoicemailServer& server() { return vm_->server(); }
  size_t RequestCount() { return server().Requests().size(); }
  // A subscriber of the stand-in, logged in on this context: its key.
  int SubscriberLogin(const std::string& extension, int32_t* sid = nullptr) {
    vmsim::Subscriber s;
    s.extension = extension;
    s.name = "Sub " + extension;
    s.password = "1234";
    const int32_t id = server().AddSubscriber(s);
    if (sid != nullptr) *sid = id;
    return T_vomax_subscriber_login(context_, extension.c_str(), "1234", nullptr, 0, nullptr);
  }
  // The journal lines of the procedure, in the order received.
  std::vector<std::string> JournalOf(uint32_t procedure) {
    std::vector<std::string> lines;
    const std::string mark = " p" + std::to_string(procedure) + " ";
    for (const std::string& line : server().Journal()) {
      if (line.find(mark) != std::string::npos) lines.push_back(line);
    }
    return lines;
  }
  // Every request of the procedure the stand-in received, decoded.
  template <typename Request>
  std::vector<std::unique_ptr<Request>> Sent(uint32_t procedure) {
    std::vector<std::unique_ptr<Request>> out;
    for (const vmsim::Request& r : server().Requests()) {
      if (r.procedure != procedure) continue;
      auto decoded = std::make_unique<Request>();
      EXPECT_TRUE(vomax::DecodeRecord(DescriptorOf<Request>(), r.arguments.data(), r.arguments.size(), decoded.get()));
      out.push_back(std::move(decoded));
    }
    return out;
  }
  std::vector<std::string> ApiLogTexts() { return LogTexts(dir_.path() + "/api1.txt"); }

  test::TempDir dir_;
  std::unique_ptr<test::VoicemailServerFixture> vm_;
  ThreadData* context_ = nullptr;
  int key_ = 0;
};

}  // namespace nim::fennor
