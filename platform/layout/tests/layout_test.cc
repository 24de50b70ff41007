/*
 * Checks the root rule twice: as plain text through InstallationRootFor, and for real by running a
 * small probe program from folders of different shapes. The probe's output, one name=value line
 * each for programs and root, is searched for the expected lines.
 */
#include "layout/layout.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "files/file_system.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using nim::layout::InstallationRootFor;

TEST(LayoutTest, RootFromProgramsFolderAndHome) {
  struct Case {
    const char* programs;
    const char* home;
    const char* root;
  };
  // A null and an empty home both count as unset. The name must be exactly "bin": "Bin" and "sbin"
  // are roots themselves, while a bare "bin" has the current folder as its parent.
  const Case cases[] = {
      {"/opt/nimbrel/bin", nullptr, "/opt/nimbrel"},
      {"/opt/nimbrel/bin/", nullptr, "/opt/nimbrel"},
      {"/opt/nimbrel/bin", "", "/opt/nimbrel"},
      {"/opt/nimbrel/bin", "/srv/site", "/srv/site"},
      {"/opt/nimbrel/bin", "/srv/site/", "/srv/site"},
      {"/opt/nimbrel", "/srv/site", "/srv/site"},
      {"/opt/nimbrel", nullptr, "/opt/nimbrel"},
      {"/opt/nimbrel/Bin", nullptr, "/opt/nimbrel/Bin"},
      {"/opt/nimbrel/sbin", nullptr, "/opt/nimbrel/sbin"},
      {"/bin", nullptr, "/"},
      {"bin", nullptr, "."},
      {"/", nullptr, "/"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InstallationRootFor(c.programs, c.home), c.root)
        << c.programs << " with home " << (c.home ? c.home : "(unset)");
  }
}

TEST(LayoutTest, ProgramsFolderHoldsTheRunningProgram) {
  const std::string folder = nim::layout::ProgramsFolder();
  ASSERT_FALSE(folder.empty());
  // The test program itself must be called layout_tests for this to hold.
  EXPECT_TRUE(nim::files::IsRegularFile(folder + "/layout_tests"));
}

// Copies the probe into `folder` and runs it; returns what it printed.
std::string RunProbeFrom(const std::string& folder, std::vector<std::string> env = {}) {
  std::filesystem::create_directories(folder);
  const std::string copy = folder + "/layout_probe";
  // The probe has to lie beside the test program. It is copied because its root follows from the
  // folder it is started from.
  std::filesystem::copy_file(nim::layout::ProgramsFolder() + "/layout_probe", copy,
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
  nim::test::ChildProcess probe({copy}, std::move(env));
  EXPECT_EQ(probe.Wait(std::chrono::seconds(30)), 0) << probe.Output();
  return probe.Output();
}

// The variable is cleared first, so that a value set for the test run cannot decide the roots
// expected from the folders alone.
TEST(LayoutTest, RunningProgramsFindTheirRoot) {
  ::unsetenv(nim::layout::kHomeVariable);
  nim::test::TempDir dir("layout");
  EXPECT_NE(RunProbeFrom(dir.File("x/bin")).find("root=" + dir.File("x") + "\n"), std::string::npos);
  EXPECT_NE(RunProbeFrom(dir.File("flat")).find("root=" + dir.File("flat") + "\n"), std::string::npos);
  const std::string home = dir.File("site");
  // By its folder this probe would answer "y"; the variable moves the root only, and the programs
  // folder stays "y/bin".
  const std::string output = RunProbeFrom(dir.File("y/bin"), {std::string("NIMBREL_HOME=") + home});
  EXPECT_NE(output.find("root=" + home + "\n"), std::string::npos) << output;
  EXPECT_NE(output.find("programs=" + dir.File("y/bin") + "\n"), std::string::npos) << output;
}

}  // namespace
