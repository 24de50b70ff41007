#pragma once
// The console's settings file "varnel.ini" in the installation root. Every
// reader names its section, key, default and the most characters it keeps;
// names match without regard to letter case, so "host" and "Host" are one key.

#include <string>
#include <vector>

namespace nim::varnel {

constexpr const char* kSettingsFileName = "varnel.ini";
constexpr size_t kShortRead = 255;  // most keys
constexpr size_t kLongRead = 1023;  // the ORB session's keys
constexpr size_t kTinyRead = 9;     // traceLevel, queueLimit

// "<installation root>/varnel.ini".
std::string SettingsFilePath();

// The value of the key, `fallback` when the file or the key is missing (or
// the file cannot be read), cut to `max_chars`.
std::string ReadSetting(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& fallback, size_t max_chars);

// Stores one value; false with a reason in `error` when it could not be.
bool WriteSetting(const std::string& path, const std::string& section, const std::string& key,
                  const std::string& value, std::string* error);

// true, 1, T, Y, yes give true; false, 0, F, N, no false (any case);
// anything else `fallback`.
bool ParseProfileBool(const std::string& text, bool fallback);

// The leading decimal number of a text, 0 when it has none.
int DecimalOrZero(const std::string& text);

// What the ORB session reads from section "initial".
struct OrbSettings {
  std::string host = "127.0.0.1";
  std::string nameServicePort = "10013";
  std::string implRepoServicePort = "10014";
  bool useImr = false;
  // Bound of every call the session makes; above the service's own bounds,
  // so a service that answers late is still heard.
  unsigned long callTimeoutSeconds = 300;
};

OrbSettings ReadOrbSettings(const std::string& path);

// The seven arguments the console's ORB is started with: program name, the
// two initial references and "-ORBUseIMR" with "1" or "0".
std::vector<std::string> OrbInitArguments(const OrbSettings& settings);

}  // namespace nim::varnel
