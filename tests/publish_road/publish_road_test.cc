// The publishing road across real processes: a contact written into store A
// travels through A's DSM host and the sync engine to store B's host and to
// Pastrel, which hands the mapped phone to the publish_listener processes
// registered with its adapter. Pastrel is registered with the activator by
// scripts/register-servers, defined through ConfigMgr with the sample
// road's pastrel.ini and driven through DeviceMgr (or by the state agent)
// like any other DSM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <omniORB4/Naming.hh>
#include <dsm.hh>

#include <QXmlStreamReader>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "admin_setup.h"
#include "orb/call_timeout.h"
#include "orb/naming.h"
#include "support/count_of.h"
#include "support/child_process.h"
#include "support/road_processes.h"
#include "support/temp_dir.h"
#include "support/test_orb.h"

namespace {

using nim::test::CountOf;

using namespace std::chrono_literals;
using nim::test::ChildProcess;
using nim::test::Eventually;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::string kRoad = ROAD_DIR;
constexpr const char* kPastrel = "Pastrel";
constexpr const char* kRegistered = "Registered callback properly.";

using Block = std::vector<std::string>;

// "MM/DD/YY HH:MM:SS", the line after a raw change's values.
const std::regex& DateLine() {
  static const std::regex date("[01][0-9]/[0-3][0-9]/[0-9]{2} [0-2][0-9]:[0-5][0-9]:[0-5][0-9]");
  return date;
}

// The value lines of the phone that the map makes of a contact of store A.
std::vector<std::string> Phone(const std::string& cn, const std::string& ext) {
  return {"phone.cn=" + cn, "phone.ext=" + ext, "phone.via=road", "phone.opType=ADD"};
}


std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::istringstream in(text);
  for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
  return parts;
}

// A publish_listener process registered with Pastrel under a name for the
// given type entries; it finds the adapter through the test's naming
// service.
class Listener {
 public:
  Listener(int naming_port, const std::string& name, const std::vector<std::string>& types) {
    std::vector<std::string> argv{PUBLISH_LISTENER, "127.0.0.1", name};
    argv.insert(argv.end(), types.begin(), types.end());
    process_ = std::make_unique<ChildProcess>(
        argv, std::vector<std::string>{"NIMBREL_NAMING_PORT=" + std::to_string(naming_port)});
  }

  // A connect waits at least 5 s by design.
  void WaitRegistered() { process_->WaitForOutput(kRegistered, 60s); }
  bool Registered() const { return Output().find(kRegistered) != std::string::npos; }

  // The raw changes received after the registration: each its value
  // lines, the date line and the user line (which may be empty); the
  // listener's and the library's own lines left out.
  // The listener's own notes, which its ORB thread and its main thread may
  // write into one line ("ORB run loop starting...connected: true").
  static bool OnlyListenerNotes(std::string line) {
    for (const char* note : {"ORB run loop starting...", "connected: true", "disconnected"}) {
      for (size_t at = line.find(note); at != std::string::npos; at = line.find(note)) line.erase(at, std::strlen(note));
    }
    return line.empty();
  }
  std::vector<Block> Blocks() const {
    const std::string output = Output();
    const size_t at = output.find(kRegistered);
    std::vector<Block> blocks;
    if (at == std::string::npos) return blocks;
    Block current;
    bool user_next = false;
    for (const std::string& line : Split(output.substr(output.find('\n', at) + 1), '\n')) {
      if (user_next) {
        current.push_back(line);
        blocks.push_back(current);
        current.clear();
        user_next = false;
      } else if (!OnlyListenerNotes(line)) {
        current.push_back(line);
        user_next = std::regex_match(line, DateLine());
      }
    }
    return blocks;
  }
  // The changes received that hold the line.
  std::vector<Block> BlocksWith(const std::string& line) const {
    std::vector<Block> found;
    for (const Block& block : Blocks()) {
      if (std::find(block.begin(), block.end(), line) != block.end()) found.push_back(block);
    }
    return found;
  }

  // The XML documents received that hold the text, each whole.
  std::vector<std::string> DocumentsWith(const std::string& text) const {
    const std::string output = Output();
    std::vector<std::string> found;
    const std::string end = "</changeDescriptor>";
    for (size_t at = output.find("<?xml"); at != std::string::npos; at = output.find("<?xml", at + 1)) {
      const size_t stop = output.find(end, at);
      if (stop == std::string::npos) break;
      const std::string document = output.substr(at, stop + end.size() - at);
      if (document.find(text) != std::string::npos) found.push_back(document);
    }
    return found;
  }

  std::string Output() const { return process_->Output(); }
  ChildProcess& process() { return *process_; }

 private:
  std::unique_ptr<ChildProcess> process_;
};

class PublishRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    road_.Start();
    road_.DefineEngine();
    for (const char* dsm : {"WOLVIN_B", "WOLVIN_A"}) {
      road_.DefineDsm(dsm);
      road_.RegisterHost(dsm);
    }
    road_.DefineDsm(kPastrel, "pastrel.ini");
  }

  // As the console brings the road up: the engine, B, A, then Pastrel,
  // which the activator starts on the service's first StartDS.
  void StartRoad() {
    ASSERT_TRUE(road_.StartEngine()) << Log("vodud.log");
    ASSERT_TRUE(road_.StartDsm("WOLVIN_B")) << Log("vodud.log");
    ASSERT_TRUE(road_.StartDsm("WOLVIN_A")) << Log("vodud.log");
    ASSERT_TRUE(road_.StartDsm(kPastrel)) << Log("vodud.log") << PastrelOutput();
    EXPECT_THAT(PastrelOutput(), HasSubstr("Running server: Pastrel"));
  }

  std::unique_ptr<Listener> StartListener(const std::string& name, const std::vector<std::string>& types) {
    return std::make_unique<Listener>(road_.names().port(), name, types);
  }

  // Adds a contact to store A as a user would: the file is replaced whole.
  void WriteIntoA(const std::string& cn, const std::string& tel) {
    const std::string store = data_.File("storeA.txt");
    const std::string text = nim::test::ReadFile(store) + "contact.cn=" + cn + "|contact.tel=" + tel + "\n";
    std::ofstream(store + ".new") << text;
    ASSERT_EQ(std::rename((store + ".new").c_str(), store.c_str()), 0);
  }

  // Store B's line for the name, "" when it holds none.
  std::string LineOfB(const std::string& cn) {
    for (const std::string& line : Split(Log("storeB.txt"), '\n')) {
      if (line.find("phone.cn=" + cn + "|") == 0) return line;
    }
    return "";
  }
  bool InB(const std::string& cn) { return Eventually([&] { return !LineOfB(cn).empty(); }, 30s); }

  // Pastrel as a DSM reference, resolved in the naming service.
  Nim::DSM_ptr PastrelDsm() {
    CORBA::Object_var root = nim::test::Resolve(road_.names().Corbaloc());
    CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(root.in());
    CORBA::Object_var obj = nim::orb::ResolveName(context.in(), kPastrel);
    return Nim::DSM::_narrow(obj.in());
  }

  std::string Log(const std::string& name) const { return nim::test::ReadFile(data_.File(name)); }
  std::string PastrelOutput() const { return road_.ServerOutput(kPastrel); }

  nim::test::RoadProcesses road_{kRoad};
  nim::test::TempDir& data_ = road_.data();
};

// The raw rendering: exactly the phone's value lines, the local date and
// time, the user (none for a change of the file store).
void ExpectRawPhone(const Block& block, const std::string& cn, const std::string& ext) {
  ASSERT_GE(block.size(), 3u);
  const Block values(block.begin(), block.end() - 2);
  EXPECT_THAT(values, ElementsAreArray(Phone(cn, ext)));
  EXPECT_TRUE(std::regex_match(block[block.size() - 2], DateLine())) << block[block.size() - 2];
  EXPECT_EQ(block.back(), "");
}

TEST_F(PublishRoadTest, APhoneReachesTheListenersItPassesAndWaitsForOneThatWasKilled) {
  ASSERT_NO_FATAL_FAILURE(StartRoad());
  auto l1 = StartListener("l1", {"phone"});
  auto l2 = StartListener("l2", {"phone=EQ(phone.cn,'Nobody')"});
  l1->WaitRegistered();
  l2->WaitRegistered();

  // The mapped phone reaches store B, A's agent hears COMMIT, and l1
  // receives it once; l2's rule refuses it.
  WriteIntoA("Ada Lovelace", "4001");
  ASSERT_TRUE(InB("Ada Lovelace")) << Log("storeB.txt");
  EXPECT_TRUE(Eventually([&] { return Log("storeA.agent").find("COMMIT: ") == 0; })) << Log("storeA.agent");
  ASSERT_TRUE(Eventually([&] { return !l1->BlocksWith("phone.cn=Ada Lovelace").empty(); }, 30s))
      << l1->Output() << PastrelOutput();
  ExpectRawPhone(l1->BlocksWith("phone.cn=Ada Lovelace").at(0), "Ada Lovelace", "4001");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(l1->BlocksWith("phone.cn=Ada Lovelace").size(), 1u) << l1->Output();
  EXPECT_TRUE(l2->Blocks().empty()) << l2->Output();

  // l1 dies; the next two phones still reach B and wait in Pastrel for l1.
  l1->process().Signal(SIGKILL);
  EXPECT_EQ(l1->process().Wait(10s), 128 + SIGKILL);
  WriteIntoA("Charles Babbage", "4002");
  WriteIntoA("Mary Somerville", "4003");
  ASSERT_TRUE(InB("Charles Babbage")) << Log("storeB.txt");
  ASSERT_TRUE(InB("Mary Somerville")) << Log("storeB.txt");

  // l1 again under its name: both follow, in order, each once, the first
  // about 2 s after the registration.
  auto again = StartListener("l1", {"phone"});
  std::chrono::steady_clock::time_point registered{};
  ASSERT_TRUE(Eventually(
      [&] {
        if (registered == std::chrono::steady_clock::time_point{} && again->Registered()) {
          registered = std::chrono::steady_clock::now();
        }
        return !again->Blocks().empty();
      },
      60s))
      << again->Output() << PastrelOutput();
  ASSERT_NE(registered, std::chrono::steady_clock::time_point{}) << again->Output();
  EXPECT_GE(std::chrono::steady_clock::now() - registered, 1s);
  ASSERT_TRUE(Eventually([&] { return again->Blocks().size() >= 2; }, 20s)) << again->Output();
  std::this_thread::sleep_for(1s);
  const std::vector<Block> blocks = again->Blocks();
  ASSERT_EQ(blocks.size(), 2u) << again->Output();
  ExpectRawPhone(blocks[0], "Charles Babbage", "4002");
  ExpectRawPhone(blocks[1], "Mary Somerville", "4003");
  EXPECT_TRUE(l2->Blocks().empty()) << l2->Output();
}

TEST_F(PublishRoadTest, InitialisedAgainForXmlItPublishesTheDescriptorAndOnExitLetsEveryListenerGo) {
  ASSERT_NO_FATAL_FAILURE(StartRoad());
  auto l1 = StartListener("l1", {"phone"});
  auto l2 = StartListener("l2", {"phone=EQ(phone.cn,'Nobody')"});
  l1->WaitRegistered();
  l2->WaitRegistered();

  // publishXML=true stored through ConfigMgr, and Pastrel initialised
  // again with it through DeviceMgr.
  std::vector<std::string> lines;
  for (const std::string& line : Split(nim::test::ReadFile(kRoad + "/pastrel.ini"), '\n')) {
    lines.push_back(line == "publishXML=false" ? "publishXML=true" : line);
  }
  {
    nim::orb::ScopedCallTimeout bound(60s);
    ASSERT_TRUE(road_.config()->SetConfiguration(kPastrel, Nim::ds, nim::sim::ToSeq(lines)));
    Nim::SeqStr_var expanded = road_.config()->GetConfigurationExp(kPastrel, Nim::ds);
    ASSERT_TRUE(road_.device()->InitializeDS(nim::sim::DsmRecord(kPastrel), expanded.in())) << Log("vodud.log");
  }
  WriteIntoA("Ada Lovelace", "4001");
  ASSERT_TRUE(InB("Ada Lovelace")) << Log("storeB.txt");
  ASSERT_TRUE(Eventually([&] { return !l1->DocumentsWith("<cdValue>Ada Lovelace</cdValue>").empty(); }, 30s))
      << l1->Output() << PastrelOutput();
  const std::string text = l1->DocumentsWith("<cdValue>Ada Lovelace</cdValue>").at(0);
  QXmlStreamReader reader(QString::fromStdString(text));
  std::string root;
  std::string type;
  std::vector<std::string> data;
  while (!reader.atEnd()) {
    if (reader.readNext() != QXmlStreamReader::StartElement) continue;
    const std::string name = reader.name().toString().toStdString();
    if (root.empty()) root = name;
    if (name == "zqmType") type = reader.readElementText().toStdString();
    if (name == "cdAddress") data.push_back(reader.readElementText().toStdString());
    if (name == "cdValue" && !data.empty()) data.back() += "=" + reader.readElementText().toStdString();
  }
  EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString() << "\n" << text;
  EXPECT_EQ(root, "changeDescriptor") << text;
  EXPECT_EQ(type, "phone") << text;
  EXPECT_THAT(text, HasSubstr("<zqmType>phone</zqmType>"));
  EXPECT_THAT(data, ElementsAreArray(Phone("Ada Lovelace", "4001"))) << text;
  EXPECT_TRUE(l2->Blocks().empty()) << l2->Output();

  // Exit: every listener is let go and ends with 0; Pastrel ends about
  // 1.5 s later, having said so to the activator.
  const int pastrel_pid = road_.Server(kPastrel).pid;
  ASSERT_GT(pastrel_pid, 0);
  auto called = std::chrono::steady_clock::now();
  {
    nim::orb::ScopedCallTimeout bound(30s);
    Nim::DSM_var dsm = PastrelDsm();
    called = std::chrono::steady_clock::now();
    ASSERT_TRUE(dsm->Exit());
  }
  for (Listener* listener : {l1.get(), l2.get()}) {
    EXPECT_EQ(listener->process().Wait(30s), 0) << listener->Output();
    EXPECT_THAT(listener->Output(), HasSubstr("\ndisconnected\n"));
  }
  ASSERT_TRUE(Eventually([&] { return !nim::test::ProcessExists(pastrel_pid); }, 60s)) << PastrelOutput();
  EXPECT_GE(std::chrono::steady_clock::now() - called, 1s);
  EXPECT_THAT(PastrelOutput(), HasSubstr("Pastrel exiting as requested."));
  EXPECT_THAT(PastrelOutput(), HasSubstr("Server shutdown request received...exiting."));
  EXPECT_THAT(Log("activator.log"), ::testing::Not(HasSubstr("Server Pastrel ended without saying so")));

  // The road goes on without it.
  WriteIntoA("Charles Babbage", "4002");
  EXPECT_TRUE(InB("Charles Babbage")) << Log("storeB.txt") << road_.ServerOutput("WOLVIN_A");
}

// The state agent brings the road up, Pastrel with it; after a SIGKILL of
// the sync engine it has a new one started and initialised and gives its
// router to every running DSM, Pastrel too.
TEST_F(PublishRoadTest, AfterASyncEngineRestartByTheStateAgentAPhoneReachesTheListenerOnce) {
  const std::vector<std::string> dsms{"WOLVIN_B", "WOLVIN_A", kPastrel};
  road_.WriteGoals(dsms);
  std::unique_ptr<ChildProcess> agent = road_.StartAgent();
  ASSERT_TRUE(Eventually([&] { return road_.NotUp(dsms).empty(); }, 180s)) << agent->Output() << Log("vodud.log");
  auto l1 = StartListener("l1", {"phone"});
  l1->WaitRegistered();
  WriteIntoA("Ada Lovelace", "4001");
  ASSERT_TRUE(Eventually([&] { return !l1->BlocksWith("phone.cn=Ada Lovelace").empty(); }, 30s))
      << l1->Output() << PastrelOutput();

  const int pastrel_pid = road_.Server(kPastrel).pid;
  const size_t engines_started = CountOf(agent->Output(), "SE initialized OK.");
  const int killed = road_.Kill("ZURA_POA");
  // The agent started and initialised a new engine, then gave its router
  // to the DSMs and finished its scan.
  const auto reattached = [&] {
    const std::string output = agent->Output();
    const size_t at = output.rfind("SE initialized OK.");
    return CountOf(output, "SE initialized OK.") > engines_started &&
           output.find("finished validateDSMState()", at) != std::string::npos;
  };
  ASSERT_TRUE(Eventually(reattached, 180s)) << agent->Output() << Log("vodud.log");
  EXPECT_NE(road_.Server("ZURA_POA").pid, killed);
  ASSERT_TRUE(Eventually([&] { return road_.NotUp(dsms).empty(); }, 60s)) << agent->Output();
  // Pastrel itself ran on, given the new router.
  EXPECT_EQ(road_.Server(kPastrel).pid, pastrel_pid);
  WriteIntoA("Charles Babbage", "4002");
  ASSERT_TRUE(InB("Charles Babbage")) << Log("storeB.txt") << Log("zura.log");
  ASSERT_TRUE(Eventually([&] { return !l1->BlocksWith("phone.cn=Charles Babbage").empty(); }, 60s))
      << l1->Output() << PastrelOutput() << agent->Output();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(l1->BlocksWith("phone.cn=Charles Babbage").size(), 1u) << l1->Output();
}

}  // namespace
