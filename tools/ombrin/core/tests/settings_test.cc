/*
 * Checks how the browser's settings are read from an INI file and how the session part is written
 * back. Tests work on a file in their own temporary directory, so they share no state.
 * LoadSettings fills a BrowserSettings that already holds its defaults, and values that are absent
 * or empty leave usable ones in place. The password is kept out in both directions: it is neither
 * read from the file nor written to it.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include "ini/ini_file.h"
#include "support/temp_dir.h"

namespace nim::ombrin {
namespace {

TEST(OmbrinSettingsTest, WithoutAFileEveryDefaultHolds) {
  test::TempDir dir("ombrin-settings");
  BrowserSettings settings;
  // Nothing was written to the directory, so this path names a file that does not exist.
  LoadSettings(dir.File("Ombrin.INI"), &settings);
  const SessionSettings defaults;
  EXPECT_EQ(settings.session.host, "127.0.0.1");
  EXPECT_EQ(settings.session.port, 389);
  // User and base are compared with a fresh SessionSettings, so changing those defaults does not
  // break this test, while host and port are pinned to literal values.
  EXPECT_EQ(settings.session.user, defaults.user);
  EXPECT_EQ(settings.session.base, defaults.base);
  EXPECT_FALSE(settings.session.ssl);
  EXPECT_EQ(settings.session.certificate_type, 0);
  EXPECT_TRUE(settings.session.certificate_path.empty());
  EXPECT_TRUE(settings.session.password.empty());
  EXPECT_TRUE(settings.ignored_attributes.empty());
  EXPECT_TRUE(settings.class_images.empty());
  EXPECT_TRUE(settings.schema_file.empty());
  EXPECT_TRUE(settings.priority_list.empty());
}

TEST(OmbrinSettingsTest, ReadsEverySectionAsTheProfileFunctionsDo) {
  test::TempDir dir("ombrin-settings");
  // The text sets several traps: section and key names differ in case from those that saving uses,
  // User is empty, Port is absent, Password is present, Attr3 is skipped and Class2Image is
  // missing.
  const std::string path = dir.Write("Ombrin.INI",
                                     "[id]\r\nhost=ldap.example.com\r\nUser=\r\nBase=o=x\r\nSSL=1\r\nCertType=1\r\n"
                                     "CertPath=/etc/ca.pem\r\nPassword=never-read\r\n"
                                     "[Ignored]\r\nAttr1=userPassword\r\nAttr2=jpegPhoto\r\nAttr4=after-gap\r\n"
                                     "[ListImages]\r\nClass1Type=GWUser\r\nClass1Image=3\r\nClass2Type=OrganizationalUnit\r\n"
                                     "[General]\r\nSchemaDefFile=/opt/schema.ini\r\nGWPriorityList=GWUser,Unit\r\n");
  BrowserSettings settings;
  // Taken before loading, since LoadSettings changes the same object.
  const std::string initial_user = settings.session.user;
  LoadSettings(path, &settings);
  EXPECT_EQ(settings.session.host, "ldap.example.com");
  EXPECT_EQ(settings.session.port, 389) << "an absent port reads as 389";
  EXPECT_EQ(settings.session.user, initial_user) << "an empty string keeps the initial value";
  EXPECT_EQ(settings.session.base, "o=x");
  EXPECT_TRUE(settings.session.ssl);
  EXPECT_EQ(settings.session.certificate_type, 1);
  EXPECT_EQ(settings.session.certificate_path, "/etc/ca.pem");
  // The file does hold a Password key, so an empty result shows that the key is ignored.
  EXPECT_TRUE(settings.session.password.empty());
  // The numbered list ends at the first gap: Attr3 is absent, so Attr4 is not reached.
  EXPECT_EQ(settings.ignored_attributes, (std::vector<std::string>{"userPassword", "jpegPhoto"}));
  ASSERT_EQ(settings.class_images.size(), 2u);
  // Class texts are stored in lower case, whatever the file uses.
  EXPECT_EQ(settings.class_images[0].class_text, "gwuser");
  EXPECT_EQ(settings.class_images[0].image, 3);
  EXPECT_EQ(settings.class_images[1].class_text, "organizationalunit");
  // A class without an image number is still listed and gets image 0.
  EXPECT_EQ(settings.class_images[1].image, 0);
  EXPECT_EQ(settings.schema_file, "/opt/schema.ini");
  EXPECT_EQ(settings.priority_list, "GWUser,Unit");
}

TEST(OmbrinSettingsTest, SavingWritesTheSessionKeysAndNeverThePassword) {
  test::TempDir dir("ombrin-settings");
  // The file starts with a foreign section, so the test can tell an update in place from a rewrite
  // that drops what it does not know.
  const std::string path = dir.Write("Ombrin.INI", "[General]\nSchemaDefFile=/opt/schema.ini\n");
  SessionSettings session;
  session.host = "10.0.0.7";
  session.port = 636;
  session.user = "cn=root,o=x";
  session.password = "s3cret-pw";
  session.base = "o=x";
  session.ssl = true;
  session.certificate_path = "/etc/ca.pem";
  session.certificate_type = 1;
  ASSERT_TRUE(SaveSessionDefaults(path, session));

  const std::string text = test::ReadFile(path);
  // The raw text is searched, not parsed keys, so the password would be found under any key. The
  // next check rules out even an empty Password entry.
  EXPECT_EQ(text.find("s3cret-pw"), std::string::npos);
  EXPECT_EQ(text.find("Password"), std::string::npos);
  ini::IniDocument doc;
  ASSERT_EQ(ini::LoadDocument(path, &doc), ini::ReadStatus::kOk);
  // Numbers and flags are stored as text, so port 636 becomes "636" and ssl true becomes "1".
  const std::pair<const char*, const char*> expected[] = {
      {"Host", "10.0.0.7"}, {"Port", "636"}, {"User", "cn=root,o=x"},    {"Base", "o=x"},
      {"CertType", "1"},    {"SSL", "1"},    {"CertPath", "/etc/ca.pem"},
  };
  for (const auto& [key, value] : expected) {
    std::string read;
    EXPECT_TRUE(doc.GetValue("ID", key, &read)) << key;
    EXPECT_EQ(read, value) << key;
  }
  std::string schema;
  EXPECT_TRUE(doc.GetValue("General", "SchemaDefFile", &schema)) << "other sections stay";

  // Loading the saved file again shows that writer and reader agree on keys and formats.
  BrowserSettings reread;
  LoadSettings(path, &reread);
  EXPECT_EQ(reread.session.host, "10.0.0.7");
  EXPECT_EQ(reread.session.port, 636);
  EXPECT_TRUE(reread.session.ssl);
  EXPECT_TRUE(reread.session.password.empty());
}

}  // namespace
}  // namespace nim::ombrin
