// Names of objects arrive from other stores through the router: naming
// values become DN parts, and VDN names come as hexadecimal parts. Both
// conversions must hold for any bytes, and round-trip text.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/ldap_dn.h"
#include "driver/object_definition.h"
#include "driver/vdn_native_name.h"

using namespace nim::ldap;

namespace {

bool IsUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::array<std::string, VDNNativeName::kParts> parts;
  VDNNativeName::SplitToParts(text, parts);
  VDNNativeName name;
  for (int i = 0; i < VDNNativeName::kParts; ++i) name.AppendPart(i + 1, parts[i]);
  name.ConvertHexToUtf8();
  const std::string& back = name.Converted();
  if (text.compare(0, back.size(), back) != 0) std::abort();  // always a prefix of the text
  if (IsUtf8(text) && back.size() + 3 < std::min<size_t>(text.size(), VDNNativeName::kMaxBytes)) std::abort();

  // Hexadecimal parts from outside: any text converts without harm.
  VDNNativeName raw;
  raw.AppendPart(1, text);
  raw.ConvertHexToUtf8();

  (void)LDAPObjectDef::ParseRoot(text);

  if (!text.empty() && IsUtf8(text)) {
    std::string type;
    std::string value;
    if (!CCLDAP::LeadingAttribute("cn=" + CCLDAP::EscapeDnValue(text) + ",o=x", &type, &value) || value != text) {
      std::abort();
    }
  }
  return 0;
}
