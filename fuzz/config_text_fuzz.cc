// INI files and exported configuration texts come from operators, other
// programs and the administration database: any text must read without a
// crash, a rewrite must read back as the same document, and an export must
// import into an equal store.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ini/ini_document.h"
#include "protocol/win_config.h"

using nim::protocol::CWinConfigEx;

namespace {

void CheckIniRoundTrip(const std::string& text) {
  const nim::ini::IniDocument doc = nim::ini::IniDocument::Parse(text);
  const std::string once = doc.Serialize();
  const nim::ini::IniDocument again = nim::ini::IniDocument::Parse(once);
  if (again.Serialize() != once) __builtin_trap();
  std::vector<nim::ini::IniEntry> entries;
  for (const std::string& name : doc.SectionNames()) {
    doc.GetSection(name, &entries);
    for (const auto& entry : entries) {
      std::string a, b;
      if (doc.GetValue(name, entry.key, &a) != again.GetValue(name, entry.key, &b) || a != b) __builtin_trap();
    }
  }
  // A value written into the document reads back unchanged.
  nim::ini::IniDocument edited = doc;
  const std::string value = text.substr(0, 64);
  if (edited.SetValue("fuzz", "key", value)) {
    std::string back;
    if (!nim::ini::IniDocument::Parse(edited.Serialize()).GetValue("fuzz", "key", &back) || back != value) {
      __builtin_trap();
    }
  }
}

void CheckExportRoundTrip(const std::string& text) {
  CWinConfigEx first(nullptr, 2);
  first.ResolveParameters(1);
  first.ImportData(text, nullptr, nullptr);
  std::string exported;
  first.ExportData(exported, nullptr, nullptr);
  std::string single;
  first.ExportData(single, "_variables_", "x");

  CWinConfigEx second(nullptr, 2);
  second.AutoEncryption(0);
  second.ImportData(exported, nullptr, nullptr);
  std::string again;
  second.ExportData(again, nullptr, nullptr);
  if (again != exported) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckIniRoundTrip(text);
  CheckExportRoundTrip(text);
  return 0;
}
