/*
 * Checks how a mail target's fields are validated, written to the manual settings file and read
 * back. AcceptMailSettings validates first, writes a record only for a manual target, and then
 * blanks the recipient name as its mark. The record is a bar-separated line under the target's
 * number, shared by the console's reader and the service's, so both are run on the same text.
 * Field order, the "x" for an empty proxy and the scrambled password are therefore a format that
 * both sides depend on.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "admin/mail/manual_settings.h"
#include "ini/ini_file.h"
#include "mail_settings.h"
#include "protocol/text_scrambler.h"
#include "support/temp_dir.h"

namespace nim::varnel {
namespace {

namespace fs = std::filesystem;

// A manual target that passes every check, from which the tests change one thing at a time. The
// proxy fields stay empty, and the recipient name keeps its default until the target is accepted.
// The password contains a bar so that a record storing it unscrambled would split in the wrong
// place.
MailSettingsFields ManualTarget() {
  MailSettingsFields f = NewTargetFields("7");
  f.mode = MailMode::kManual;
  f.useSSL = true;
  f.account = "acct";
  f.fromAddress = "from@x.org";
  f.mailPort = "25";
  f.mailServer = "smtp.x.org";
  f.message = "msg";
  f.password = "s3cret|pw";
  f.subject = "subj";
  f.toAddresses = "a@b.org,c@d.org";
  return f;
}

// A file that cannot be opened gives an empty string, in which any search fails; the caller first
// makes sure that the file loads.
std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MailSettingsTest, NewTargetDefaults) {
  const MailSettingsFields f = NewTargetFields("3");
  EXPECT_EQ(f.number, "3");
  EXPECT_EQ(f.mode, MailMode::kAuto);
  EXPECT_EQ(f.recipientAddress, "SMTP:");
  EXPECT_EQ(f.mailPort, "25");
  EXPECT_EQ(f.recipientName, "ZQM Administrator");
  EXPECT_EQ(f.messageType, "All");
  EXPECT_EQ(f.deviceClass, "All");
  EXPECT_EQ(f.severity, "Error");
  EXPECT_EQ(f.deviceId, "All");
}

TEST(MailSettingsTest, ManualTargetIsWrittenForTheServiceAndReadBack) {
  nim::test::TempDir dir("mailset");
  const std::string path = dir.File(kManualMailFileName);
  MailSettingsFields f = ManualTarget();
  std::string refusal;
  ASSERT_TRUE(AcceptMailSettings(path, &f, &refusal)) << refusal;
  EXPECT_EQ(f.recipientName, "");  // the mark of a manual target

  ini::IniDocument doc;
  ASSERT_EQ(ini::LoadDocument(path, &doc), ini::ReadStatus::kOk);
  std::string record;
  // The section is the target's number and the key is "Name".
  ASSERT_TRUE(doc.GetValue("7", "Name", &record));
  // The leading bar leaves an empty first field. Both proxy fields are empty here and are written
  // as "x", so the record keeps its full count of fields.
  EXPECT_EQ(record, "|Manual=YES|UseSSL=true|acct|from@x.org|25|smtp.x.org|msg|" +
                        protocol::ScrambleText("s3cret|pw") + "|subj|a@b.org,c@d.org|x|x");
  EXPECT_EQ(FileText(path).find("s3cret"), std::string::npos) << "the clear password reached the file";

  // The service's reader takes the same fields.
  const admin::ManualMailSettings service = admin::SplitManualSettings(record);
  EXPECT_TRUE(service.manual);
  // The service keeps the whole "UseSSL=true" token and the "x", because it hands them on to the
  // mail program; the console turns them into a bool and an empty string, as checked further down.
  EXPECT_EQ(service.useSSL, "UseSSL=true");
  EXPECT_EQ(service.password, "s3cret|pw");
  EXPECT_EQ(service.toAddresses, "a@b.org,c@d.org");
  EXPECT_EQ(service.proxyServer, "x");

  // Only the number is set, so everything compared below was read from the file.
  MailSettingsFields back;
  back.number = "7";
  ReadManualRecord(path, &back);
  EXPECT_EQ(back.mode, MailMode::kManual);
  EXPECT_TRUE(back.useSSL);
  EXPECT_EQ(back.account, "acct");
  EXPECT_EQ(back.fromAddress, "from@x.org");
  EXPECT_EQ(back.mailPort, "25");
  EXPECT_EQ(back.mailServer, "smtp.x.org");
  EXPECT_EQ(back.message, "msg");
  EXPECT_EQ(back.password, "s3cret|pw");
  EXPECT_EQ(back.subject, "subj");
  EXPECT_EQ(back.toAddresses, "a@b.org,c@d.org");
  EXPECT_EQ(back.proxyPort, "");
  EXPECT_EQ(back.proxyServer, "");

  // Another target's record and the rest of the file stay.
  MailSettingsFields other = ManualTarget();
  // A second number in the same file must add a section rather than replace the first. Real proxy
  // values are stored as given, without the "x".
  other.number = "8";
  other.useSSL = false;
  other.proxyServer = "proxy.x.org";
  other.proxyPort = "1080";
  ASSERT_TRUE(AcceptMailSettings(path, &other, &refusal)) << refusal;
  MailSettingsFields again;
  again.number = "8";
  ReadManualRecord(path, &again);
  EXPECT_FALSE(again.useSSL);
  EXPECT_EQ(again.proxyServer, "proxy.x.org");
  EXPECT_EQ(again.proxyPort, "1080");
  ASSERT_TRUE(ini::LoadDocument(path, &doc) == ini::ReadStatus::kOk && doc.GetValue("7", "Name", &record));
}

// The file holds the scrambled SMTP password: neither a new file nor one an
// earlier write left readable to others is readable but by its owner.
TEST(MailSettingsTest, TheManualFileIsTheOwnersAlone) {
  nim::test::TempDir dir("mailmode");
  const std::string path = dir.File(kManualMailFileName);
  MailSettingsFields f = ManualTarget();
  std::string refusal;
  ASSERT_TRUE(AcceptMailSettings(path, &f, &refusal)) << refusal;
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // Opens the file up to group and others, so the next write has to narrow an existing file and
  // not merely create a new one with the right mode.
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::others_read);
  // A new number makes this a write to a file that already holds another record.
  f.number = "8";
  ASSERT_TRUE(AcceptMailSettings(path, &f, &refusal)) << refusal;
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(MailSettingsTest, RecordsAreReadWithoutRegardToCase) {
  MailSettingsFields f;
  // Text before the first bar is ignored, the keywords match in any case, and a capital "X" also
  // means no proxy.
  ParseManualRecord("ignored|manual=yes|USESSL=TRUE|a|f@x.org|25|s|m|" + protocol::ScrambleText("p") +
                        "|subj|t@x.org|X|X",
                    &f);
  EXPECT_EQ(f.mode, MailMode::kManual);
  EXPECT_TRUE(f.useSSL);
  EXPECT_EQ(f.password, "p");
  EXPECT_EQ(f.proxyPort, "");
  EXPECT_EQ(f.proxyServer, "");
  MailSettingsFields automatic;
  // A record that ends after the SSL field is accepted and leaves the target in Auto mode.
  ParseManualRecord("|Manual=NO|UseSSL=false", &automatic);
  EXPECT_EQ(automatic.mode, MailMode::kAuto);
  EXPECT_FALSE(automatic.useSSL);
}

TEST(MailSettingsTest, ChecksInTheirOrder) {
  // One change to a valid manual target and the message expected from it; an empty refusal means
  // that the target is accepted. The changes capture nothing, so plain function pointers can hold
  // them.
  struct Case {
    const char* what;
    void (*change)(MailSettingsFields&);
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"complete", [](MailSettingsFields&) {}, ""},
      {"no subject", [](MailSettingsFields& f) { f.subject.clear(); },
       "You have selected Manual mode and one or more required fields have not been populated."},
      {"no password", [](MailSettingsFields& f) { f.password.clear(); },
       "You have selected Manual mode and one or more required fields have not been populated."},
      {"empty proxy is fine", [](MailSettingsFields& f) { f.proxyServer.clear(); }, ""},
      {"bar in the subject", [](MailSettingsFields& f) { f.subject = "a|b"; },
       "The field \"Subject\" cannot contain \"|\" or a line break."},
      {"line break in the message", [](MailSettingsFields& f) { f.message = "a\nb"; },
       "The field \"Message\" cannot contain \"|\" or a line break."},
      {"bar in the proxy server", [](MailSettingsFields& f) { f.proxyServer = "p|q"; },
       "The field \"Proxy server\" cannot contain \"|\" or a line break."},
      {"bad to", [](MailSettingsFields& f) { f.toAddresses = "a@b.org, c@d.org"; },
       "Invalid To email address specified"},
      {"bad from", [](MailSettingsFields& f) { f.fromAddress = "from"; }, "Invalid From email address specified"},
      {"to before from", [](MailSettingsFields& f) { f.fromAddress = "from"; f.toAddresses = "to"; },
       "Invalid To email address specified"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh target, so changes do not add up.
    MailSettingsFields f = ManualTarget();
    c.change(f);
    EXPECT_EQ(ValidateMailSettings(f), c.refusal) << c.what;
  }
  MailSettingsFields automatic = NewTargetFields("1");
  // The default "SMTP:" is a prefix without an address, so a new target cannot be accepted
  // untouched.
  EXPECT_EQ(ValidateMailSettings(automatic), "Invalid recipient email address specified");
  automatic.recipientAddress = "SMTP:ops@x.org";
  EXPECT_EQ(ValidateMailSettings(automatic), "");
  // This bar would be refused in Manual mode.
  automatic.subject = "manual fields are not checked in Auto mode|";
  EXPECT_EQ(ValidateMailSettings(automatic), "");
}

TEST(MailSettingsTest, RefusedOrUnwritableRecordLeavesTheFileAlone) {
  nim::test::TempDir dir("mailset");
  const std::string path = dir.File(kManualMailFileName);
  MailSettingsFields f = ManualTarget();
  f.subject = "a|b";
  std::string refusal;
  EXPECT_FALSE(AcceptMailSettings(path, &f, &refusal));
  EXPECT_FALSE(fs::exists(path));
  // The name must survive a refusal, since blanking it would mark the target as manual although no
  // record was written.
  EXPECT_EQ(f.recipientName, "ZQM Administrator");

  // A folder that does not exist cannot take the file.
  f = ManualTarget();
  // The folders are not created on the way, so the write fails after validation has passed, and
  // the refusal names the path.
  const std::string missing = dir.File("no/such/folder/") + kManualMailFileName;
  EXPECT_FALSE(AcceptMailSettings(missing, &f, &refusal));
  EXPECT_EQ(refusal, "Could not write " + missing);

  // Auto mode writes nothing.
  MailSettingsFields automatic = NewTargetFields("2");
  automatic.recipientAddress = "SMTP:ops@x.org";
  EXPECT_TRUE(AcceptMailSettings(path, &automatic, &refusal));
  EXPECT_FALSE(fs::exists(path));
  // An Auto target keeps its recipient name, because an empty one would make it look manual.
  EXPECT_EQ(automatic.recipientName, "ZQM Administrator");
}

}  // namespace
}  // namespace nim::varnel
