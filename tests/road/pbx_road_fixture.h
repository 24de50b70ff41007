#pragma once
// The switch on the road across real processes: the switch stand-in
// program with its control port, and the activator, the administration
// service, the sync engine and the hosts of stores A and B and the switch
// (WOLVIN_P, the PBX driver Kestra), driven as the console does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/tcp.h"
#include "support/child_process.h"
#include "support/count_of.h"
#include "support/road_processes.h"
#include "support/temp_dir.h"

namespace nim::test {

using namespace std::chrono_literals;

inline std::string ReadAll(const std::string& path) { return ReadFile(path); }


class PbxRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    switch_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        PBX_STAND_IN, "--port", "0", "--control-port", "0", "--config", std::string(PBX_ROAD_DIR) + "/P.ini",
        "--other-login", "watcher", "--heartbeat-ms", "1000", "--echo", "off"});
    switch_->WaitForOutput("control port", 20s);
    int port = 0;
    ASSERT_EQ(std::sscanf(switch_->Output().c_str(), "pbx stand-in on 127.0.0.1:%d, control port %d", &port,
                          &control_port_),
              2)
        << switch_->Output();
    road_.extra_environment.push_back("PBX_PORT=" + std::to_string(port));
    road_.Start();
    road_.DefineEngine();
    for (const char* dsm : {"WOLVIN_B", "WOLVIN_P", "WOLVIN_A"}) {
      road_.DefineDsm(dsm);
      road_.RegisterHost(dsm);
    }
    ASSERT_TRUE(road_.StartEngine()) << Log("vodud.log");
    for (const char* dsm : {"WOLVIN_B", "WOLVIN_P", "WOLVIN_A"}) ASSERT_TRUE(road_.StartDsm(dsm)) << Log("vodud.log");
    ASSERT_TRUE(Eventually([&] { return Control("streams") == "1"; })) << road_.ServerOutput("WOLVIN_P");
  }

  // One line to the stand-in's control port; its one-line answer.
  std::string Control(const std::string& line) {
    const nim::net::ConnectResult connected = nim::net::ConnectTcp("127.0.0.1", control_port_);
    if (connected.fd < 0) return "error: no control port";
    nim::net::SetReceiveTimeout(connected.fd, 20);
    int error = 0;
    const std::string sent = line + "\n";
    nim::net::SendSome(connected.fd, sent.data(), sent.size(), &error);
    std::string answer;
    char c;
    const bool multi = line == "commands";
    while (nim::net::ReceiveSome(connected.fd, &c, 1, &error) == 1) {
      answer.push_back(c);
      if (c != '\n') continue;
      if (!multi || (answer.size() >= 2 && answer.compare(answer.size() - 2, 2, ".\n") == 0)) break;
    }
    nim::net::CloseDescriptor(connected.fd);
    if (!multi && !answer.empty()) answer.pop_back();
    return answer;
  }

  // How often the switch received the command (as the first line of one).
  size_t Sent(const std::string& command) {
    const std::string all = "\n" + Control("commands");
    return CountOf(all, "\n" + command + "\n") + CountOf(all, "\n" + command + "\r");
  }

  // Adds a contact to store A as a user would: the file is replaced whole.
  void WriteIntoA(const std::string& cn, const std::string& tel) {
    ASSERT_TRUE(ReplaceFile(Store("A"), ReadAll(Store("A")) + "contact.cn=" + cn + "|contact.tel=" + tel + "\n"));
  }

  std::string Store(const std::string& dsm) const { return data_.File("store" + dsm + ".txt"); }
  std::string Log(const std::string& name) const { return ReadAll(data_.File(name)); }
  std::string Story() {
    return "switch:\n" + Control("commands") + "\nP:\n" + road_.ServerOutput("WOLVIN_P") + "\nB:\n" +
           ReadAll(data_.File("storeB.commands"));
  }

  std::unique_ptr<ChildProcess> switch_;
  int control_port_ = 0;
  RoadProcesses road_{PBX_ROAD_DIR};
  TempDir& data_ = road_.data();
};

}  // namespace nim::test
