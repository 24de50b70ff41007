/*
 * Each test starts a probe program as a child process whose NIMBREL_HOME is a fresh temporary
 * folder, with or without a fenlib51.ini in it, and reads what the load printed. A new process is
 * needed each time because the settings are taken up when the library loads. The ini file must be
 * complete before RunProbe, and files made by the probe are read only after it has exited.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace nim::fennor {
namespace {

using namespace std::chrono_literals;

// These are EXPECTs because ASSERT cannot be used in a function that returns a value; the output
// still reaches the caller, whose own checks print it.
std::string RunProbe(const char* program, const std::string& home) {
  test::ChildProcess child({program}, {"NIMBREL_HOME=" + home});
  EXPECT_EQ(child.Wait(30s), 0);
  return child.Output();
}

std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

TEST(LibraryLoad, NoSettingsFileGivesTheDefaults) {
  test::TempDir home;
  const std::string out = RunProbe(FENNOR_LOAD_PROBE, home.path());
  EXPECT_NE(out.find("ports 7000 7199 200 7000"), std::string::npos) << out;
  EXPECT_NE(out.find("log [] []"), std::string::npos) << out;
  EXPECT_NE(out.find("xml []"), std::string::npos) << out;
}

// The range counts both ends, so 7100 to 7300 gives 201 ports, and the next port starts at the
// lower end.
TEST(LibraryLoad, AReversedPortRangeIsSwapped) {
  test::TempDir home;
  std::ofstream(home.path() + "/fenlib51.ini")
      << "[ports]\r\nstart_port=7300\r\nend_port=7100\r\n[main]\r\nlogfile_prefix=logs/api\r\nlogfile_maxlines=3\r\n";
  const std::string out = RunProbe(FENNOR_LOAD_PROBE, home.path());
  EXPECT_NE(out.find("ports 7100 7300 201 7100"), std::string::npos) << out;
  EXPECT_NE(out.find("log [logs/api] [3]"), std::string::npos) << out;
}

TEST(LibraryLoad, AnXmlFileThatCannotBeMadeIsReportedAndTheLoadGoesOn) {
  test::TempDir home;
  const std::string missing = home.path() + "/no/such/folder/trace.xml";
  std::ofstream(home.path() + "/fenlib51.ini") << "[main]\nxmlfile=" << missing << "\n";
  const std::string out = RunProbe(FENNOR_SHARED_PROBE, home.path());
  EXPECT_NE(out.find("Cannot Create XML Log: " + missing), std::string::npos) << out;
  // First and last occurrence coincide, so the message was printed once. If it were absent both
  // would be npos and equal too, which the check before rules out.
  EXPECT_EQ(out.find("Cannot Create XML Log"), out.rfind("Cannot Create XML Log")) << out;
  EXPECT_NE(out.find("loaded 1"), std::string::npos) << out;
}

TEST(LibraryLoad, AWritableXmlFileHoldsTheTwoWrapperLinesAfterUnload) {
  test::TempDir home;
  const std::string trace = home.path() + "/trace.xml";
  std::ofstream(home.path() + "/fenlib51.ini") << "[main]\nxmlfile=" << trace << "\n";
  const std::string out = RunProbe(FENNOR_SHARED_PROBE, home.path());
  EXPECT_NE(out.find("loaded 1"), std::string::npos) << out;
  EXPECT_EQ(Slurp(trace), "<FENLIB51_DLL_PROCESS_ATTACH>\n</FENLIB51_DLL_PROCESS_ATTACH>\n");
}

}  // namespace
}  // namespace nim::fennor
