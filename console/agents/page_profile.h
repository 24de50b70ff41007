#pragma once
// The console's per-user profile as the agent pages use it: texts and
// integers by section and key. The program hands the pages its own profile
// through this; tests hand them one in memory.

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

}  // namespace nim::varnel
