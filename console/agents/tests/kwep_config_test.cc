/*
 * Tests reading, checking and rewriting the text of kwep.config, and replacing the file on disk.
 * Passwords are scrambled and then octal escaped, which keeps them printable within a line, and
 * the tests follow them through both directions. A rewrite recognises each line by its keyword,
 * replaces or drops it and copies the others, while two parsers read the result back: one for the
 * login and one for the full settings. The parsers differ in what they leave behind after an
 * error. The file test makes single disk operations fail and checks that the old content survives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "kwep_config.h"
#include "support/temp_dir.h"

namespace nim::varnel {
namespace {

// Characters 32 to 126 in steps of 7. As 7 and 95 have no common factor, any 95 characters in a
// row include every printable one, quotes and backslashes among them. Printable(1, 1) is "!",
// character 33.
std::string Printable(size_t length, size_t offset) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += static_cast<char>(32 + (offset + i * 7) % 95);
  return text;
}

TEST(KwepPasswordTest, EveryPrintablePasswordSurvivesScrambleEscapeAndBack) {
  // Every length from 1 to 255, and every printable character at every
  // position the scrambler tells apart (i mod 32).
  std::vector<std::string> passwords;
  // The length is also the offset, so the passwords do not all start with the same character.
  for (size_t n = 1; n <= 255; ++n) passwords.push_back(Printable(n, n));
  for (size_t k = 0; k < 95; ++k) {
    std::string p;
    // With 95 starting points and 32 positions, each character comes once to each position: at
    // position i, k runs through the whole printable range.
    for (size_t i = 0; i < 32; ++i) p += static_cast<char>(32 + (k + i) % 95);
    passwords.push_back(p);
  }
  for (const std::string& p : passwords) {
    const std::string stored = ScrambleKwepPassword(p);
    // Every byte becomes a backslash and three digits, so 255 characters take 1020 in the file.
    ASSERT_EQ(stored.size(), 4 * p.size()) << p;
    // A scrambled zero byte would be dropped by the unescape.
    ASSERT_EQ(stored.find("\\000"), std::string::npos) << p;
    ASSERT_EQ(UnscrambleKwepPassword(stored), p) << p;
    ASSERT_TRUE(IsStorableKwepPassword(p));
  }
}

TEST(KwepPasswordTest, OneCharacterIsABackslashAndThreeOctalDigits) {
  // The first digit ends at 3 because the largest byte, 255, is 377 in octal.
  EXPECT_TRUE(std::regex_match(ScrambleKwepPassword("a"), std::regex(R"(\\[0-3][0-7][0-7])")));
  // 0x41 is 101 in octal and 0xff is 377; the second shows that bytes are taken as unsigned.
  EXPECT_EQ(OctalEscape(std::string("\x41\xff", 2)), "\\101\\377");
  EXPECT_EQ(OctalUnescape("\\101\\102"), "AB");
  // Zero bytes vanish wherever they stand, which is why the scrambler must not produce one for a
  // storable password.
  EXPECT_EQ(OctalUnescape("\\000\\101\\000"), "A");
  // Older files carry the scrambled bytes themselves.
  EXPECT_EQ(UnscrambleKwepPassword(OctalUnescape(ScrambleKwepPassword("secret"))), "secret");
}

TEST(KwepPasswordTest, WhatTheFileCannotHoldIsRefused) {
  // The two bytes of the UTF-8 letter lie above 126 and the tab lies below 32. The third refusal
  // is for length: 255 is the longest accepted.
  EXPECT_FALSE(IsStorableKwepPassword("p\xC3\xA4ss"));
  EXPECT_FALSE(IsStorableKwepPassword("tab\there"));
  EXPECT_FALSE(IsStorableKwepPassword(std::string(256, 'x')));
  EXPECT_TRUE(IsStorableKwepPassword(""));

  KwepSettings s;
  s.ldapHost = "h";
  std::string message;
  EXPECT_TRUE(CheckKwepSettings(s, &message));
  s.password = "p\xC3\xA4ss";
  EXPECT_FALSE(CheckKwepSettings(s, &message));
  EXPECT_THAT(message, ::testing::HasSubstr("printable ASCII"));
  // The password is made valid again first, so that the name, 3 + 253 = 256 characters, is what
  // the check reports.
  s.password = "ok";
  s.superUser = "cn=" + std::string(253, 'u');
  EXPECT_FALSE(CheckKwepSettings(s, &message));
  EXPECT_THAT(message, ::testing::HasSubstr("SuperUser"));
  // The keystore password counts only when SSL is on.
  s.superUser = "cn=u";
  // One unprintable character, kept for both checks: the same value passes with SSL off and is
  // refused with SSL on.
  s.keystorePassword = "\x01";
  EXPECT_TRUE(CheckKwepSettings(s, &message));
  s.useSsl = true;
  EXPECT_FALSE(CheckKwepSettings(s, &message));
}

TEST(KwepLineTest, LinesAreRecognisedByTheStartOfTheirKeyword) {
  // A keyword matches in any case and may run on, as in "ldapserver". "LocalPort" lacks the SSL
  // ending and stays unrecognised. "keystorePW" makes a password line only at the start; further
  // along, as in a path, it keeps the line from being a keystore line too.
  const std::vector<std::pair<std::string, KwepLineKind>> cases = {
      {"SUPERUSER\tx\ty", KwepLineKind::kSuperUser},
      {"ldapserver x", KwepLineKind::kLdap},
      {"rootdn x", KwepLineKind::kRoot},
      {"runsslserver\ton", KwepLineKind::kRunSslServer},
      {"localportssl\t1", KwepLineKind::kLocalPortSsl},
      {"RemotePortSSL\t1", KwepLineKind::kRemotePortSsl},
      {"keystore\t/a/b", KwepLineKind::kKeystore},
      // The search for "keystorePW" respects case, the keyword test does not.
      {"KEYSTOREPW\t\"x\"", KwepLineKind::kKeystore},
      {"keystorePW\t\"x\"", KwepLineKind::kKeystorePassword},
      {"keystore\t/a/keystorePW.jks", KwepLineKind::kOther},
      {"LocalPort\t4100", KwepLineKind::kOther},
      {"", KwepLineKind::kOther},
  };
  for (const auto& [line, kind] : cases) EXPECT_EQ(RecogniseKwepLine(line), kind) << line;
  EXPECT_EQ(StripLeadingSpace(" \t rootdn x"), "rootdn x");
}

// The local SSL port is 4011 and not the default 4010, so a test can tell a written value from a
// fallback.
KwepSettings NewSettings(bool ssl) {
  KwepSettings s;
  s.superUser = "cn=new";
  s.password = "pw";
  s.ldapHost = "ldap.example";
  s.ldapPort = "389";
  s.baseDn = "o=new";
  s.useSsl = ssl;
  s.localPortSsl = "4011";
  s.remotePortSsl = "637";
  s.keystore = "/k/store";
  s.keystorePassword = "kp";
  return s;
}

TEST(KwepRewriteTest, RewritesRecognisedLinesAndKeepsTheRest) {
  const std::string su = "SuperUser\tcn=new\t\"" + ScrambleKwepPassword("pw") + "\"\n";
  const std::string ldap = "Ldap\t\"ldap.example\"\t389\n";
  const std::string kpw = "keystorePW\t\"" + ScrambleKwepPassword("kp") + "\"\n";
  // The order in which missing SSL lines are appended, without the RunSSLServer line that comes
  // before them.
  const std::string ssl_lines = "LocalPortSSL\t4011\nremoteportSSL\t637\nkeystore\t/k/store\n" + kpw;
  const std::string long_line(600, 'z');
  struct Case {
    const char* what;
    std::string before;
    bool ssl;
    std::string after;
  };
  // RunSSLServer is added whenever it is missing, but SuperUser, Ldap and Root are not: the first
  // case ends without them. In the KEYSTOREPW case the line turns into the keystore line, so the
  // password line still counts as missing and is appended at the end.
  const std::vector<Case> cases = {
      {"unknown lines lose only their leading blanks", "  # note\n\tLocalPort\t4100  \n", false,
       "# note\nLocalPort\t4100  \nRunSSLServer\toff\n"},
      {"a word beginning with root is a root line", "  rootdn x\n", false, "Root\to=new\nRunSSLServer\toff\n"},
      {"login lines are written anew", "superuser\told\t\"x\"\nLDAP\t\"h\"\t1\nRunSSLServer\ton\n", false,
       su + ldap + "RunSSLServer\toff\n"},
      {"a capitalised KEYSTOREPW line is a keystore line", "KEYSTOREPW\t\"old\"\n", true,
       "keystore\t/k/store\nRunSSLServer\ton\nLocalPortSSL\t4011\nremoteportSSL\t637\n" + kpw},
      {"a keystore path holding keystorePW is copied", "keystore\t/x/keystorePW.jks\n", false,
       "keystore\t/x/keystorePW.jks\nRunSSLServer\toff\n"},
      {"SSL off drops the four SSL lines",
       "RunSSLServer\ton\nLocalPortSSL\t1\nremoteportSSL\t2\nkeystore\t/k\nkeystorePW\t\"x\"\n", false,
       "RunSSLServer\toff\n"},
      {"SSL on appends the missing SSL lines in order", "remoteportSSL\t2\nRunSSLServer\toff\n", true,
       "remoteportSSL\t637\nRunSSLServer\ton\nLocalPortSSL\t4011\nkeystore\t/k/store\n" + kpw},
      {"an empty file gets RunSSLServer", "", false, "RunSSLServer\toff\n"},
      {"an empty file with SSL gets every SSL line", "", true, "RunSSLServer\ton\n" + ssl_lines},
      {"a long line stays one line", long_line + "\n", false, long_line + "\nRunSSLServer\toff\n"},
      {"a last line without its end keeps its own line", "LocalPort\t4100", false,
       "LocalPort\t4100\nRunSSLServer\toff\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(RewriteKwepText(c.before, NewSettings(c.ssl)), c.after) << c.what;
}

TEST(KwepRewriteTest, ReplaceRootTouchesOnlyRootLines) {
  // " ROOTX" is a root line by its beginning. Two root lines both become the new one; they are not
  // merged.
  EXPECT_EQ(ReplaceKwepRoot("  root\to=old\nLdap\t\"h\"\t1\n ROOTX\n", "o=new"),
            "Root\to=new\nLdap\t\"h\"\t1\nRoot\to=new\n");
  // Without a root line none is added.
  EXPECT_EQ(ReplaceKwepRoot("Ldap\t\"h\"\t1\n", "o=new"), "Ldap\t\"h\"\t1\n");
}

TEST(KwepRewriteTest, WrittenSettingsReadBackWhole) {
  for (bool ssl : {false, true}) {
    KwepSettings written = NewSettings(ssl);
    // The longest password allowed. It contains quotes and backslashes, which would upset the
    // quoted field if they were not escaped.
    written.password = Printable(255, 3);
    written.keystorePassword = Printable(200, 5);
    // The three login lines must be there beforehand, since a rewrite replaces them but does not
    // append them.
    const std::string text = RewriteKwepText("SuperUser\tx\t\"\"\nLdap\t\"h\"\t1\nRoot\tr\n", written);
    KwepSettings read;
    std::string error;
    ASSERT_TRUE(ParseKwepSettings(text, &read, &error)) << error;
    EXPECT_EQ(read.superUser, written.superUser);
    EXPECT_EQ(read.password, written.password);
    EXPECT_EQ(read.ldapHost, written.ldapHost);
    EXPECT_EQ(read.ldapPort, written.ldapPort);
    EXPECT_EQ(read.baseDn, written.baseDn);
    EXPECT_EQ(read.useSsl, ssl);
    // With SSL off the ports were not written, so reading gives the defaults and not the 4011 and
    // 637 of the settings.
    if (ssl) {
      EXPECT_EQ(read.keystorePassword, written.keystorePassword);
      EXPECT_EQ(read.localPortSsl, "4011");
    } else {
      EXPECT_EQ(read.localPortSsl, kDefaultLocalPortSsl);
      EXPECT_EQ(read.remotePortSsl, kDefaultRemotePortSsl);
    }
    KwepLogin login;
    ASSERT_TRUE(ParseKwepLogin(text, &login, &error));
    EXPECT_EQ(login.password, written.password);
  }
}

TEST(KwepReadTest, LoginTakesTheLastLineOfEachKind) {
  // The first line has blanks around its fields and a carriage return; the second has no quotes
  // and replaces both of its values.
  const std::string text = " SuperUser\tcn=a \t\"" + ScrambleKwepPassword("one") + "\"  \r\n" +
                           "SuperUser\tcn=b\t" + ScrambleKwepPassword("two") + "\n" +
                           "Ldap\t\"ldap.host\"  \t 389 \r\n" + "other\tline\n";
  KwepLogin login;
  // Success must clear an old root when the text has no root line.
  login.root = "stale";
  std::string error;
  ASSERT_TRUE(ParseKwepLogin(text, &login, &error));
  EXPECT_EQ(login.superUser, "cn=b");
  EXPECT_EQ(login.password, "two");  // unquoted values are read as they stand
  EXPECT_EQ(login.ldapHost, "ldap.host");
  // The port starts right after the tab, so its leading blank stays; trailing blanks and the
  // carriage return are removed.
  EXPECT_EQ(login.ldapPort, " 389");
  EXPECT_EQ(login.root, "");  // no root line
}

TEST(KwepReadTest, ALineWithoutItsTabsIsRefusedWithItsMessage) {
  // SuperUser and Ldap need two tabs and Root one. The first and third cases have the first tab
  // but lack the second.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SuperUser\tcn=a", "Error while parsing 'SuperUser' entry"},
      {"SuperUser cn=a", "Error while parsing 'SuperUser' entry"},
      {"Ldap\t\"h\"", "Error while parsing 'Ldap' entry"},
      {"Root o=x", "Error while parsing 'Root' entry"},
  };
  for (const auto& [line, message] : cases) {
    KwepLogin login;
    // The login is filled only once the whole text has parsed: neither the old name nor the empty
    // root changes, although the valid Root line comes first.
    login.superUser = "kept";
    std::string error;
    EXPECT_FALSE(ParseKwepLogin("Root\to=r\n" + line + "\n", &login, &error)) << line;
    EXPECT_EQ(error, message);
    EXPECT_EQ(login.superUser, "kept");
    EXPECT_EQ(login.root, "");
  }
  // The messages are compared exactly, and they differ in their ending: a blank and a line feed, a
  // line feed alone, or nothing.
  const std::vector<std::pair<std::string, std::string>> settings_cases = {
      {"RunSSLServer on", "Error while parsing 'RunSSLServer' entry \n"},
      {"LocalPortSSL 1", "Error while parsing 'LocalPortSSL' entry \n"},
      {"remoteportSSL 1", "Error while parsing 'remoteportSSL' entry"},
      {"keystore x", "Error while parsing keystore entry\n"},
      {"keystorePW x", "Error while parsing keystorePW entry\n"},
  };
  for (const auto& [line, message] : settings_cases) {
    KwepSettings s;
    std::string error;
    // Unlike the login parser, this one stores values as it goes, so a failure leaves the settings
    // partly filled and a caller must not take them as complete.
    EXPECT_FALSE(ParseKwepSettings("Root\to=r\n" + line + "\nLdap\t\"h\"\t1\n", &s, &error)) << line;
    EXPECT_EQ(error, message);
    EXPECT_EQ(s.baseDn, "o=r");  // what came before stays
    EXPECT_EQ(s.ldapHost, "");   // what came after is not read
  }
}

TEST(KwepReadTest, SslSettingsAndTheirDefaults) {
  KwepSettings s;
  std::string error;
  // The switch is read in any case and with a trailing blank; the missing local port falls back to
  // its default.
  ASSERT_TRUE(ParseKwepSettings("RunSSLServer\tON \nremoteportSSL\t700\n", &s, &error));
  EXPECT_TRUE(s.useSsl);
  EXPECT_EQ(s.localPortSsl, "4010");
  EXPECT_EQ(s.remotePortSsl, "700");
}

// Files that fail on request.
class FailingFiles : public KwepFiles {
 public:
  // The flag is tested first, so a requested failure leaves the disk untouched; otherwise the real
  // write runs.
  bool Write(const std::string& path, const std::string& text) override {
    return !fail_write && KwepFiles::Write(path, text);
  }
  bool Rename(const std::string& from, const std::string& to) override {
    return !fail_rename && KwepFiles::Rename(from, to);
  }
  bool fail_write = false;
  bool fail_rename = false;
};

TEST(KwepFileTest, ARewriteReplacesTheFileWholeOrNotAtAll) {
  test::TempDir dir;
  const std::string old_text = "Root\to=old\nLocalPort\t4100\n";
  dir.Write("kwep.config", old_text);
  auto to_new = [](const std::string& text) { return ReplaceKwepRoot(text, "o=new"); };
  FailingFiles files;
  // Here the new text has been written beside the file but cannot take its place, so the result
  // differs from the one for a failed write below.
  files.fail_rename = true;
  EXPECT_EQ(RewriteKwepFile(files, dir.path(), to_new), KwepRewrite::kNotReplaced);
  EXPECT_EQ(test::ReadFile(dir.File("kwep.config")), old_text);
  // Cleared before the other flag is set, so each result belongs to one failing operation.
  files.fail_rename = false;
  files.fail_write = true;
  EXPECT_EQ(RewriteKwepFile(files, dir.path(), to_new), KwepRewrite::kNoTemp);
  EXPECT_EQ(test::ReadFile(dir.File("kwep.config")), old_text);
  files.fail_write = false;
  // A folder with a trailing slash leads to the same file.
  EXPECT_EQ(RewriteKwepFile(files, dir.path() + "/", to_new), KwepRewrite::kDone);
  EXPECT_EQ(test::ReadFile(dir.File("kwep.config")), "Root\to=new\nLocalPort\t4100\n");
  EXPECT_EQ(RewriteKwepFile(files, dir.File("missing"), to_new), KwepRewrite::kNoFile);
  // An empty folder gives the bare name; a slash in front would point to the root of the file
  // system.
  EXPECT_EQ(KwepFilePath(""), "kwep.config");
}

}  // namespace
}  // namespace nim::varnel
