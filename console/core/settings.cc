/*
 * Reads and writes single values of an ini file and turns those of section "initial" into the
 * arguments the ORB starts with. Each read loads the file afresh, so no value is cached here and
 * calls need no order. Text goes from ReadSetting through ParseProfileBool or DecimalOrZero where
 * a flag or number is wanted, into OrbSettings, and from there into OrbInitArguments.
 */
#include "settings.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ini/ini_file.h"
#include "layout/layout.h"
#include "text/ascii_case.h"

namespace nim::varnel {

std::string SettingsFilePath() { return nim::layout::SettingsFolder() + "/" + kSettingsFileName; }

std::string ReadSetting(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& fallback, size_t max_chars) {
  nim::ini::IniDocument doc;
  std::string value;
  if (nim::ini::LoadDocument(path, &doc) != nim::ini::ReadStatus::kOk || !doc.GetValue(section, key, &value))
    value = fallback;
  // The cut applies to the fallback as well, and it counts bytes, not characters.
  if (value.size() > max_chars) value.resize(max_chars);
  return value;
}

bool WriteSetting(const std::string& path, const std::string& section, const std::string& key,
                  const std::string& value, std::string* error) {
  // Set inside the callback, so that a value the document refuses can be told apart from an update
  // that failed for another reason.
  bool storable = true;
  std::string reason;
  bool ok = nim::ini::UpdateDocument(
      path,
      [&](nim::ini::IniDocument& doc) {
        storable = doc.SetValue(section, key, value);
        return storable;
      },
      &reason);
  if (!ok && error) {
    if (!storable)
      *error = "the value of " + key + " cannot be stored in " + path;
    else
      *error = reason.empty() ? "cannot write " + path : reason;
  }
  return ok;
}

bool ParseProfileBool(const std::string& text, bool fallback) {
  std::string v = nim::text::AsciiLowerCopy(text);
  if (v == "true" || v == "1" || v == "t" || v == "y" || v == "yes") return true;
  if (v == "false" || v == "0" || v == "f" || v == "n" || v == "no") return false;
  return fallback;
}

int DecimalOrZero(const std::string& text) { return std::atoi(text.c_str()); }

OrbSettings ReadOrbSettings(const std::string& path) {
  OrbSettings s;
  s.nameServicePort = ReadSetting(path, "initial", "NameServicePort", s.nameServicePort, kLongRead);
  s.implRepoServicePort = ReadSetting(path, "initial", "ImplRepoServicePort", s.implRepoServicePort, kLongRead);
  s.host = ReadSetting(path, "initial", "Host", s.host, kLongRead);
  s.useImr = ParseProfileBool(ReadSetting(path, "initial", "ORBUseIMR", "", kLongRead), false);
  int timeout = DecimalOrZero(ReadSetting(path, "initial", "CallTimeout", "300", kTinyRead));
  // At most nine characters are read, so the number cannot exceed 999999999 and fits an int. Zero,
  // a negative number or text such as "abc" leaves the 300 of OrbSettings.
  if (timeout > 0) s.callTimeoutSeconds = static_cast<unsigned long>(timeout);
  return s;
}

std::vector<std::string> OrbInitArguments(const OrbSettings& s) {
  return {"varnel",
          "-ORBInitRef",
          "NameService=iioploc://" + s.host + ":" + s.nameServicePort + "/NameService",
          "-ORBInitRef",
          "ImplRepoService=iioploc://" + s.host + ":" + s.implRepoServicePort + "/ImplRepoService",
          "-ORBUseIMR",
          s.useImr ? "1" : "0"};
}

}  // namespace nim::varnel
