// The stand-in's message properties against requests made by hand: what
// the messaging library would never send must not upset it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "messaging/error_table.h"
#include "messaging/protocol/vomax_clnt.h"
#include "support/scripted_rpc_server.h"
#include "support/temp_dir.h"
#include "vmsim.h"

namespace nim::vmsim {
namespace {

class VmsimMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string seed = dir_.Write("seed.ini", "[message:7]\nlength=300\n");
    ServerOptions options;
    options.seed_file = seed;
    server_ = std::make_unique<VoicemailServer>(options);
    std::string error;
    ASSERT_TRUE(server_->Start(&error)) << error;
    client_ = test::ConnectRpcClient(server_->rpc_port(), vomax::kVomaxProgram, 4);
    ASSERT_NE(client_, nullptr);
    // Without administrators in the seed any login is taken.
    admin_login_RQST login{};
    admin_login_RESP reply{};
    ASSERT_NE(vomax::api_admin_login_1(&login, &reply, client_), nullptr);
    key_ = reply.return_code;
  }
  void TearDown() override {
    if (client_ != nullptr) clnt_destroy(client_);
    server_->Stop();
  }
  int Put(put_message_property_RQST& request) {
    request.access_key = key_;
    request.msg_id = 7;
    put_property_RESP reply{};
    if (vomax::api_put_message_property_4(&request, &reply, client_) == nullptr) return -1;
    return reply.err_no;
  }
  test::TempDir dir_;
  std::unique_ptr<VoicemailServer> server_;
  CLIENT* client_ = nullptr;
  int32_t key_ = 0;
};

TEST_F(VmsimMessagesTest, SeededMessageTakesPropertiesAndRefusesMalformedBlocks) {
  EXPECT_EQ(server_->Messaging().messages[7].length, 300);

  auto request = std::make_unique<put_message_property_RQST>();
  // Parts outside the data.
  request->first_block = 1;
  request->data.name_idx = 8190;
  request->data.name_size = 10;
  EXPECT_EQ(Put(*request), fennor::ERR_INV_ARG);
  // A later block with no first one before it.
  *request = put_message_property_RQST{};
  request->data.value_size = 4;
  EXPECT_EQ(Put(*request), fennor::ERR_INV_OFFSET);
  // A value placed beyond what the stand-in keeps.
  *request = put_message_property_RQST{};
  request->first_block = 1;
  request->data.name_size = 2;
  std::strcpy(request->data.data, "x");
  request->data.attr_idx = 2;
  request->data.attr_size = 5;
  request->data.value_idx = 7;
  request->data.value_size = 10;
  request->value_offset = 0xFFFFFF00u;
  EXPECT_EQ(Put(*request), fennor::ERR_TOO_BIG);
  // A good one goes through and the property is kept.
  request->value_offset = 0;
  request->data.data[2] = 0x30;  // client readable and writeable
  request->data.last_block = 1;
  request->commit = 1;
  EXPECT_EQ(Put(*request), 0);
  const auto properties = server_->Messaging().objects[std::make_pair(3, 7)].properties;
  ASSERT_EQ(properties.size(), 1u);
  EXPECT_EQ(properties[0].name, "x");
  EXPECT_EQ(properties[0].value.size(), 10u);
}

}  // namespace
}  // namespace nim::vmsim
