#include "vmsim.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>
#include <regex>
#include <string>

#include "messaging/connect.h"
#include "messaging/des.h"
#include "messaging/protocol/vomax_clnt.h"
#include "messaging/transport.h"
#include "net/ipv4_socket.h"
#include "net/rpc_tcp.h"
#include "net/tcp.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/scripted_rpc_server.h"
#include "support/temp_dir.h"
#include "support/vmsim_process.h"
#include "support/voicemail_server.h"

namespace nim::vmsim {
namespace {

using namespace std::chrono_literals;

std::string Control(int port, const std::string& line) { return test::VmsimControl(port, line); }
int PortFromOutput(const std::string& output, const std::string& name) { return test::VmsimPortFromOutput(output, name); }

// An administrator login made by hand, its password protected as the
// library does it.
admin_login_RESP AdminLogin(CLIENT* client, const char* login, const char* password) {
  admin_login_RQST request{};
  const uint8_t key[8] = {0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
  // The key travels in the request beside the fields encrypted with it; the journal check below
  // relies on the server being able to decrypt them.
  std::memcpy(request.des_key, key, 8);
  // One byte short of the field, so the zeroed request keeps a terminator. The password may fill
  // its whole field, which is encrypted as a fixed 16-byte block.
  std::strncpy(request.login_id, login, sizeof request.login_id - 1);
  std::strncpy(request.passwd, password, sizeof request.passwd);
  fennor::des_encrypt_field(reinterpret_cast<uint8_t*>(request.passwd), 16, key);
  fennor::des_encrypt_field(reinterpret_cast<uint8_t*>(request.ext_security), 16, key);
  admin_login_RESP reply{};
  // Marks a call that got no usable reply, so that it cannot pass for the success value 0 of the
  // zeroed reply.
  if (vomax::api_admin_login_1(&request, &reply, client) == nullptr) reply.err_no = -1;
  return reply;
}

// The order of calls fixes the journal's indexes: refused login, accepted login, logout, repeated
// logout.
TEST(Vmsim, SessionsJournalAndSeededAdministrators) {
  test::TempDir dir;
  const std::string seed = dir.Write("seed.ini", "[admin]\nsysadm=s3cret\n\n[subscriber:4711]\nname=Ada\npassword=1234\n");
  ServerOptions options;
  options.seed_file = seed;
  options.journal_file = dir.File("journal.txt");
  VoicemailServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  CLIENT* client = test::ConnectRpcClient(server.rpc_port(), vomax::kVomaxProgram, 4);
  ASSERT_NE(client, nullptr);

  EXPECT_EQ(AdminLogin(client, "sysadm", "wrong").err_no, 3);
  const admin_login_RESP ok = AdminLogin(client, "sysadm", "s3cret");
  EXPECT_EQ(ok.err_no, 0);
  EXPECT_GT(ok.return_code, 0);
  // The refused login opened no session, so only the second one counts.
  EXPECT_EQ(server.SessionCount(), 1);

  logout_RQST logout{ok.return_code};
  logout_RESP out{};
  ASSERT_NE(vomax::api_logout_1(&logout, &out, client), nullptr);
  EXPECT_EQ(out.err_no, 0);
  // The same key again: its session is already gone, so the server must answer with an error and
  // the count must stay at zero.
  ASSERT_NE(vomax::api_logout_1(&logout, &out, client), nullptr);
  EXPECT_EQ(out.err_no, 30);
  EXPECT_EQ(server.SessionCount(), 0);
  clnt_destroy(client);

  // One line per decoded request, the passwords decrypted.
  const std::vector<std::string> journal = server.Journal();
  // Refused requests are journalled too, hence four lines; index 1 is the accepted login and index
  // 3 the repeated logout.
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_NE(journal[1].find("v4 p4 admin_login_RQST"), std::string::npos) << journal[1];
  EXPECT_NE(journal[1].find("passwd=\"s3cret\""), std::string::npos) << journal[1];
  EXPECT_NE(journal[1].find("ext_security=\"\""), std::string::npos) << journal[1];
  EXPECT_NE(journal[3].find("v4 p39 logout_RQST access_key=" + std::to_string(ok.return_code)), std::string::npos);
  // Read while the server is still running, so a line has to reach the file without waiting for
  // Stop().
  std::ifstream file(options.journal_file);
  std::string first;
  std::getline(file, first);
  EXPECT_EQ(first, journal[0]);
}

// The state file holds the seeded table from the start and follows every
// change of a subscriber.
TEST(Vmsim, StateFileFollowsTheSubscriberTable) {
  test::TempDir dir;
  ServerOptions options;
  options.seed_file = dir.Write("seed.ini", "[subscriber:4711]\nname=Ada\n");
  options.state_file = dir.File("vm.state");
  VoicemailServer server(options);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  // Opens the file afresh on each call and compares all of it, so a stale or leftover line would
  // show. The file must be up to date by the time Command() answers.
  const auto state = [&] {
    std::ifstream in(options.state_file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(state(), "4711 sid=1 name=\"Ada\"\n");
  ASSERT_EQ(server.Command("subscriber add 4712 Grace Hopper"), "ok");
  EXPECT_EQ(state(), "4711 sid=1 name=\"Ada\"\n4712 sid=2 name=\"Grace Hopper\"\n");
  ASSERT_EQ(server.Command("subscriber delete 4711"), "ok");
  // Grace keeps sid 2 after the first row goes: ids are not renumbered.
  EXPECT_EQ(state(), "4712 sid=2 name=\"Grace Hopper\"\n");
  server.Stop();
}

TEST(Vmsim, ScriptedFaultsCountDown) {
  VoicemailServer server(ServerOptions{});
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;
  CLIENT* client = test::ConnectRpcClient(server.rpc_port(), vomax::kVomaxProgram, 4);
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(server.Command("refused"), "0");
  // Both faults name procedure 39, the logout, and end in a count of one. They apply to the same
  // call, so a single logout uses up both and the next one gets the server's real answer.
  EXPECT_EQ(server.Command("answer 39 46 7 1"), "ok");
  EXPECT_EQ(server.Command("short 39 1"), "ok");
  EXPECT_EQ(server.Command("bogus"), "error: unknown or incomplete command: bogus");
  // No login was made in this test, so the key belongs to no session.
  logout_RQST logout{99};
  logout_RESP out{};
  // The scripted answer, cut one word short: not decodable.
  EXPECT_EQ(vomax::api_logout_1(&logout, &out, client), nullptr);
  // After a reply that could not be decoded, the test goes on with a new connection.
  clnt_destroy(client);
  client = test::ConnectRpcClient(server.rpc_port(), vomax::kVomaxProgram, 4);
  ASSERT_NE(vomax::api_logout_1(&logout, &out, client), nullptr);
  EXPECT_EQ(out.err_no, 30);  // both faults were used up
  // The scripted error was answered once; the real one is no refusal of it.
  EXPECT_EQ(server.Command("refused"), "1");
  clnt_destroy(client);

  // A refused version gets the program-mismatch answer.
  server.Command("refuse 4");
  client = test::ConnectRpcClient(server.rpc_port(), vomax::kVomaxProgram, 4);
  EXPECT_EQ(vomax::api_logout_1(&logout, &out, client), nullptr);
  rpc_err rpc{};
  // The call itself only returns null; the reason is held in the client handle and must be read
  // before the handle is destroyed.
  clnt_geterr(client, &rpc);
  EXPECT_EQ(rpc.re_status, RPC_PROGVERSMISMATCH);
  clnt_destroy(client);
}

// The program: ports on standard output, commands on the control port,
// "quit" ends it.
TEST(VmsimProgram, ServesItsControlPortAndQuits) {
  // Port 0 leaves the choice of port to the system, so the real numbers have to be read from the
  // output.
  test::ChildProcess vm({VMSIM_PROGRAM, "--profile", "G2", "--mapper-port", "0", "--control-port", "0"});
  vm.WaitForOutput("control ", 20s);
  // The word "control " can arrive before its digits, so this waits until a number can be parsed.
  // The program prints that line last, which means the rpc and mapper lines are complete by then.
  vm.WaitUntil([&] { return PortFromOutput(vm.Output(), "control") != 0; }, 5s, "control port");
  const int control = PortFromOutput(vm.Output(), "control");
  EXPECT_NE(PortFromOutput(vm.Output(), "rpc"), 0);
  EXPECT_NE(PortFromOutput(vm.Output(), "mapper"), 0);
  EXPECT_EQ(Control(control, "delay 10 5 1"), "ok");
  EXPECT_EQ(Control(control, "connections"), "0");
  EXPECT_EQ(Control(control, "quit"), "bye");
  EXPECT_EQ(vm.Wait(20s), 0);
}

TEST(VmsimProgram, RefusesAnUnknownProfile) {
  test::ChildProcess vm({VMSIM_PROGRAM, "--profile", "G3"});
  // The usage exit status; the program returns it while reading its arguments, before a server is
  // built.
  EXPECT_EQ(vm.Wait(20s), 2);
}

// With a system rpcbind (one this test starts when none runs), the stand-in
// registers under its profile's version and a client's version fallback
// works through rpcbind as through the stand-in's own port mapper.
TEST(VmsimRpcbind, RegisteredProgramIsListedAndFoundByTheFallback) {
  // Stays empty when something already listens on port 111, so that the end of the test stops only
  // an rpcbind it started itself.
  std::unique_ptr<test::ChildProcess> rpcbind;
  if (!test::PortAcceptsConnections(111)) {
    if (std::system("test -x /usr/sbin/rpcbind") != 0) GTEST_SKIP() << "rpcbind is not installed";
    // With -f rpcbind stays in the foreground, so the child watched by Running() and ended by
    // Stop() is the daemon itself.
    rpcbind = std::make_unique<test::ChildProcess>(std::vector<std::string>{"/usr/sbin/rpcbind", "-f", "-w"});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Ends when the port answers, the child has exited or ten seconds are over; the check after
    // the loop tells which outcome it was.
    while (!test::PortAcceptsConnections(111) && rpcbind->Running() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    if (!test::PortAcceptsConnections(111)) GTEST_SKIP() << "rpcbind cannot be started here: " << rpcbind->Output();
  }
  test::ChildProcess vm({VMSIM_PROGRAM, "--profile", "G2", "--rpcbind"});
  vm.WaitUntil([&] { return PortFromOutput(vm.Output(), "rpc") != 0; }, 20s, "rpc port");
  const int port = PortFromOutput(vm.Output(), "rpc");

  test::TempDir dir;
  ASSERT_EQ(std::system(("/usr/sbin/rpcinfo -p 127.0.0.1 > " + dir.File("rpcinfo.txt")).c_str()), 0);
  std::ifstream listing(dir.File("rpcinfo.txt"));
  std::string text((std::istreambuf_iterator<char>(listing)), std::istreambuf_iterator<char>());
  // Version 2 comes from profile G2. The closing \b keeps port 4000 from matching a listed 40001.
  EXPECT_TRUE(std::regex_search(text, std::regex("101957 +2 +tcp +" + std::to_string(port) + "\\b"))) << text;

  // Only version 2 is registered, yet asking for version 4 yields the same port: rpcbind does not
  // report the mismatch, so a client learns of it only when it calls.
  const net::PortLookup v4 = net::PortMapperGetPort(net::LoopbackIPv4(), 111, vomax::kVomaxProgram, 4, 5000);
  EXPECT_TRUE(v4.answered);
  EXPECT_EQ(v4.port, port);

  // Cleared so that a value inherited from the environment cannot steer the connect below away
  // from rpcbind.
  unsetenv("NIMBREL_PORTMAPPER_PORT");
  const int first = test::FreeConsecutiveLoopbackPorts(20);
  ASSERT_NE(first, 0);
  // Both ends are included: 20 ports from 5000 would be 5000 to 5019.
  fennor::SetClientPortRange(first, first + 19);
  ThreadData* context = mallocThreadData();
  API_VERSION version{};
  EXPECT_EQ(T_vomax_connect(context, "127.0.0.1", &version), 0) << context->last_error;
  // Shows that the fallback took place and settled on the version the profile serves.
  EXPECT_EQ(context->version, 2u);
  EXPECT_EQ(T_vomax_disconnect(context), 0);
  freeThreadData(context);
  EXPECT_EQ(vm.Stop(), 0) << vm.Output();
  if (rpcbind) rpcbind->Stop();
}

}  // namespace
}  // namespace nim::vmsim
