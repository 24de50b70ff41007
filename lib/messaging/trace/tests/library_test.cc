// libdravik.so as programs see it: its exports, the trace file of its load
// and unload, the calls a program traces itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "messaging/library_settings.h"
#include "support/child_process.h"
#include "support/free_port.h"
#include "support/temp_dir.h"
#include "support/vmsim_process.h"

namespace nim::dravik {
namespace {

using namespace std::chrono_literals;

// Runs nm over the library and keeps what follows the last space of each output line, so "0000 T
// vomax_connect" gives "vomax_connect". If the pipe can't be opened the list is empty, which the
// calling test catches with its check that dravik has names.
std::vector<std::string> DynamicSymbols(const std::string& library) {
  std::vector<std::string> names;
  std::FILE* pipe = popen(("nm -D --defined-only " + library).c_str(), "r");
  if (pipe == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::string text(line);
    // On a line without a space find_last_of gives npos, and npos + 1 wraps to 0, so the whole
    // line is kept as the name.
    std::string name = text.substr(text.find_last_of(' ') + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    names.push_back(name);
  }
  // pclose hands back the exit status of nm, so a failing nm marks the test as failed even if some
  // names were read.
  EXPECT_EQ(pclose(pipe), 0);
  return names;
}

bool Has(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

TEST(DravikLibrary, ExportsFennorsInterfaceWithoutTheTwoItLacks) {
  const std::vector<std::string> dravik = DynamicSymbols(DRAVIK_LIBRARY);
  const std::vector<std::string> fennor = DynamicSymbols(FENNOR_LIBRARY);
  ASSERT_FALSE(dravik.empty());
  // Each name must be absent from one library and present in the other; the second check shows
  // that the spelling searched for is one that nm really prints.
  for (const char* lacking : {"VB_mailbox_event_notification", "_VB_mailbox_event_notification", "set_mulaw_scale",
                              "_set_mulaw_scale"}) {
    EXPECT_FALSE(Has(dravik, lacking)) << lacking;
    EXPECT_TRUE(Has(fennor, lacking)) << lacking;
  }
  for (const std::string& name : fennor) {
    // Matching on a part of the name skips the spellings with a leading underscore as well.
    if (name.find("VB_mailbox_event_notification") != std::string::npos || name.find("set_mulaw_scale") != std::string::npos) {
      continue;
    }
    EXPECT_TRUE(Has(dravik, name)) << name;
  }
  // The comparison in the other direction: beyond Fennor's names only vomax_xml_trace may be
  // exported.
  for (const std::string& name : dravik) {
    EXPECT_TRUE(Has(fennor, name) || name == "vomax_xml_trace") << "exported only by the trace build: " << name;
  }
}

// A program that imports what only Fennor has does not load against the
// trace build (put in Fennor's place under its name).
TEST(DravikLibrary, AProgramImportingWhatItLacksDoesNotLoad) {
  test::TempDir folder;
  std::filesystem::create_symlink(DRAVIK_LIBRARY, folder.path() + "/libfennor.so");
  for (const auto& [probe, symbol] : {std::pair{MISSING_MULAW_SCALE_PROBE, "set_mulaw_scale"},
                                      std::pair{MISSING_REGISTRATION_PROBE, "VB_mailbox_event_notification"}}) {
    {
      // The control run: the same probe must load and exit with 0 against Fennor, so the failure
      // below can only come from the swapped library.
      test::ChildProcess with_fennor({probe});
      EXPECT_EQ(with_fennor.Wait(30s), 0) << with_fennor.Output();
    }
    // The trace build's own dependencies stay where they were built.
    const std::string built = std::filesystem::path(DRAVIK_LIBRARY).parent_path().string();
    // The loader searches the folders in order, so the one with the symlink has to stand before
    // the build folder, or a libfennor.so lying there could be taken instead.
    test::ChildProcess with_dravik({probe}, {"LD_LIBRARY_PATH=" + folder.path() + ":" + built});
    EXPECT_NE(with_dravik.Wait(30s), 0);
    const std::string out = with_dravik.Output();
    // The loader's message has to name the very symbol; any other reason for a failed start would
    // not pass. The missing "loaded" shows that main did not get to its end.
    EXPECT_NE(out.find("undefined symbol: " + std::string(symbol)), std::string::npos) << out;
    EXPECT_EQ(out.find("loaded"), std::string::npos) << out;
  }
}

TEST(DravikLibrary, WithoutSettingsThePortsRunFrom7000To7999) {
  // The path does not exist, so what comes back are the defaults.
  const fennor::LibrarySettings settings = fennor::ReadLibrarySettings("/nonexistent/fenlib51.ini");
  EXPECT_EQ(settings.start_port, 7000);
  EXPECT_EQ(settings.end_port, 7999);
  // Both ends belong to the range: 7999 - 7000 + 1 = 1000.
  EXPECT_EQ(settings.port_count, 1000);
  EXPECT_EQ(fennor::LibrarySettings().end_port, 7999);
}

// The probe program against the stand-in program, with its settings in a
// home of its own.
class DravikProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    vm_ = std::make_unique<test::VmsimProcess>(VMSIM_PROGRAM, "G4.3");
    // Zero means that no run of 20 free ports was found; the fatal check then keeps the test body
    // from running.
    first_port_ = test::FreeConsecutiveLoopbackPorts(20);
    ASSERT_NE(first_port_, 0);
  }
  std::string Run(const std::string& settings_main, const std::vector<std::string>& args = {}) {
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // file is complete before the probe starts. The range includes both ends: first_port_ to
    // first_port_ + 19 are 20 ports.
    std::ofstream(home_.path() + "/fenlib51.ini") << "[ports]\nstart_port=" << first_port_
                                                  << "\nend_port=" << first_port_ + 19 << "\n[main]\n"
                                                  << settings_main;
    std::vector<std::string> argv{DRAVIK_PROBE};
    argv.insert(argv.end(), args.begin(), args.end());
    test::ChildProcess probe(argv, {"NIMBREL_HOME=" + home_.path(),
                                    "NIMBREL_PORTMAPPER_PORT=" + std::to_string(vm_->mapper_port())});
    // The probe's exit code reflects the connect alone; a test that cares about the disconnect has
    // to look for it in the returned output.
    EXPECT_EQ(probe.Wait(60s), 0) << probe.Output();
    return probe.Output();
  }

  test::TempDir home_;
  std::unique_ptr<test::VmsimProcess> vm_;
  int first_port_ = 0;
};

TEST_F(DravikProgram, TheLoadTimeTraceWrapsEveryCallFromTheFirst) {
  const std::string trace = home_.path() + "/trace.xml";
  const std::string out = Run("xmlfile=" + trace + "\n");
  EXPECT_NE(out.find("connect 0"), std::string::npos) << out;
  const std::string text = test::ReadFile(trace);
  EXPECT_TRUE(std::regex_search(
      text, std::regex("^<FENLIB51_DLL_PROCESS_ATTACH>\n<request_api_connect_VOMAX_INTERACTIONS name=\"api_connect_4\" "
                       "time=\"[0-9]{2}/[0-9]{2}/[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2}\" unique=\"1\" "
                       "CLIENT=\"[0-9A-F]{16}\">\n    <connect_RQST>\n")))
      << text;
  EXPECT_NE(text.find("<request_api_disconnect_VOMAX_INTERACTIONS name=\"api_disconnect_1\""), std::string::npos);
  const std::string tail = "</response_api_disconnect_VOMAX_INTERACTIONS>\n</FENLIB51_DLL_PROCESS_ATTACH>\n";
  // Stops here on a short file, since text.size() - tail.size() is unsigned and would wrap, making
  // substr throw.
  ASSERT_GE(text.size(), tail.size());
  // The closing tag must be the very end of the file: it is written at unload, after the last
  // call's response.
  EXPECT_EQ(text.substr(text.size() - tail.size()), tail) << text;
}

TEST_F(DravikProgram, CallsBeforeTheTraceIsSetStillTakeTheirNumbers) {
  const std::string trace = home_.path() + "/own.xml";
  // With nothing under [main] no trace file is set at load; the probe opens this path itself,
  // after its connect.
  const std::string out = Run("", {trace});
  EXPECT_NE(out.find("connect 0"), std::string::npos) << out;
  EXPECT_NE(out.find("disconnect 0"), std::string::npos) << out;
  const std::string text = test::ReadFile(trace);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      text, m, std::regex("^<request_api_disconnect_VOMAX_INTERACTIONS name=\"api_disconnect_1\" time=\"[^\"]+\" "
                          "unique=\"([0-9]+)\"")))
      << text;
  // The connect ran untraced but used up at least number 1, so the first traced call must carry a
  // higher one.
  EXPECT_GT(std::stol(m[1]), 1);
  EXPECT_EQ(text.find("FENLIB51_DLL_PROCESS_ATTACH"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(home_.path() + "/trace.xml"));
}

}  // namespace
}  // namespace nim::dravik
