/*
 * Loads the browser's INI file over settings already in memory and writes the session part back.
 * Loading parses the whole document first, so a failed read returns before any setting is touched;
 * small helpers then decide what an absent or empty key does. Saving goes through a single
 * document update that sets only keys of section ID.
 */
#include "settings.h"

#include <cstdlib>

#include "ini/ini_file.h"
#include "process/program_folder.h"
#include "text/ascii_case.h"

namespace nim::ombrin {
namespace {

constexpr char kSettingsFile[] = "Ombrin.INI";

// As the profile functions read a number: an absent key gives the default,
// a present one its leading decimal number (0 when there is none).
int ReadInt(const ini::IniDocument& doc, const char* section, const std::string& key, int fallback) {
  std::string value;
  if (!doc.GetValue(section, key, &value)) return fallback;
  return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}

// An empty value counts as absent, so "Host=" keeps the host already in target; the General keys
// are read the same way.
void ReadString(const ini::IniDocument& doc, const char* section, const char* key, std::string* target) {
  std::string value;
  if (doc.GetValue(section, key, &value) && !value.empty()) *target = value;
}

std::string ReadListValue(const ini::IniDocument& doc, const char* section, const std::string& key) {
  std::string value;
  doc.GetValue(section, key, &value);
  return value;
}

}  // namespace

std::string DefaultSettingsPath() {
  const std::string folder = process::ExecutableFolder();
  return folder.empty() ? kSettingsFile : folder + "/" + kSettingsFile;
}

void LoadSettings(const std::string& path, BrowserSettings* settings) {
  ini::IniDocument doc;
  if (ini::LoadDocument(path, &doc) != ini::ReadStatus::kOk) return;

  SessionSettings& s = settings->session;
  ReadString(doc, "ID", "Host", &s.host);
  // Numbers do not keep the old value as strings do: without a Port key the port becomes 389.
  s.port = ReadInt(doc, "ID", "Port", 389);
  ReadString(doc, "ID", "User", &s.user);
  ReadString(doc, "ID", "Base", &s.base);
  s.certificate_type = ReadInt(doc, "ID", "CertType", 0);
  ReadString(doc, "ID", "CertPath", &s.certificate_path);
  // Text such as "yes" has no leading number, reads as 0 and leaves SSL off.
  s.ssl = ReadInt(doc, "ID", "SSL", 0) != 0;

  // The file's list replaces the old one. Numbering must run from 1 without gaps: with Attr1 and
  // Attr3, only Attr1 is read.
  settings->ignored_attributes.clear();
  for (int i = 1;; ++i) {
    std::string name = ReadListValue(doc, "Ignored", "Attr" + std::to_string(i));
    if (name.empty()) break;
    settings->ignored_attributes.push_back(std::move(name));
  }
  settings->class_images.clear();
  for (int i = 1;; ++i) {
    const std::string number = std::to_string(i);
    const std::string text = ReadListValue(doc, "ListImages", "Class" + number + "Type");
    if (text.empty()) break;
    settings->class_images.push_back(
        {text::AsciiLowerCopy(text), ReadInt(doc, "ListImages", "Class" + number + "Image", 0)});
  }
  ReadString(doc, "General", "SchemaDefFile", &settings->schema_file);
  ReadString(doc, "General", "GWPriorityList", &settings->priority_list);
}

bool SaveSessionDefaults(const std::string& path, const SessionSettings& session) {
  // The chain stops at the first SetValue that returns false, so the keys after it are not set.
  return ini::UpdateDocument(path, [&](ini::IniDocument& doc) {
    return doc.SetValue("ID", "Host", session.host) && doc.SetValue("ID", "Port", std::to_string(session.port)) &&
           doc.SetValue("ID", "User", session.user) && doc.SetValue("ID", "Base", session.base) &&
           doc.SetValue("ID", "CertType", std::to_string(session.certificate_type)) &&
           doc.SetValue("ID", "SSL", session.ssl ? "1" : "0") &&
           doc.SetValue("ID", "CertPath", session.certificate_path);
  });
}

}  // namespace nim::ombrin
