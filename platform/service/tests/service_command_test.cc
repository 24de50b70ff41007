/*
 * Tests the service tool's command line at two levels. The first two tests call RunServiceCommand
 * with a RecordingServiceControl and compare exit codes, both output streams and the recorded
 * requests, without starting a process. The last one runs the built tool once per request in a
 * temporary root; each run is a process of its own, so what a later run knows of the service must
 * come from what an earlier one left behind.
 */
#include "service/service_command.h"

#include <gtest/gtest.h>

#include <sstream>

#include "service/testing/recording_service_control.h"
#include "support/program_run.h"
#include "support/temp_dir.h"

namespace {

using nim::service::RunServiceCommand;
using nim::service::ServiceStatus;
using nim::service::RecordingServiceControl;

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// Uses fresh streams for each call, so a step's output cannot be mistaken for that of the step
// before.
Outcome RunCommand(RecordingServiceControl& control, const std::vector<std::string>& args) {
  std::ostringstream out, err;
  const int code = RunServiceCommand(args, control, out, err);
  return {code, out.str(), err.str()};
}

TEST(ServiceCommandTest, EachAnswerHasItsMessageAndExitCode) {
  RecordingServiceControl control;
  control.Declare("TERVAK");
  // Used up by the first stop, which leaves the fake service running. That is why the three stops
  // below end differently: 1 for the scripted failure, 0 for the real stop, 3 when nothing runs
  // any more.
  control.ScriptNext(RecordingServiceControl::Verb::kStop, "TERVAK", ServiceStatus::kFailed,
                     "cannot stop TERVAK (pid 7): not permitted to signal it");
  // The steps share one control and rely on their order; moving one changes what the later ones
  // find.
  const struct {
    std::vector<std::string> args;
    int code;
    const char* out;
    const char* err;
  } steps[] = {
      {{"query", "TERVAK"}, 3, "TERVAK is not running\n", ""},
      {{"start", "TERVAK"}, 0, "TERVAK started\n", ""},
      {{"query", "TERVAK"}, 0, "TERVAK is running\n", ""},
      {{"stop", "TERVAK"}, 1, "", "nimbrel-service: cannot stop TERVAK (pid 7): not permitted to signal it\n"},
      {{"stop", "TERVAK"}, 0, "TERVAK stopped\n", ""},
      {{"stop", "TERVAK"}, 3, "TERVAK is not running\n", ""},
      {{"start", "NOPE"}, 1, "", "nimbrel-service: no service \"NOPE\" is declared\n"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args[0] + " " + step.args[1]);
    const Outcome outcome = RunCommand(control, step.args);
    EXPECT_EQ(outcome.code, step.code);
    EXPECT_EQ(outcome.out, step.out);
    EXPECT_EQ(outcome.err, step.err);
  }
  EXPECT_EQ(control.Calls(), (std::vector<std::string>{"query TERVAK", "start TERVAK", "query TERVAK", "stop TERVAK",
                                                       "stop TERVAK", "stop TERVAK", "start NOPE"}));
}

TEST(ServiceCommandTest, AWrongCommandLineShowsTheUsageAndAsksNothing) {
  RecordingServiceControl control;
  control.Declare("TERVAK");
  // Nothing at all, a missing name, an unknown verb, a word too many, and a known verb in the
  // wrong case.
  const std::vector<std::vector<std::string>> wrong = {
      {}, {"start"}, {"restart", "TERVAK"}, {"start", "TERVAK", "now"}, {"START", "TERVAK"}};
  for (const auto& args : wrong) {
    const Outcome outcome = RunCommand(control, args);
    EXPECT_EQ(outcome.code, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("usage: nimbrel-service start|stop|query NAME"), std::string::npos) << outcome.err;
  }
  // TERVAK is declared, so a request that slipped through would have been answered and would show
  // in this list.
  EXPECT_TRUE(control.Calls().empty());
  const Outcome help = RunCommand(control, {"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_NE(help.out.find("usage:"), std::string::npos);
}

// The tool as a user runs it, in an installation root of its own.
TEST(ServiceCommandTest, ToolStartsQueriesAndStopsAService) {
  nim::test::TempDir root("service-tool");
  root.Write("services.ini", "[Test Agent]\nprogram=service_test_program\nargument1=a;b\n");
  // Passed to each run, so the separate processes work on the same root.
  const std::vector<std::string> env = {"NIMBREL_HOME=" + root.path()};
  const auto tool = [&](const std::string& verb, const std::string& name) {
    return nim::test::RunProgram({NIMBREL_SERVICE_TOOL, verb, name}, env);
  };
  const auto started = tool("start", "Test Agent");
  ASSERT_EQ(started.exitCode, 0) << started.out << started.err;
  // rfind from position 0 matches only at the very start; the pid that follows differs from run to
  // run.
  EXPECT_EQ(started.out.rfind("Test Agent started (pid ", 0), 0u) << started.out;
  const auto running = tool("query", "Test Agent");
  EXPECT_EQ(running.exitCode, 0) << running.err;
  EXPECT_EQ(running.out.rfind("Test Agent is running (pid ", 0), 0u) << running.out;
  const auto stopped = tool("stop", "Test Agent");
  EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
  EXPECT_EQ(stopped.out, "Test Agent stopped\n");
  const auto gone = tool("query", "Test Agent");
  EXPECT_EQ(gone.exitCode, 3);
  EXPECT_EQ(gone.out, "Test Agent is not running\n");
  const auto unknown = tool("start", "TERVAK");
  EXPECT_EQ(unknown.exitCode, 1);
  // The full path in the message shows that the tool read the services file of this root.
  EXPECT_NE(unknown.err.find("no service \"TERVAK\" is declared in " + root.path() + "/services.ini"),
            std::string::npos)
      << unknown.err;
}

}  // namespace
