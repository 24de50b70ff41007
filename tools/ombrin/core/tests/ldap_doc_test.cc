/*
 * Exercises CLDAPDoc from its start through connecting, failing to connect and saving defaults,
 * with recording doubles in place of the user interface. Tests of settings handling use a
 * FakeConnector, while those that need real bind, TLS or open results run LibLdapConnector against
 * a slapd. DocFixture writes the settings file, builds the document over it and starts it, so a
 * test body begins with a started document and reads the outcome from recorded messages and
 * titles. Failures differ in what they leave behind: a refused bind keeps the new connection, a
 * failed open leaves none, and a CA file that cannot be loaded leaves the earlier state.
 */
#include "ldap_doc.h"

#include <gtest/gtest.h>

#include "doc_test_support.h"
#include "recording_prompter.h"
#include "support/free_port.h"
#include "support/slapd.h"
#include "support/temp_dir.h"

namespace nim::ombrin {

namespace {

using test::RecordingPrompter;
using test::RecordingViews;
using test::ScriptedSessionDialog;

const int kDocumentCommands[] = {kCommandDelete, kCommandRefresh, kCommandDetail,
                                 kCommandNew,    kCommandSearch,  kCommandGo};

// The six document commands follow the existence of a connection, not a successful bind, so a
// refused password still expects them enabled. Connect and Settings must be enabled in both
// states, or a user without a connection could not make one.
void ExpectDocumentCommands(const CLDAPDoc& doc, bool enabled) {
  for (int command : kDocumentCommands) EXPECT_EQ(doc.IsCommandEnabled(command), enabled) << command;
  EXPECT_TRUE(doc.IsCommandEnabled(kCommandConnect));
  EXPECT_TRUE(doc.IsCommandEnabled(kCommandSettings));
}

// A document over a settings file of its own, with recording doubles.
class DocFixture {
 public:
  explicit DocFixture(LdapConnector& connector, const std::string& settings = "")
      : settings_path_(dir_.Write("Ombrin.INI", settings)), doc_(prompter_, connector, settings_path_) {
    // The views are attached before Start so that a title set while starting is recorded too.
    doc_.SetViews(&views_);
    doc_.Start();
  }
  CLDAPDoc& doc() { return doc_; }
  RecordingPrompter& prompter() { return prompter_; }
  RecordingViews& views() { return views_; }
  const std::string& settings_path() const { return settings_path_; }

  // Skips the dialog and hands the document a ready form. False covers a refused bind as well as a
  // failed open, so check IsConnected to tell them apart.
  bool Connect(const SessionSettings& session, bool save = false) {
    SessionForm form(session);
    form.set_save_as_default(save);
    return doc_.Connect(form);
  }

 private:
  // Members are built in this order: the folder must exist before the settings file is written
  // into it, and the path and prompter before the document that is constructed from them. The
  // connector belongs to the test, which declares it ahead of the fixture.
  nim::test::TempDir dir_{"ombrin-doc"};
  std::string settings_path_;
  RecordingPrompter prompter_;
  RecordingViews views_;
  CLDAPDoc doc_;
};

// Tests using this depend on the content of the sample schema, such as its Person class and the
// order of its naming attributes.
const std::string kWithSchema = std::string("[General]\nSchemaDefFile=") + OMBRIN_SAMPLES + "/ombrin_schema.ini\n";

TEST(OmbrinDocTest, StartsNotConnectedWithTheSchemasNamingAttributes) {
  test::FakeConnector connector;
  DocFixture f(connector, kWithSchema);
  EXPECT_TRUE(f.prompter().messages.empty());
  EXPECT_EQ(f.doc().title(), "Not connected");
  EXPECT_EQ(f.views().titles, (std::vector<std::string>{"Not connected"}));
  EXPECT_FALSE(f.doc().IsConnected());
  ExpectDocumentCommands(f.doc(), false);
  EXPECT_EQ(f.doc().naming_attributes(), (std::vector<std::string>{"cn", "gwou", "ou", "korvVectorNumber"}));
  EXPECT_NE(f.doc().schema().FindClass("Person"), nullptr);
}

TEST(OmbrinDocTest, IgnoredAttributesMatchWithoutRegardToCase) {
  test::FakeConnector connector;
  DocFixture f(connector, "[Ignored]\nAttr1=userPassword\nAttr2=jpegPhoto\n");
  EXPECT_TRUE(f.doc().IsIgnored("USERPASSWORD"));
  EXPECT_TRUE(f.doc().IsIgnored("jpegphoto"));
  // A listed name with one more character must not match, which rules out a prefix comparison.
  EXPECT_FALSE(f.doc().IsIgnored("userPassword2"));
  EXPECT_FALSE(f.doc().IsIgnored(""));
}

TEST(OmbrinDocTest, APortOfZeroConnectsTo389) {
  test::FakeConnector connector;
  DocFixture f(connector, kWithSchema);
  SessionSettings session;
  session.port = 0;
  ASSERT_TRUE(f.Connect(session));
  ASSERT_EQ(connector.opened.size(), 1u);
  // The zero has to be replaced before the connector is called, and also in the stored session, so
  // that the title shows the port really used.
  EXPECT_EQ(connector.opened[0].port, 389);
  EXPECT_EQ(f.doc().session().port, 389);
  EXPECT_EQ(f.doc().title(), "Connected to 127.0.0.1:389 as cn=admin,o=nimbrel");
  EXPECT_FALSE(f.views().busy_now);
}

TEST(OmbrinDocTest, SavedDefaultsLeaveThePasswordInMemoryOnly) {
  test::FakeConnector connector;
  DocFixture f(connector, kWithSchema);
  ScriptedSessionDialog typed([](SessionForm* form) {
    form->session().host = "ldap.example.com";
    form->session().port = 1389;
    form->session().password = "typed-pw";
    form->session().ssl = true;
    form->session().certificate_path = "/etc/ca.pem";
    form->set_save_as_default(true);
    return true;
  });
  ASSERT_TRUE(f.doc().OnConnect(typed));

  // Searches the raw file text, so the password would be found under whatever key it was written.
  const std::string text = nim::test::ReadFile(f.settings_path());
  EXPECT_EQ(text.find("typed-pw"), std::string::npos);
  for (const char* line : {"Host=ldap.example.com", "Port=1389", "User=cn=admin,o=nimbrel", "Base=o=nimbrel",
                           "CertType=0", "SSL=1", "CertPath=/etc/ca.pem"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }

  // The second dialog must come up filled from the session in memory, password included, since the
  // file does not hold it. Returning false stands for Cancel, so the count of opened connections
  // stays at one.
  ScriptedSessionDialog cancelled([](SessionForm*) { return false; });
  EXPECT_FALSE(f.doc().OnConnect(cancelled));
  ASSERT_EQ(cancelled.shown.size(), 1u);
  EXPECT_EQ(cancelled.shown[0].password, "typed-pw");
  EXPECT_EQ(cancelled.shown[0].host, "ldap.example.com");
  EXPECT_EQ(connector.opened.size(), 1u) << "Cancel changes nothing";

  // Without the check box nothing is written.
  ScriptedSessionDialog unsaved([](SessionForm* form) {
    form->session().host = "other.example.com";
    return true;
  });
  // The first form had saving switched on, so this also checks that the choice does not carry over
  // to a later form.
  f.doc().OnConnect(unsaved);
  EXPECT_EQ(nim::test::ReadFile(f.settings_path()).find("other.example.com"), std::string::npos);
}

TEST(OmbrinDocTest, WithoutSchemaSettingTheStartMessageShowsOnceAndConnectingWorks) {
  nim::test::Slapd::Options options;
  options.suffix = "o=nimbrel";
  options.root_dn = "cn=admin,o=nimbrel";
  nim::test::Slapd slapd(options);
  LibLdapConnector connector(2000);
  DocFixture f(connector);
  EXPECT_EQ(f.prompter().messages, (std::vector<std::string>{"W: Cannot find setting 'SchemaDefFile'!"}));
  EXPECT_TRUE(f.doc().naming_attributes().empty());
  SessionSettings session;
  session.port = slapd.port();
  session.password = "secret";
  ASSERT_TRUE(f.Connect(session));
  // Still one message, so connecting neither repeats the complaint about the missing schema nor
  // adds another.
  EXPECT_EQ(f.prompter().messages.size(), 1u);
  EXPECT_EQ(f.doc().title(), "Connected to 127.0.0.1:" + std::to_string(slapd.port()) + " as cn=admin,o=nimbrel");
}

// The document against a private slapd, plain and over TLS.
class OmbrinDocDirectoryTest : public ::testing::Test {
 protected:
  // One server is shared by the whole suite, while each test gets a new connector and document.
  // Tests must therefore leave the directory's entries as they found them.
  static void SetUpTestSuite() {
    nim::test::Slapd::Options options;
    options.suffix = "o=nimbrel";
    options.root_dn = "cn=admin,o=nimbrel";
    options.tls = true;
    slapd_ = new nim::test::Slapd(options);
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }

  SessionSettings Plain(const std::string& password = "secret") const {
    SessionSettings session;
    session.port = slapd_->port();
    session.password = password;
    return session;
  }
  // Differs from Plain in port, ssl flag and CA path only, so a failure here and not there points
  // to the TLS setup.
  SessionSettings Tls(const std::string& ca) const {
    SessionSettings session = Plain();
    session.port = slapd_->tls_port();
    session.ssl = true;
    session.certificate_path = ca;
    return session;
  }

  static nim::test::Slapd* slapd_;
  // Must stay above f_, whose constructor receives this connector.
  LibLdapConnector connector_{2000};
  DocFixture f_{connector_, kWithSchema};
};

nim::test::Slapd* OmbrinDocDirectoryTest::slapd_ = nullptr;

TEST_F(OmbrinDocDirectoryTest, ConnectsAndBindsPlainAndOverTls) {
  // The second pass connects the same document while the plain connection is still open, so it
  // also covers replacing one connection by another; hence the two connected notices below.
  for (const SessionSettings& session : {Plain(), Tls(slapd_->CaFile())}) {
    SCOPED_TRACE(session.ssl ? "tls" : "plain");
    ASSERT_TRUE(f_.Connect(session)) << ::testing::PrintToString(f_.prompter().messages);
    EXPECT_TRUE(f_.prompter().messages.empty());
    EXPECT_EQ(f_.doc().title(),
              "Connected to 127.0.0.1:" + std::to_string(session.port) + " as cn=admin,o=nimbrel");
    EXPECT_EQ(f_.views().titles.back(), f_.doc().title());
    ExpectDocumentCommands(f_.doc(), true);

    std::vector<LdapEntry> entries;
    // A base search returning 0 and one entry shows that the connection is usable, beyond what the
    // title claims.
    ASSERT_EQ(f_.doc().connection()->Search("o=nimbrel", SearchScope::kBase, "(objectclass=*)", {"objectclass"},
                                            false, &entries),
              0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].dn, "o=nimbrel");
  }
  EXPECT_EQ(f_.views().connected, 2);
}

TEST_F(OmbrinDocDirectoryTest, AWrongPasswordShowsTheBindErrorAndKeepsTheConnectionUnbound) {
  EXPECT_FALSE(f_.Connect(Plain("wrong")));
  ASSERT_EQ(f_.prompter().messages.size(), 1u);
  const std::string& message = f_.prompter().messages[0];
  // Only the start and the end of the message are compared, because the part between can hold text
  // from the server.
  EXPECT_EQ(message.rfind("E:Invalid credentials", 0), 0u) << message;
  const std::string ending = " error code: 49";
  // Guards the subtraction below: with a shorter message the unsigned difference would wrap and
  // substr would throw.
  ASSERT_GE(message.size(), ending.size());
  EXPECT_EQ(message.substr(message.size() - ending.size()), ending) << message;
  EXPECT_TRUE(f_.doc().IsConnected());
  ExpectDocumentCommands(f_.doc(), true);
  EXPECT_EQ(f_.doc().title(), "Not connected");
  EXPECT_EQ(f_.views().connected, 0);
  // Unbound, the connection writes nothing under the root's rights.
  EXPECT_NE(f_.doc().connection()->Delete("o=nimbrel"), 0);
}

TEST_F(OmbrinDocDirectoryTest, NothingListeningLeavesNoConnection) {
  // Connects successfully first, so the test shows that a failed open drops a connection that
  // already existed. The single message expected below also proves that this first step reported
  // nothing.
  ASSERT_TRUE(f_.Connect(Plain()));
  SessionSettings nowhere = Plain();
  nowhere.port = nim::test::FreeLoopbackPort();
  EXPECT_FALSE(f_.Connect(nowhere));
  EXPECT_EQ(f_.prompter().messages, (std::vector<std::string>{"E:Cannot open connection"}));
  EXPECT_FALSE(f_.doc().IsConnected());
  ExpectDocumentCommands(f_.doc(), false);
}

TEST_F(OmbrinDocDirectoryTest, TlsWithAnotherCaShowsOnlyTheOpenFailure) {
  ASSERT_TRUE(f_.Connect(Plain()));
  // The server is up and its certificate is in order, but the client is given a different CA, so
  // the TLS open fails. The exact list below rules out a further message from a bind attempt.
  EXPECT_FALSE(f_.Connect(Tls(slapd_->OtherCaFile())));
  EXPECT_EQ(f_.prompter().messages,
            (std::vector<std::string>{"E:ldapssl_init error. Cannot Connect to SSL server."}));
  EXPECT_FALSE(f_.doc().IsConnected());
  ExpectDocumentCommands(f_.doc(), false);
}

TEST_F(OmbrinDocDirectoryTest, ACertificateThatCannotBeLoadedKeepsTheConnectionAsItWas) {
  nim::test::TempDir dir("ombrin-cert");
  const std::string not_pem = dir.Write("not.pem", "no certificate here\n");
  // Covers a missing file and one that exists but holds no certificate; both must fail while
  // loading the CA.
  for (const std::string& path : {dir.File("absent.pem"), not_pem}) {
    SCOPED_TRACE(path);
    // Both passes share one document and prompter, so the first pass's message has to go before
    // the count of one is checked.
    f_.prompter().messages.clear();
    EXPECT_FALSE(f_.Connect(Tls(path)));
    ASSERT_EQ(f_.prompter().messages.size(), 1u);
    EXPECT_EQ(f_.prompter().messages[0].rfind("E:ldapssl_add_trusted_cert error: ", 0), 0u)
        << f_.prompter().messages[0];
    EXPECT_NE(f_.prompter().messages[0].find(". Cannot Connect to SSL server."), std::string::npos);
    EXPECT_FALSE(f_.doc().IsConnected());
  }
  // A connection made before stays.
  ASSERT_TRUE(f_.Connect(Plain()));
  // Loading the CA fails before the old connection is given up, unlike a TLS open that fails later
  // and leaves none.
  EXPECT_FALSE(f_.Connect(Tls(dir.File("absent.pem"))));
  EXPECT_TRUE(f_.doc().IsConnected());
}

}  // namespace
}  // namespace nim::ombrin
