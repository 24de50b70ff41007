#pragma once
// The browser's settings file (Ombrin.INI): the session defaults of section
// ID, the ignored attributes, the images of object classes and the general
// settings. The password is kept in memory only and never touches the file.

#include <string>
#include <vector>

namespace nim::ombrin {

// What the session dialog edits.
struct SessionSettings {
  std::string host = "127.0.0.1";
  int port = 389;
  std::string user = "cn=admin,o=nimbrel";
  std::string password;
  std::string base = "o=nimbrel";
  bool ssl = false;
  std::string certificate_path;
  // The file type chosen in the dialog (0 DER, 1 B64); stored, never used.
  int certificate_type = 0;
};

struct ClassImage {
  std::string class_text;  // lowered
  int image = 0;
};

struct BrowserSettings {
  SessionSettings session;
  std::vector<std::string> ignored_attributes;
  std::vector<ClassImage> class_images;
  std::string schema_file;
  std::string priority_list;
};

// Where the program keeps Ombrin.INI: beside the program.
std::string DefaultSettingsPath();

// Reads the file over the values `settings` already holds: absent keys, and
// empty values of string keys in ID, keep them. A missing file changes nothing.
void LoadSettings(const std::string& path, BrowserSettings* settings);

// Writes Host, Port, User, Base, CertType, SSL and CertPath to section ID,
// never the password. False when the file could not be written.
bool SaveSessionDefaults(const std::string& path, const SessionSettings& session);

}  // namespace nim::ombrin
