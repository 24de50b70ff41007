#pragma once
// The per-user profile of the console: texts and integers by section and
// key, kept by Qt in the user's configuration folder (what the original
// platform kept under the user's registry key).

#include <map>
#include <memory>
#include <string>

class QSettings;

namespace nim::varnel {

class ConsoleProfile {
 public:
  virtual ~ConsoleProfile() = default;
  virtual std::string GetProfileString(const std::string& section, const std::string& key,
                                       const std::string& fallback) = 0;
  virtual bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value) = 0;
  // The stored integer; `fallback` when the key is missing or not a number.
  int GetProfileInt(const std::string& section, const std::string& key, int fallback);
  bool WriteProfileInt(const std::string& section, const std::string& key, int value);
};

// The profile of organisation `company` and application `application`.
class QSettingsProfile : public ConsoleProfile {
 public:
  QSettingsProfile(const std::string& company, const std::string& application);
  ~QSettingsProfile() override;
  std::string GetProfileString(const std::string& section, const std::string& key,
                               const std::string& fallback) override;
  bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value) override;

 private:
  std::unique_ptr<QSettings> settings_;
};

// A profile in memory, for tests.
class MemoryProfile : public ConsoleProfile {
 public:
  std::string GetProfileString(const std::string& section, const std::string& key,
                               const std::string& fallback) override;
  bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value) override;
  std::map<std::string, std::string> values;  // "section/key"
};

}  // namespace nim::varnel
