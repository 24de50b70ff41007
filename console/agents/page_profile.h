#pragma once
// The console's per-user profile as the agent pages use it: texts and
// integers by section and key. The program hands the pages its own profile
// through this; tests hand them one in memory.

#include <cstdlib>
#include <map>
#include <string>

namespace nim::varnel {

class PageProfile {
 public:
  virtual ~PageProfile() = default;
  virtual std::string GetProfileString(const std::string& section, const std::string& key,
                                       const std::string& fallback) = 0;
  virtual bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value) = 0;
  virtual int GetProfileInt(const std::string& section, const std::string& key, int fallback) = 0;
  virtual bool WriteProfileInt(const std::string& section, const std::string& key, int value) = 0;
};

// A profile in memory, for tests and programs without a user profile.
class MemoryPageProfile : public PageProfile {
 public:
  std::string GetProfileString(const std::string& section, const std::string& key,
                               const std::string& fallback) override {
    auto it = values.find(section + "/" + key);
    return it == values.end() ? fallback : it->second;
  }
  bool WriteProfileString(const std::string& section, const std::string& key, const std::string& value) override {
    values[section + "/" + key] = value;
    return true;
  }
  int GetProfileInt(const std::string& section, const std::string& key, int fallback) override {
    auto it = values.find(section + "/" + key);
    return it == values.end() ? fallback : std::atoi(it->second.c_str());
  }
  bool WriteProfileInt(const std::string& section, const std::string& key, int value) override {
    return WriteProfileString(section, key, std::to_string(value));
  }
  std::map<std::string, std::string> values;  // "section/key"
};

}  // namespace nim::varnel
