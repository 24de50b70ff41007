/*
 * Decides what may go into a registration. Each check returns true, or false with a sentence for
 * the user in `reason`; on success `reason` is left untouched, and the first fault found ends the
 * check. The checks keep no state, so they can run in any order. A well-formed name is a separate
 * question from a free one: "NameService" passes CheckServerName and fails only
 * CheckNotSystemName, so a caller that cares must ask both.
 */
#include "client/registration_rules.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>

namespace nim::activator {
namespace {

bool HasControlCharacter(const std::string& text) {
  // Without the cast, a platform with signed char would see the bytes of UTF-8 text as negative,
  // below 0x20, and refuse them.
  return std::any_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Plain ASCII ranges instead of std::isalnum, so the answer does not change with the locale.
bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.';
}

const char* const kSystemNames[] = {
    "ConfigMgr", "DeviceMgr",   "SecurityMgr", "SchedMgr",        "MapMgr",     "Monitor", "ZURA",
    "ZURA_POA",  "MONITOR_POA", "VODUD",       "ImplRepoService", "XRZAdapter", "TERVAK",  "NameService",
};

bool SameIgnoringCase(const std::string& a, const char* b) {
  const std::size_t n = std::strlen(b);
  // Equal lengths keep the loop below inside both strings: "monitor" goes on to match "Monitor",
  // "Monitor2" stops here with 8 against 7.
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool IsSystemName(const std::string& name) {
  return std::any_of(std::begin(kSystemNames), std::end(kSystemNames),
                     [&](const char* system) { return SameIgnoringCase(name, system); });
}

bool CheckNotSystemName(const std::string& name, std::string* reason) {
  if (!IsSystemName(name)) return true;
  *reason = "\"" + name + "\" is the name of one of the system's own servers";
  return false;
}

NameFault FindNameFault(const std::string& name) {
  // Must come first: the next test reads name[0]. The order also picks the fault reported, so
  // ".a;b" answers kFirstCharacter, not kCharacter.
  if (name.empty() || name.size() > kMaxServerNameLength) return NameFault::kLength;
  if (name[0] == '.' || name[0] == '-') return NameFault::kFirstCharacter;
  if (!std::all_of(name.begin(), name.end(), IsNameCharacter)) return NameFault::kCharacter;
  return NameFault::kNone;
}

bool CheckServerName(const std::string& name, std::string* reason) {
  switch (FindNameFault(name)) {
    case NameFault::kNone:
      return true;
    case NameFault::kLength:
      *reason = "a server name has 1 to " + std::to_string(kMaxServerNameLength) + " characters";
      return false;
    case NameFault::kFirstCharacter:
    case NameFault::kCharacter:
      break;
  }
  *reason = "a server name holds only letters, digits, '_', '-' and '.', and begins with neither '.' nor '-'";
  return false;
}

bool CheckArguments(const std::vector<std::string>& args, std::string* reason) {
  if (args.empty() || args[0].empty()) {
    *reason = "the command line names no program";
    return false;
  }
  // The program counts as an argument: 255 words after it pass, 256 do not.
  if (args.size() > kMaxArguments) {
    *reason = "the command line has more than " + std::to_string(kMaxArguments) + " arguments";
    return false;
  }
  const std::string& program = args[0];
  // "." and ".." hold no slash but still name folders, so they need a test of their own.
  if (program.find('/') != std::string::npos || program == "." || program == "..") {
    *reason = "the program must be named without a folder: only programs of the programs folder are started";
    return false;
  }
  for (const auto& a : args) {
    if (a.size() > kMaxArgumentLength) {
      *reason = "an argument is longer than " + std::to_string(kMaxArgumentLength) + " characters";
      return false;
    }
    if (HasControlCharacter(a)) {
      *reason = "an argument holds a control character";
      return false;
    }
  }
  return true;
}

bool CheckWorkingFolder(const std::string& folder, std::string* reason) {
  if (folder.empty()) return true;
  if (folder[0] != '/' || HasControlCharacter(folder) || folder.size() > kMaxArgumentLength) {
    *reason = "the working folder must be an absolute path";
    return false;
  }
  return true;
}

}  // namespace nim::activator
