/*
 * Runs LocalServiceControl against real processes: a small test program, declared in a
 * services.ini that the tests write into a temporary root. Requests go through the fixture's
 * control_, or through a second control over the same root when a test needs other timings, and
 * the checks look at the answer, the process itself and the pid file. The fixture's Start notes
 * each name, and the destructor stops the noted ones. Where a test depends on another process
 * having got somewhere, it polls against a deadline instead of sleeping for a fixed time.
 */
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "ini/ini_file.h"
#include "process/started_program.h"
#include "service/local_service_control.h"
#include "service/pid_file.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace {

using nim::service::LocalServiceControl;
using nim::service::ServiceAnswer;
using nim::service::ServiceSettings;
using nim::service::ServiceStatus;
using std::chrono::milliseconds;

const std::string kPrograms = SERVICE_PROGRAMS_FOLDER;
const std::string kProgram = kPrograms + "/service_test_program";

std::string Describe(const ServiceAnswer& answer) {
  return std::string(nim::service::StatusText(answer.status)) + ": " + answer.detail;
}

bool Alive(int pid) { return nim::process::IdentifyProcess(pid).Known(); }

class ServiceControlTest : public ::testing::Test {
 protected:
  ServiceControlTest() : control_(Settings()) {}

  ~ServiceControlTest() override {
    // Nothing a failed test started is left running.
    for (const std::string& name : started_) control_.Stop(name);
  }

  // Returned by value, so a test can change one wait and build its own control over the same root
  // and programs folder.
  ServiceSettings Settings() const {
    ServiceSettings settings;
    settings.root = root_.path();
    settings.programs_folder = kPrograms;
    // Generous: a sanitizer build's process takes a while to be torn down
    // on a loaded machine, and must not be taken for one ignoring SIGTERM.
    settings.grace = milliseconds(10000);
    settings.kill_wait = milliseconds(10000);
    settings.settle = milliseconds(200);
    return settings;
  }

  void Declare(const std::string& text) { root_.Write("services.ini", text); }

  ServiceAnswer Start(const std::string& name) {
    // Noted before the request, so the service is stopped even when the test gives up right after
    // it. A name noted twice, or one that never ran, does no harm: the destructor ignores the
    // answers.
    started_.push_back(name);
    return control_.Start(name);
  }

  // The recording the test program makes: its folder, then its arguments.
  std::vector<std::string> Recorded(const std::string& path) {
    // Only an upper bound; the loop ends as soon as the recording is complete.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string text;
    // Another process writes this file, so it may be seen half done. The "--end--" line is the
    // sign that everything before it is there.
    while ((text = nim::test::ReadFile(path)).find("--end--\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    std::vector<std::string> lines;
    std::size_t from = 0;
    // Takes one line per round and returns at the marker, which is not part of the result:
    // "/w\na\n--end--\n" gives "/w" and "a".
    for (std::size_t nl; (nl = text.find('\n', from)) != std::string::npos; from = nl + 1) {
      if (text.compare(from, nl - from, "--end--") == 0) return lines;
      lines.push_back(text.substr(from, nl - from));
    }
    // ADD_FAILURE marks the test as failed but lets it go on, which a function that returns a
    // value needs, since the ASSERT macros work only in void ones. The caller gets the lines found
    // so far, perhaps none.
    ADD_FAILURE() << "no complete recording in " << path << ": " << text;
    return lines;
  }

  // The folders must stay declared before control_: members are built in this order, and the
  // constructor makes control_ from Settings(), which reads root_.path(). The destructor's body
  // runs before any member goes, so the services are stopped while root_ still exists.
  nim::test::TempDir root_{"service"};
  nim::test::TempDir work_{"service-work"};
  LocalServiceControl control_;
  std::vector<std::string> started_;
};

TEST_F(ServiceControlTest, StartsQueriesAndStopsAProgram) {
  const std::string record = work_.File("record");
  Declare("; the agent\n[Agent One]\nprogram=service_test_program\nargument1=--record\nargument2=" + record +
          "\nfolder=" + work_.path() + "\n");
  // Names match without regard to case; files carry the declared spelling.
  EXPECT_EQ(control_.Query("agent one").status, ServiceStatus::kNotRunning);

  const ServiceAnswer started = Start("agent one");
  ASSERT_EQ(started.status, ServiceStatus::kAccepted) << Describe(started);
  EXPECT_GT(started.pid, 0);
  EXPECT_EQ(started.detail, "Agent One started (pid " + std::to_string(started.pid) + ")");
  // The recorded pid belongs to the test program itself, not to a shell or helper that launched
  // it.
  EXPECT_EQ(nim::process::IdentifyProcess(started.pid).executable, kProgram);
  const std::vector<std::string> seen = Recorded(record);
  // Ends the test here if nothing was recorded, as seen[0] below needs an element.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0], work_.path());  // its declared working folder
  EXPECT_TRUE(nim::ini::FileExists(control_.PidFile("Agent One"))) << control_.PidFile("Agent One");

  const ServiceAnswer running = control_.Query("AGENT ONE");
  EXPECT_EQ(running.status, ServiceStatus::kAccepted) << Describe(running);
  // The start said "agent one" and this query "AGENT ONE"; both must lead to the same process.
  EXPECT_EQ(running.pid, started.pid);
  // A second start finds it running and starts no other.
  const ServiceAnswer again = control_.Start("Agent One");
  EXPECT_EQ(again.status, ServiceStatus::kAccepted) << Describe(again);
  EXPECT_EQ(again.pid, started.pid);
  EXPECT_NE(again.detail.find("already running"), std::string::npos) << again.detail;

  const ServiceAnswer stopped = control_.Stop("Agent One");
  EXPECT_EQ(stopped.status, ServiceStatus::kAccepted) << Describe(stopped);
  EXPECT_EQ(stopped.detail, "Agent One stopped");
  EXPECT_FALSE(Alive(started.pid));
  EXPECT_FALSE(nim::ini::FileExists(control_.PidFile("Agent One")));
  EXPECT_EQ(control_.Query("Agent One").status, ServiceStatus::kNotRunning);
  EXPECT_EQ(control_.Stop("Agent One").status, ServiceStatus::kNotRunning);

  // Without a folder it works in the installation root; its output is kept.
  Declare("[Agent One]\nprogram=service_test_program\nargument1=--record\nargument2=" + record + "\n");
  // Without this, Recorded would find the first run's finished text at once and return the old
  // folder.
  std::remove(record.c_str());
  ASSERT_EQ(Start("Agent One").status, ServiceStatus::kAccepted);
  // at() throws on an empty recording, which the test framework reports as a failure.
  EXPECT_EQ(Recorded(record).at(0), root_.path());
  EXPECT_EQ(control_.Stop("Agent One").status, ServiceStatus::kAccepted);
  // Read after the stop, so the output must outlive the service.
  EXPECT_NE(nim::test::ReadFile(control_.OutputFile("Agent One")).find("running\n"), std::string::npos);
}

TEST_F(ServiceControlTest, EveryArgumentReachesTheProgramWholeWithoutAShell) {
  const std::string record = work_.File("record");
  // Characters with a meaning to a shell or an INI reader, each of which must arrive untouched
  // save for one pair of enclosing quotes.
  const std::vector<std::string> declared = {
      "a;b",           "; rm -rf /tmp/x",       "two words",          "\" padded \"", "$(id)", "`id`", "*",
      "a=b=c",         "'single quoted'",       "\"\"double\"\"",     "#hash",        "--",    "ñ é",
      "> out < in | x"};
  // Differs from `declared` in three places, where one matching pair of quotes is dropped: the
  // blanks in " padded " survive, 'single quoted' loses its quotes, and ""double"" keeps its inner
  // pair.
  const std::vector<std::string> expected = {
      "a;b", "; rm -rf /tmp/x", "two words", " padded ", "$(id)", "`id`", "*",
      "a=b=c", "single quoted", "\"double\"", "#hash", "--", "ñ é", "> out < in | x"};
  std::string text = "[ARGS]\nprogram=service_test_program\nargument1=--record\nargument2=" + record + "\n";
  for (std::size_t i = 0; i < declared.size(); ++i) {
    // Numbers 1 and 2 are taken by --record and its path, so declared[0] becomes argument3.
    text += "argument" + std::to_string(i + 3) + "=" + declared[i] + "\n";
  }
  Declare(text);
  const ServiceAnswer started = Start("ARGS");
  ASSERT_EQ(started.status, ServiceStatus::kAccepted) << Describe(started);
  const std::vector<std::string> seen = Recorded(record);
  // The recording begins with the folder, --record and the path, three lines before the first
  // tested value. With 14 values it has 17 lines, and expected[0] is seen[3].
  ASSERT_EQ(seen.size(), expected.size() + 3);
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(seen[i + 3], expected[i]) << "argument " << i + 3;
  EXPECT_FALSE(nim::ini::FileExists(work_.File("x")));
  // No folder is declared, so the service works in the root, which is where a shell acting on ">
  // out" would have made the file.
  EXPECT_FALSE(nim::ini::FileExists(root_.File("out")));
}

TEST_F(ServiceControlTest, NeverSignalsAProcessItsPidFileDoesNotName) {
  Declare("[TERVAK]\nprogram=service_test_program\n");
  // Another program, holding a process id a stale pid file might name.
  nim::test::ChildProcess victim({"/bin/sleep", "120"});
  nim::process::ProcessIdentity real;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Until the child has replaced its image, its identity may still name the program that launched
  // it. The cases below need the final one, so this waits for it.
  while ((real = nim::process::IdentifyProcess(victim.pid())).executable.find("sleep") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_NE(real.executable.find("sleep"), std::string::npos) << real.executable;
  const std::string pid = std::to_string(victim.pid());
  // The pid is always the victim's; only the start and the executable vary, so a record can be
  // wrong in exactly one of them.
  const auto record = [&](unsigned long long start, const std::string& exe) {
    nim::service::PidRecord r;
    r.pid = victim.pid();
    r.identity.start = start;
    r.identity.executable = exe;
    return nim::service::FormatPidRecord(r);
  };
  // The first three are well-formed and can be told apart from a true record only by comparing
  // both the executable and the start. The others break the format and must name no process:
  // 99999999999, for one, is beyond INT_MAX, and the binary case passes its length because its
  // first byte is zero.
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"the id reused by another program", record(real.start, kProgram)},
      {"the id reused by a later run of the same program", record(real.start + 1, real.executable)},
      {"the right program started at another time", record(real.start - 1, real.executable)},
      {"a bare pid", pid + "\n"},
      {"a pid without a line end", record(real.start, real.executable).substr(0, pid.size())},
      {"a record with a line added", record(real.start, real.executable) + "more\n"},
      {"a record with blanks", " " + record(real.start, real.executable)},
      {"a negative pid", "-" + record(real.start, real.executable)},
      {"a pid beyond any", "99999999999\nstart=1\nexecutable=/bin/sleep\n"},
      {"words", "hello world\n"},
      {"binary", std::string("\x00\xff\x01\n", 4)},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew for each case, since the stop below is expected to remove it.
    root_.Write(std::string(nim::service::kStateFolder) + "/TERVAK.pid", c.content);
    EXPECT_EQ(control_.Query("TERVAK").status, ServiceStatus::kNotRunning);
    const ServiceAnswer stopped = control_.Stop("TERVAK");
    EXPECT_EQ(stopped.status, ServiceStatus::kNotRunning) << Describe(stopped);
    // The pid file that names no process of the service is gone.
    EXPECT_FALSE(nim::ini::FileExists(control_.PidFile("TERVAK")));
    // Compared with the identity taken before the cases, so a different process that came to hold
    // the same id would not pass for the victim.
    EXPECT_TRUE(nim::process::IsSameProcess(victim.pid(), real)) << "the other program was signalled";
  }
  // A start over a stale file starts the service and records it instead.
  root_.Write(std::string(nim::service::kStateFolder) + "/TERVAK.pid", record(real.start, kProgram));
  const ServiceAnswer started = Start("TERVAK");
  ASSERT_EQ(started.status, ServiceStatus::kAccepted) << Describe(started);
  // The victim still holds its id, so an equal pid would mean that the stale record had been
  // believed.
  EXPECT_NE(started.pid, victim.pid());
  EXPECT_EQ(control_.Stop("TERVAK").status, ServiceStatus::kAccepted);
  EXPECT_TRUE(nim::process::IsSameProcess(victim.pid(), real));
}

TEST_F(ServiceControlTest, ProgramIgnoringTerminationIsKilledAfterTheGrace) {
  Declare("[STUBBORN]\nprogram=service_test_program\nargument1=--ignore-term\n");
  ServiceSettings settings = Settings();
  settings.grace = milliseconds(300);
  // Shares the root with control_ but waits only 300 ms. The service is started through control_
  // and stopped through this one, which can know of it only from the pid file.
  LocalServiceControl control(settings);
  const ServiceAnswer started = Start("STUBBORN");
  ASSERT_EQ(started.status, ServiceStatus::kAccepted) << Describe(started);
  // Its handler is in place once it has said so.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // A SIGTERM sent before the program is ready to ignore it would simply end it, and the stop
  // would look like an ordinary one.
  while (nim::test::ReadFile(control_.OutputFile("STUBBORN")).find("running") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(10));
  }
  const auto before = std::chrono::steady_clock::now();
  const ServiceAnswer stopped = control.Stop("STUBBORN");
  EXPECT_EQ(stopped.status, ServiceStatus::kAccepted) << Describe(stopped);
  EXPECT_EQ(stopped.detail, "STUBBORN did not end within 300 ms of SIGTERM and was killed");
  EXPECT_GE(std::chrono::steady_clock::now() - before, milliseconds(300));  // the grace was given
  EXPECT_FALSE(Alive(started.pid));
  // SIGKILL cannot be caught, so this line in the output proves that SIGTERM was sent first.
  EXPECT_NE(nim::test::ReadFile(control_.OutputFile("STUBBORN")).find("SIGTERM ignored"), std::string::npos);
  EXPECT_EQ(control_.Query("STUBBORN").status, ServiceStatus::kNotRunning);
}

TEST_F(ServiceControlTest, UnknownNamesAndBadDeclarationsFail) {
  const std::string good = "program=service_test_program\n";
  // Each reason is a fragment looked for in the answer's detail. The malformed names are declared
  // as sections under the very same name, so it is the name check that must refuse them, not a
  // failed lookup.
  const struct {
    const char* name;
    std::string services;  // empty: no services.ini at all
    const char* reason;
  } cases[] = {
      {"NOPE", "[TERVAK]\n" + good, "no service \"NOPE\" is declared"},
      {"TERVAK", "", "does not exist"},
      {"../TERVAK", "[../TERVAK]\n" + good, "is not a service name"},
      {"a/b", "[a/b]\n" + good, "is not a service name"},
      {"", "[TERVAK]\n" + good, "1 to 64 characters"},
      {"TERVAK", "[TERVAK]\nfolder=/tmp\n", "no program is given"},
      {"TERVAK", "[TERVAK]\nprogram=missing_program\n", "is not an executable file of"},
      {"TERVAK", "[TERVAK]\nprogram=../bin/service_test_program\n", "must be a bare name"},
      {"TERVAK", "[TERVAK]\nprogram=/bin/sleep\n", "must be a bare name"},
      {"TERVAK", "[TERVAK]\n" + good + "folder=/nonexistent/folder\n", "the folder /nonexistent/folder does not exist"},
      {"TERVAK", "[TERVAK]\n" + good + "folder=relative\n", "is not an absolute path"},
      {"TERVAK", "[TERVAK]\n" + good + "argument1=a\nargument3=c\n", "argument2 is missing before argument3"},
      {"TERVAK", "[TERVAK]\n" + good + "argument0=a\n", "unknown key argument0"},
      {"TERVAK", "[TERVAK]\n" + good + "arguments=a b\n", "unknown key arguments"},
      {"TERVAK", "[TERVAK]\n" + good + "argument1=a\nargument1=b\n", "argument1 is given twice"},
      {"TERVAK", "[TERVAK]\n" + good + "argument1\n", "is not a key=value entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.services);
    // Clears away the previous case's file, so that the case with an empty text really runs
    // without a services.ini.
    std::remove(root_.File("services.ini").c_str());
    if (!c.services.empty()) Declare(c.services);
    const ServiceAnswer started = Start(c.name);
    EXPECT_EQ(started.status, ServiceStatus::kFailed);
    EXPECT_NE(started.detail.find(c.reason), std::string::npos) << started.detail;
    EXPECT_EQ(started.pid, 0);
  }
  // An unknown name fails whatever the request.
  Declare("[TERVAK]\n" + good);
  // Only the name is at fault here, as the file is well-formed. A query or stop must report that
  // as a failure and not as a service that is not running.
  EXPECT_EQ(control_.Query("NOPE").status, ServiceStatus::kFailed);
  EXPECT_EQ(control_.Stop("NOPE").status, ServiceStatus::kFailed);
  EXPECT_FALSE(nim::ini::FileExists(control_.PidFile("NOPE")));
}

TEST_F(ServiceControlTest, ProgramThatEndsAtOnceFailsWithWhatItSaid) {
  Declare("[QUITTER]\nprogram=service_test_program\nargument1=--exit\nargument2=3\n");
  // A settle time long enough for a loaded machine; the program's end cuts it short.
  ServiceSettings settings = Settings();
  // Start has to notice the end of the program by itself; one that sat out the whole settle time
  // would hold the test for 30 seconds.
  settings.settle = std::chrono::seconds(30);
  LocalServiceControl control(settings);
  const ServiceAnswer started = control.Start("QUITTER");
  EXPECT_EQ(started.status, ServiceStatus::kFailed);
  // The quoted part is what the program itself printed before it ended, so the user sees its own
  // reason.
  EXPECT_NE(started.detail.find("QUITTER ended at once: \"refusing to run: no settings\""), std::string::npos)
      << started.detail;
  // A failed start must leave no record behind, or a later request would find a pid that belongs
  // to nothing.
  EXPECT_FALSE(nim::ini::FileExists(control_.PidFile("QUITTER")));
  EXPECT_EQ(control_.Query("QUITTER").status, ServiceStatus::kNotRunning);
}

TEST_F(ServiceControlTest, ConcurrentStartsRunOneProcess) {
  Declare("[ONCE]\nprogram=service_test_program\n");
  // Noted once by hand, because the threads call control_.Start directly: the fixture's Start
  // appends to started_, which no lock guards.
  started_.push_back("ONCE");
  // Sized before the threads begin and never resized, so each thread can write to its own element
  // through a reference without a lock.
  std::vector<ServiceAnswer> answers(4);
  std::vector<std::thread> threads;
  for (auto& answer : answers) threads.emplace_back([&] { answer = control_.Start("ONCE"); });
  // All four must be joined before the answers are read.
  for (auto& t : threads) t.join();
  for (const auto& answer : answers) {
    EXPECT_EQ(answer.status, ServiceStatus::kAccepted) << Describe(answer);
    // One pid in all four answers means that one call started the process and the others found it
    // running; two processes would show as two pids.
    EXPECT_EQ(answer.pid, answers[0].pid);
  }
  EXPECT_EQ(control_.Stop("ONCE").status, ServiceStatus::kAccepted);
  // With the single recorded process stopped, the pid that every caller was given must be gone.
  EXPECT_FALSE(Alive(answers[0].pid));
}

}  // namespace
