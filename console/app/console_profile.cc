/*
 * Stores texts and integers under a joined "section/key" name, either in a per-user INI file
 * through QSettings or in a map in memory. The integer calls are built on the two text calls, so
 * both stores convert numbers in the same way.
 */
#include "console_profile.h"

#include <QSettings>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace nim::varnel {

int ConsoleProfile::GetProfileInt(const std::string& section, const std::string& key, int fallback) {
  // A missing key and a stored empty text both arrive here as "", so both give the fallback.
  const std::string text = GetProfileString(section, key, "");
  if (text.empty()) return fallback;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so a value left from an
  // earlier call would reject a good number.
  errno = 0;
  const long value = std::strtol(text.c_str(), &end, 10);
  // The whole text must be one number that fits an int: "42" gives 42, while "42x" stops at the x
  // and gives the fallback.
  if (errno != 0 || *end != '\0' || value < INT_MIN || value > INT_MAX) return fallback;
  return static_cast<int>(value);
}

bool ConsoleProfile::WriteProfileInt(const std::string& section, const std::string& key, int value) {
  return WriteProfileString(section, key, std::to_string(value));
}

QSettingsProfile::QSettingsProfile(const std::string& company, const std::string& application)
    : settings_(std::make_unique<QSettings>(QSettings::IniFormat, QSettings::UserScope,
                                            QString::fromStdString(company), QString::fromStdString(application))) {}

QSettingsProfile::~QSettingsProfile() = default;

std::string QSettingsProfile::GetProfileString(const std::string& section, const std::string& key,
                                               const std::string& fallback) {
  const QString name = QString::fromStdString(section + "/" + key);
  if (!settings_->contains(name)) return fallback;
  return settings_->value(name).toString().toStdString();
}

bool QSettingsProfile::WriteProfileString(const std::string& section, const std::string& key,
                                          const std::string& value) {
  settings_->setValue(QString::fromStdString(section + "/" + key), QString::fromStdString(value));
  // setValue changes the settings in memory; sync writes them to the file, so a failed write can
  // show in the status returned below.
  settings_->sync();
  return settings_->status() == QSettings::NoError;
}

std::string MemoryProfile::GetProfileString(const std::string& section, const std::string& key,
                                            const std::string& fallback) {
  auto it = values.find(section + "/" + key);
  return it == values.end() ? fallback : it->second;
}

bool MemoryProfile::WriteProfileString(const std::string& section, const std::string& key, const std::string& value) {
  values[section + "/" + key] = value;
  return true;
}

}  // namespace nim::varnel
