// The mailer against the SMTP stand-in and the outside mail program's
// stand-in (a fake java that records its arguments).
#include "admin/mail/mailer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/messenger.h"
#include "protocol/text_scrambler.h"
#include "smtp_stand_in.h"
#include "support/temp_dir.h"

namespace nim::admin {
namespace {

namespace fs = std::filesystem;
using nim::sim::SmtpStandIn;
using nim::test::ReadFile;
using nim::test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The bars and colons in this line must reach the mail text unchanged, so the tests compare
// against the whole string.
constexpr const char* kLine = "-E:01/02/24-10:00:00 broke|DSM|dsmA|TID:1044";
// The space matters: the manual way has to hand this over as one argument, and a command line
// joined from pieces would split it in two.
constexpr const char* kPassword = "s3cret pw";

// Collects the texts the process-wide messenger reports, so that tests can check what the mailer
// logged. The first Get() installs the handler; the object is made with new and not deleted,
// because the handler keeps a pointer to it for the rest of the process. All tests in the process
// therefore share one log, and a test that looks for its own text depends on Clear() having run
// before.
class LoggedTexts {
 public:
  static LoggedTexts& Get() {
    static LoggedTexts* log = [] {
      auto* made = new LoggedTexts;
      protocol::GetMessenger().setMsgHandler([made](int, const char* text) {
        // The handler, Clear() and All() take the same mutex, so a text logged from another thread
        // cannot change the string while it is being read.
        std::lock_guard<std::mutex> lock(made->mutex_);
        made->all_ += std::string(text) + "\n";
      });
      return made;
    }();
    return *log;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    all_.clear();
  }
  std::string All() {
    std::lock_guard<std::mutex> lock(mutex_);
    return all_;
  }

 private:
  std::mutex mutex_;
  std::string all_;
};

// The runs the fake java recorded, each its argument vector.
std::vector<std::vector<std::string>> RecordedRuns(const std::string& path) {
  std::vector<std::vector<std::string>> runs;
  // A record file that does not exist counts as no runs, which lets a test state that java was
  // never started.
  const std::string text = fs::exists(path) ? ReadFile(path) : "";
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    int count = 0;
    // A run is a header "run N", then N arguments, each written as length, colon, bytes and one
    // closing byte. With "run 2\n4:-jar\n1:x\n" the arguments start at 6, the colon is at 7, the
    // four bytes "-jar" start at 8, and the next argument starts at 7+1+4+1 = 13. Because the
    // length is given, an argument may itself hold colons or line breaks.
    if (std::sscanf(text.substr(at, end - at).c_str(), "run %d", &count) != 1) break;
    at = end + 1;
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) {
      const size_t colon = text.find(':', at);
      const size_t length = std::stoul(text.substr(at, colon - at));
      args.push_back(text.substr(colon + 1, length));
      at = colon + 1 + length + 1;
    }
    runs.push_back(args);
  }
  return runs;
}

class MailerTest : public ::testing::Test {
 protected:
  MailerTest() : dir_("mailer") {
    fs::create_directories(Root());
    fs::create_directories(Programs());
    fs::create_directories(dir_.File("jdk/bin"));
    fs::create_directories(dir_.File("record"));
    fs::create_symlink(FAKE_JAVA, dir_.File("jdk/bin/java"));
    setenv("JAVA_HOME", dir_.File("jdk").c_str(), 1);
    setenv("FAKE_JAVA_RECORD", RecordPath().c_str(), 1);
    // Environment variables outlive a test and the tests do not restore them. Without these two
    // lines an exit code of 3 or a sleep of 60 seconds would carry over into the next test of the
    // same process.
    unsetenv("FAKE_JAVA_EXIT");
    unsetenv("FAKE_JAVA_SLEEP_MS");
    LoggedTexts::Get().Clear();
    environment_.settingsFolder = Root();
    environment_.programsFolder = Programs();
    environment_.smtpTimeout = 3000ms;
    WriteSmtpSettings(smtp_.port());
  }
  std::string Root() const { return dir_.File("root"); }
  std::string Programs() const { return dir_.File("programs"); }
  std::string RecordPath() const { return dir_.File("record/java.record"); }
  void WriteSmtpSettings(int port) {
    // The temporary stream truncates the file and closes it at the end of the statement, so the
    // settings are complete on disk before a following Send() reads them. A second call replaces
    // the earlier settings entirely.
    std::ofstream(Root() + "/Ostrel.ini")
        << "[mail]\nserver=127.0.0.1\nport=" << port
        << "\naccount=router\n@password=" << protocol::ScrambleText(kPassword) << "\nsender=router@example.org\n";
  }
  // The console's thirteen fields for target 7, with the given mode.
  void WriteManualSettings(const std::string& mode, const std::string& message = "Alert from Nimbrel") {
    // The value starts with a bar, so the mode is the first field after it. The password is stored
    // scrambled, and the two closing "x" fields are the proxy port and the proxy server.
    std::ofstream(Root() + "/Varnel_Mail_manual.ini")
        << "[7]\nName=|" << mode << "|UseSSL=true|acct|from@example.org|2525|mail.example.org|" << message << "|"
        << protocol::ScrambleText(kPassword) << "|Nimbrel alert|a@example.org,b@example.org|x|x\n";
  }
  // Tests read the log and the record file straight after this returns, so the delivery must have
  // succeeded or been given up by then.
  void Send(const std::string& address, const std::string& text, const std::string& name, const std::string& id) {
    MailSender({address, text, name, id}, environment_);
  }

  TempDir dir_;
  SmtpStandIn smtp_;
  MailerEnvironment environment_;
};

TEST_F(MailerTest, ANamedRecipientGetsOneMailByOriginatorRouter) {
  Send("ops@example.org", kLine, "Ops Team", "3");
  ASSERT_TRUE(smtp_.WaitForMessages(1, 5s));
  const auto messages = smtp_.Messages();
  ASSERT_EQ(messages.size(), 1u);
  // The envelope sender is the "sender" setting, while the login uses "account" and the
  // unscrambled "@password".
  EXPECT_EQ(messages[0].mailFrom, "router@example.org");
  EXPECT_THAT(messages[0].rcptTo, ElementsAre("ops@example.org"));
  EXPECT_EQ(messages[0].user, "router");
  EXPECT_EQ(messages[0].password, kPassword);
  const std::string& data = messages[0].data;
  EXPECT_THAT(data, HasSubstr("From: \"Router\" <router@example.org>\r\n"));
  EXPECT_THAT(data, HasSubstr("To: \"Ops Team\" <ops@example.org>\r\n"));
  EXPECT_THAT(data, HasSubstr("Subject: ALERT: ZQMMessageEvent!\r\n"));
  // The empty line ends the headers, so this also proves that the text is the body and not part of
  // a header.
  EXPECT_THAT(data, HasSubstr("\r\n\r\n" + std::string(kLine) + "\r\n"));
  EXPECT_THAT(LoggedTexts::Get().All(), HasSubstr("GW mail sent to: ops@example.org"));
}

TEST_F(MailerTest, ARefusedLoginIsRetriedOnce) {
  struct Case {
    int refused;
    size_t delivered;
  } const cases[] = {{1, 1}, {2, 0}};
  for (const Case& c : cases) {
    SmtpStandIn smtp;
    WriteSmtpSettings(smtp.port());
    smtp.RefuseLogins(c.refused);
    LoggedTexts::Get().Clear();
    Send("ops@example.org", kLine, "Ops", "1");
    EXPECT_EQ(smtp.LoginAttempts(), 2) << c.refused;
    EXPECT_EQ(smtp.Messages().size(), c.delivered) << c.refused;
    if (c.delivered == 0) {
      EXPECT_THAT(LoggedTexts::Get().All(), HasSubstr("GW mail to ops@example.org failed after 2 attempt(s)"));
    }
  }
}

TEST_F(MailerTest, AStalledOrDroppingServerIsGivenUpAndLogged) {
  // The fixture's 3000 ms would let a single stalled wait use up the three seconds allowed below,
  // so the timeout is cut to a tenth of that.
  environment_.smtpTimeout = 300ms;
  for (const auto fault : {SmtpStandIn::Fault::kStallAtData, SmtpStandIn::Fault::kStallAfterGreeting,
                           SmtpStandIn::Fault::kDropAtGreeting}) {
    smtp_.SetFault(fault);
    LoggedTexts::Get().Clear();
    const auto start = std::chrono::steady_clock::now();
    Send("ops@example.org", kLine, "Ops", "1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_THAT(LoggedTexts::Get().All(), HasSubstr("GW mail to ops@example.org failed")) << static_cast<int>(fault);
  }
  // A stall at the data step comes after the recipient was named, yet it must not count as a
  // delivered mail either.
  EXPECT_TRUE(smtp_.Messages().empty());
}

TEST_F(MailerTest, WithoutAServerInTheSettingsNothingIsSent) {
  std::ofstream(Root() + "/Ostrel.ini") << "[mail]\nport=25\n";
  Send("ops@example.org", kLine, "Ops", "1");
  EXPECT_THAT(LoggedTexts::Get().All(), HasSubstr("VARNEL: failed to load mapi.dll properly!"));
  // Counting connections is stricter than counting messages: without a server in the settings the
  // mailer must not even open a connection.
  EXPECT_EQ(smtp_.Connections(), 0);
  // A job without an address sends nothing at all.
  WriteSmtpSettings(smtp_.port());
  // The settings are complete again, so the empty address is the only thing left that can stop
  // this mail.
  Send("", kLine, "Ops", "1");
  EXPECT_EQ(smtp_.Connections(), 0);
}

TEST_F(MailerTest, TheManualWayRunsTheMailProgramWithTheElevenValues) {
  WriteManualSettings("Manual=YES");
  // The id "7" selects section [7], and the recipients come from that section, so the address
  // given here must not show up in the run.
  Send("ignored@example.org", std::string(kLine) + "\r\nsecond line\nthird", "", "7");
  const auto runs = RecordedRuns(RecordPath());
  ASSERT_EQ(runs.size(), 1u);
  // The settings' message, " Details: " and the mail text form one last argument. Line breaks are
  // removed without a space in their place, so "\r\nsecond line\nthird" becomes "second
  // linethird".
  EXPECT_THAT(runs[0], ElementsAre("-jar", Programs() + "/ZQMmailer.jar", "x", "x", "mail.example.org", "2525", "acct",
                                   kPassword, "from@example.org", "a@example.org,b@example.org", "UseSSL=true",
                                   "Nimbrel alert",
                                   "Alert from Nimbrel Details: " + std::string(kLine) + "second linethird"));
  EXPECT_EQ(smtp_.Connections(), 0);
  // No file the mailer may write holds the password.
  for (const auto& folder : {Root(), Programs(), fs::current_path().string()}) {
    for (const auto& entry : fs::directory_iterator(folder)) {
      // Only regular files directly in each folder are read. The settings files in Root() are
      // among them and pass because they hold the password in scrambled form.
      if (!entry.is_regular_file()) continue;
      EXPECT_THAT(ReadFile(entry.path().string()), Not(HasSubstr(kPassword))) << entry.path();
    }
  }
}

TEST_F(MailerTest, AHostileMailTextStaysOneArgument) {
  WriteManualSettings("Manual=YES");
  // Each part would create a file if a shell read it: x through "&", y through "$( )" and z
  // through the backticks. The quotes would first have to end the argument.
  const std::string hostile = "\" & touch x & echo \"$(touch y)`touch z`";
  Send("a@example.org", hostile, "", "7");
  const auto runs = RecordedRuns(RecordPath());
  ASSERT_EQ(runs.size(), 1u);
  // Thirteen is "-jar", the jar's path and the eleven values; a text split at its quotes or spaces
  // would give more.
  ASSERT_EQ(runs[0].size(), 13u);
  EXPECT_EQ(runs[0].back(), "Alert from Nimbrel Details: " + hostile);
  for (const char* name : {"x", "y", "z"}) {
    // The relative name looks in the test's working folder, where a command started by the mailer
    // would most likely leave its file; the next line looks in Root() as well.
    EXPECT_FALSE(fs::exists(name)) << name;
    EXPECT_FALSE(fs::exists(Root() + "/" + name)) << name;
  }
}

TEST_F(MailerTest, TheMailProgramsExitStatusIsLogged) {
  WriteManualSettings("Manual=YES");
  setenv("FAKE_JAVA_EXIT", "3", 1);
  Send("a@example.org", kLine, "", "7");
  // One run shows that a failing exit code is logged but does not start the program a second time.
  EXPECT_EQ(RecordedRuns(RecordPath()).size(), 1u);
  EXPECT_THAT(LoggedTexts::Get().All(), HasSubstr("The mail program for target 7 ended with exit code 3."));
}

TEST_F(MailerTest, AMailProgramThatHangsIsStoppedAtTheBound) {
  WriteManualSettings("Manual=YES");
  setenv("FAKE_JAVA_SLEEP_MS", "60000", 1);
  environment_.programBound = 300ms;
  const auto start = std::chrono::steady_clock::now();
  Send("a@example.org", kLine, "", "7");
  // The fake would sleep for 60 seconds, so returning within ten proves that it was stopped and
  // not waited for, with ample room for a slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_THAT(LoggedTexts::Get().All(), HasSubstr("The mail program for target 7 was stopped after 300 ms."));
}

TEST_F(MailerTest, AJavaHomeMissingOrTooLongRunsNothing) {
  WriteManualSettings("Manual=YES");
  // The longest taken is 99 bytes and its NUL: repeated slashes pad the real folder.
  ASSERT_LT(dir_.path().size() + 4, 99u);
  // The slashes fill the value up to exactly 99 bytes: a folder path of 40 bytes gets 99-40-3 = 56
  // of them before "jdk". The assertion above keeps the subtraction from wrapping around and
  // leaves at least two slashes.
  const std::string longest = dir_.path() + std::string(99 - dir_.path().size() - 3, '/') + "jdk";
  ASSERT_EQ(longest.size(), 99u);
  setenv("JAVA_HOME", longest.c_str(), 1);
  Send("a@example.org", kLine, "", "7");
  EXPECT_EQ(RecordedRuns(RecordPath()).size(), 1u) << LoggedTexts::Get().All();

  struct Case {
    const char* what;
    std::string value;
    bool set;
  } const cases[] = {{"unset", "", false}, {"empty", "", true}, {"100 bytes", longest + "/", true}};
  for (const Case& c : cases) {
    LoggedTexts::Get().Clear();
    if (c.set) {
      setenv("JAVA_HOME", c.value.c_str(), 1);
    } else {
      unsetenv("JAVA_HOME");
    }
    Send("a@example.org", kLine, "", "7");
    // The record file is kept across the cases, so the count stays at the one run made with the
    // 99-byte path.
    EXPECT_EQ(RecordedRuns(RecordPath()).size(), 1u) << c.what;
    EXPECT_THAT(LoggedTexts::Get().All(),
                HasSubstr("Could not query registry key to retrieve Java executable path. Cannot send email "
                          "notification! Key: JAVA_HOME"))
        << c.what;
  }
  // A mail meant for the program does not fall back to SMTP when java cannot be found, although
  // the SMTP settings are usable.
  EXPECT_EQ(smtp_.Connections(), 0);
}

TEST_F(MailerTest, WithoutManualSettingsTheMailGoesBySmtpToTheAddress) {
  // "Manual=NO", a missing section, and an event report (no name, no id).
  WriteManualSettings("Manual=NO");
  Send("seven@example.org", kLine, "", "7");
  Send("eight@example.org", kLine, "", "8");
  Send("report@example.org", "event report", "", "");
  ASSERT_TRUE(smtp_.WaitForMessages(3, 5s));
  const auto messages = smtp_.Messages();
  // The three sends run one after the other, so the mails can be told apart by their position.
  EXPECT_THAT(messages[0].rcptTo, ElementsAre("seven@example.org"));
  EXPECT_THAT(messages[1].rcptTo, ElementsAre("eight@example.org"));
  EXPECT_THAT(messages[2].rcptTo, ElementsAre("report@example.org"));
  // With an empty name the header holds only the address in angle brackets, without an empty pair
  // of quotes before it.
  EXPECT_THAT(messages[2].data, HasSubstr("To: <report@example.org>\r\n"));
  EXPECT_TRUE(RecordedRuns(RecordPath()).empty());
}

TEST_F(MailerTest, HeaderValuesCannotAddHeaders) {
  // The name would add a Bcc header if its line break were kept. The text holds a line with a
  // single dot, which in SMTP ends the data, so the sender has to double the dot and the receiving
  // side removes the extra one.
  Send("ops@example.org", "line\r\n.\r\nafter a lone dot", "Ops\r\nBcc: evil@example.org", "1");
  ASSERT_TRUE(smtp_.WaitForMessages(1, 5s));
  const auto messages = smtp_.Messages();
  EXPECT_THAT(messages[0].data, Not(HasSubstr("\r\nBcc:")));
  EXPECT_THAT(messages[0].rcptTo, ElementsAre("ops@example.org"));
  // A line holding a single dot does not end the message early.
  EXPECT_THAT(messages[0].data, HasSubstr("line\r\n.\r\nafter a lone dot\r\n"));
}

}  // namespace
}  // namespace nim::admin
