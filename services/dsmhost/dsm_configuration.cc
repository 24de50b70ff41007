/*
 * Moves configuration between text and the store: lines are read in, and subscriptions and a
 * masked copy are taken back out through the store's tab-separated export. Masking of the whole
 * store and of a single logged line meets in MaskedEntry, so both follow the same rules on what is
 * secret. Nothing is kept between calls; the store passed in must be filled by
 * ReadConfigurationData before the others read it.
 */
#include "dsmhost/dsm_configuration.h"

#include <fstream>
#include <map>
#include <vector>

#include "dsmhost/dsm_log.h"
#include "dsmhost/dsm_messages.h"
#include "text/ascii_case.h"

using nim::protocol::CWinConfigEx;

namespace nim::dsmhost {
namespace {

// One fixed text for every secret, so that it does not show the value's length.
constexpr const char kMask[] = "********";

// Names whose values are secrets, or hold them.
const char* const kSecretNameParts[] = {"password", "passwd", "pwd",   "secret",    "cipher",
                                        "key",      "token",  "credential", "passphrase"};

// A part matches anywhere in the name, so harmless names are masked too: "Keys" contains "key".
bool IsSecretName(const std::string& name) {
  if (!name.empty() && name[0] == '@') return true;  // kept scrambled by the store
  for (const char* part : kSecretNameParts) {
    if (nim::text::IFind(name, part) != std::string::npos) return true;
  }
  return false;
}

// A value that is itself a list of "name=value" pairs (a connection string)
// keeps its other pairs; the secret ones are masked.
std::string MaskEmbeddedSecrets(const std::string& value) {
  if (value.find('=') == std::string::npos) return value;
  std::string out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t end = value.find(';', start);
    if (end == std::string::npos) end = value.size();
    // For example, "host=a;pwd=b;x" comes out as "host=a;pwd=********;x"; a piece without "=" is
    // copied as it is.
    const std::string pair = value.substr(start, end - start);
    const size_t equals = pair.find('=');
    if (equals != std::string::npos && IsSecretName(pair.substr(0, equals))) {
      out += pair.substr(0, equals + 1) + kMask;
    } else {
      out += pair;
    }
    if (end == value.size()) break;
    out += ';';
    start = end + 1;
  }
  return out;
}

// One entry as the masked texts show it.
std::string MaskedEntry(const std::string& key, const std::string& value) {
  return IsSecretName(key) ? kMask : MaskEmbeddedSecrets(value);
}

// Each "section TAB key TAB value" line of the store's export text; other
// lines are skipped.
template <typename Fn>
void ForEachExportLine(const std::string& text, Fn&& fn) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    // Moved on before the line is judged, so that a skipped line cannot be read again.
    start = end + 1;
    const size_t first = line.find('\t');
    const size_t second = first == std::string::npos ? first : line.find('\t', first + 1);
    if (second == std::string::npos) continue;
    // Only the first two tabs divide the line; later ones stay in the value.
    fn(line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1));
  }
}

// A null line becomes an empty one, and a single trailing carriage return is dropped.
std::string WithoutLineEnd(const char* line) {
  std::string text = line != nullptr ? line : "";
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

}  // namespace

void ReadConfigurationData(const Nim::SeqStr& lines, CWinConfigEx& store) {
  if (lines.length() < 2) {
    LogId(log::kTrace, IDS_CONFIG_EXPORT_FORMAT);
    for (CORBA::ULong i = 0; i < lines.length(); ++i) store.ImportData(WithoutLineEnd(lines[i]), nullptr, nullptr);
    return;
  }
  LogId(log::kTrace, IDS_CONFIG_SE_FORMAT);
  // Values arrive in their stored form; the store must not scramble them
  // a second time.
  store.AutoEncryption(0);
  std::string section;
  for (CORBA::ULong i = 0; i < lines.length(); ++i) {
    const std::string line = WithoutLineEnd(lines[i]);
    if (line.empty()) continue;
    if (line[0] == '[') {
      // The last character is taken to be the closing bracket: "[general]" gives "general". A bare
      // "[" or "[]" leaves no section, so the items after it are logged and skipped until the next
      // header.
      section = line.size() >= 2 ? line.substr(1, line.size() - 2) : std::string();
      continue;
    }
    if (section.empty()) {
      LogId(log::kWarning, IDS_CONFIG_NO_SECTION, MaskedConfigurationLine(line).c_str());
      continue;
    }
    // Only the first "=" divides: "conn=host=a;pwd=b" has the key "conn" and the value
    // "host=a;pwd=b". Blanks around either are kept.
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) {
      LogId(log::kWarning, IDS_CONFIG_ITEM_INVALID, MaskedConfigurationLine(line).c_str());
      continue;
    }
    store.PutString(section.c_str(), line.substr(0, equals).c_str(), line.substr(equals + 1).c_str());
  }
  store.AutoEncryption(1);
}

Nim::SubscriptionSeq ReadSubscriptions(CWinConfigEx& store) {
  std::string text;
  store.ExportData(text, "_Subscriptions_", nullptr);
  Nim::SubscriptionSeq subscriptions;
  ForEachExportLine(text, [&](const std::string&, const std::string& key, const std::string& value) {
    const CORBA::ULong n = subscriptions.length();
    subscriptions.length(n + 1);
    subscriptions[n].gwTypeName = CORBA::string_dup(key.c_str());
    // The sequence element frees its string itself, so it needs a copy of its own.
    subscriptions[n].Constraints = CORBA::string_dup(value == "*" ? "" : value.c_str());
  });
  return subscriptions;
}

// Strips folder, one suffix and a "lib" prefix, in that order and ignoring case:
// "C:\drv\LibFoo.DLL" becomes "LibFoo", then "Foo". A versioned name such as "libfoo.so.1" keeps
// its ending and so does not match.
bool IsDirectoryDriver(const std::string& driver) {
  std::string name = driver;
  const size_t folder = name.find_last_of("/\\");
  if (folder != std::string::npos) name.erase(0, folder + 1);
  for (const char* suffix : {".dll", ".so"}) {
    const std::string tail = suffix;
    if (name.size() > tail.size() && nim::text::IEquals(name.substr(name.size() - tail.size()), tail)) {
      name.resize(name.size() - tail.size());
      break;
    }
  }
  if (name.size() > 3 && nim::text::IEquals(name.substr(0, 3), "lib")) name.erase(0, 3);
  return nim::text::IEquals(name, "trellum");
}

std::string MaskedConfiguration(CWinConfigEx& store) {
  std::string exported;
  store.ExportData(exported, nullptr, nullptr);
  std::vector<std::string> order;
  std::map<std::string, std::string> sections;
  ForEachExportLine(exported, [&](const std::string& section, const std::string& key,
                                  const std::string& value) {
    // The map sorts by name, so the order in which sections first appear is kept apart; entries of
    // a section that comes up again join its first block.
    if (sections.find(section) == sections.end()) order.push_back(section);
    sections[section] += key + "=" + MaskedEntry(key, value) + "\n";
  });
  std::string text;
  for (const std::string& section : order) text += "[" + section + "]\n" + sections[section];
  return text;
}

std::string MaskedConfigurationLine(const std::string& line) {
  // The key ends at the first "="; a line without one ("Password secret",
  // "Password: secret") has its first word as the key.
  size_t end = line.find('=');
  if (end == std::string::npos) end = line.find_first_of(" \t:");
  if (end == std::string::npos) return line;
  size_t value = end + 1;
  while (value < line.size() && (line[value] == ' ' || line[value] == '\t' || line[value] == ':')) ++value;
  // Blanks before the "=" are not part of the key: "pwd = x" has the key "pwd" and is shown as
  // "pwd = ********".
  size_t key_end = end;
  while (key_end > 0 && (line[key_end - 1] == ' ' || line[key_end - 1] == '\t')) --key_end;
  const std::string key = line.substr(0, key_end);
  return line.substr(0, value) + MaskedEntry(key, line.substr(value));
}

std::string DiagnosisFilePath(const std::string& folder, const std::string& dsm_id) {
  std::string name;
  for (const char c : dsm_id) {
    const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    // Path separators and dots are replaced as well, so the id cannot lead out of the folder:
    // "a/b.c" gives "a_b_c_load_failed.ini".
    name += safe ? c : '_';
  }
  if (name.empty()) name = "unknown";
  return (folder.empty() ? std::string(".") : folder) + "/" + name + "_load_failed.ini";
}

bool WriteDiagnosisFile(const std::string& path, const std::string& text) {
  // Binary mode keeps the line ends as written on Windows; the folder must already exist, as the
  // stream does not create it.
  std::ofstream file(path, std::ios::out | std::ios::trunc | std::ios::binary);
  if (!file) return false;
  file << text;
  file.close();
  // Asked only after closing, since buffered text may first fail to reach the disk there; a
  // partial file can then remain.
  return !file.fail();
}

}  // namespace nim::dsmhost
