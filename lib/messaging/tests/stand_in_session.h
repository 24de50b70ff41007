#pragma once
// A context connected to a fresh voice-mail stand-in with an administrator's
// key, the API log written to a temporary folder, and this host's name
// resolved to the loopback address, so that the event socket and the
// trusted-server login see 127.0.0.1 on every machine.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "messaging/access_keys.h"
#include "messaging/api_log.h"
#include "messaging/connect.h"
#include "messaging/subscriber_admin.h"
#include "messaging/transport.h"
#include "messaging/protocol/record_coding.h"
#include "messaging/protocol/record_descriptors.h"
#include "net/ipv4_socket.h"
#include "support/temp_dir.h"
#include "support/voicemail_server.h"

namespace nim::fennor {

class StandInSession : public ::testing::Test {
 protected:
  static constexpr int kRangeSize = 40;

  void Open(vmsim::Profile profile) {
    CurrentContext();
    init_access_key_table();
    SetHostResolver([](const char*) {
      net::HostAddress loopback;
      loopback.status = net::LookupStatus::kOk;
      loopback.address = net::LoopbackIPv4();
      return loopback;
    });
    // Drops addresses looked up before the resolver was replaced, so that they can't be used in
    // its place.
    ClearHostCache();
    first_port_ = test::FreeConsecutiveLoopbackPorts(kRangeSize);
    ASSERT_NE(first_port_, 0);
    // Both ends are included: from 20000, the 40 ports run to 20039.
    SetClientPortRange(first_port_, first_port_ + kRangeSize - 1);
    ApiLogSettings settings;
    settings.logfile_prefix = dir_.path() + "/api";
    settings.logfile_maxlines = "100000";
    ConfigureApiLog(settings);
    vm_ = std::make_unique<test::VoicemailServerFixture>(profile);
    context_ = Connect();
    ASSERT_NE(context_, nullptr);
    key_ = T_vomax_admin_login(context_, "sysadm", "secret", nullptr);
    ASSERT_GT(key_, 0) << context_->last_error;
  }
  // Another connected context, freed by the fixture.
  ThreadData* Connect() {
    ThreadData* context = mallocThreadData();
    API_VERSION version{};
    EXPECT_EQ(T_vomax_connect(context, "127.0.0.1", &version), 0) << context->last_error;
    // Kept even when the connect failed, so TearDown frees every context made here.
    contexts_.push_back(context);
    return context;
  }
  void TearDown() override {
    for (ThreadData* context : contexts_) {
      if (context->client != nullptr) T_vomax_disconnect(context);
      freeThreadData(context);
    }
    contexts_.clear();
    vm_.reset();
    ConfigureApiLog(ApiLogSettings());
    init_access_key_table();
    SetHostResolver(nullptr);
    // Keeps the loopback answers from reaching later tests in the process.
    ClearHostCache();
  }
  size_t RequestCount() { return (*vm_)->Requests().size(); }
  // The last request of the procedure, decoded.
  template <typename Record>
  bool LastRequest(uint32_t procedure, const vomax::RecordDescriptor& descriptor, Record* record) {
    std::vector<uint8_t> bytes;
    for (const vmsim::Request& r : (*vm_)->Requests()) {
      // Later matches overwrite earlier ones, so the last stays. No match, or a last one without
      // arguments, leaves bytes empty and the result false.
      if (r.procedure == procedure) bytes = r.arguments;
    }
    return !bytes.empty() && vomax::DecodeRecord(descriptor, bytes.data(), bytes.size(), record);
  }
  std::string LastJournalLine(const std::string& part) {
    // Stays empty when no line contains part.
    std::string found;
    for (const std::string& line : (*vm_)->Journal()) {
      if (line.find(part) != std::string::npos) found = line;
    }
    return found;
  }
  std::string ApiLogText() {
    std::ifstream in(dir_.path() + "/api1.txt");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  int32_t AddSubscriber(const std::string& extension, const std::string& password) {
    vmsim::Subscriber s;
    s.extension = extension;
    s.name = "Sub " + extension;
    s.password = password;
    return (*vm_)->AddSubscriber(s);
  }

  test::TempDir dir_;
  std::unique_ptr<test::VoicemailServerFixture> vm_;
  std::vector<ThreadData*> contexts_;
  ThreadData* context_ = nullptr;
  int key_ = 0;
  int first_port_ = 0;
};

}  // namespace nim::fennor
