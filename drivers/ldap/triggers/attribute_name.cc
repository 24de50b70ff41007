/*
 * Decides whether a name from outside may become a step of a change path. RefuseAttributeName
 * prepares a printable excerpt for its message, has IsAttributeDescription check the syntax and
 * then compares the part before the first semicolon with the reserved names. An empty answer
 * accepts the name; anything else is the finished refusal text.
 */
#include "triggers/attribute_name.h"

#include "text/ascii_case.h"

namespace nim::ldap::CCLDAP {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsKeyChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-'; }

bool IsDescr(std::string_view text) {
  if (text.empty() || !IsAlpha(text.front())) return false;
  for (char c : text) {
    if (!IsKeyChar(c)) return false;
  }
  return true;
}

// number = DIGIT / ( LDIGIT 1*DIGIT ): no leading zeros.
bool IsNumber(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsDigit(c)) return false;
  }
  return text.size() == 1 || text.front() != '0';
}

// Takes one arc per round: "2.5.4" yields 2, 5 and 4. "2.5." fails on the empty last arc, "2.05"
// on the leading zero, and a lone "25" on the minimum of two arcs.
bool IsNumericOid(std::string_view text) {
  size_t arcs = 0;
  for (;;) {
    const size_t dot = text.find('.');
    if (!IsNumber(text.substr(0, dot))) return false;
    ++arcs;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return arcs >= 2;
}

// Steps the change-node tree reads as a leaf's old value or operation, and
// leaves this driver reads as synchronisation and re-creation markers: a
// directory attribute of that name would steer the change instead of
// describing it.
constexpr const char* kReserved[] = {"opType", "oldValue", "opTypeX", "opTypeY", "MOD_STATE", "Replicate"};

}  // namespace

bool IsAttributeDescription(std::string_view name) {
  if (name.empty() || name.size() > kMaxAttributeNameLength) return false;
  const size_t semicolon = name.find(';');
  const std::string_view type = name.substr(0, semicolon);
  if (!IsDescr(type) && !IsNumericOid(type)) return false;
  if (semicolon == std::string_view::npos) return true;
  std::string_view options = name.substr(semicolon + 1);
  for (;;) {
    const size_t next = options.find(';');
    const std::string_view option = options.substr(0, next);
    // A trailing or doubled semicolon, as in "cn;" or "cn;;x", ends up here as an empty option.
    if (option.empty()) return false;
    for (char c : option) {
      if (!IsKeyChar(c)) return false;
    }
    if (next == std::string_view::npos) return true;
    options.remove_prefix(next + 1);
  }
}

std::string RefuseAttributeName(std::string_view name) {
  std::string shown(name.substr(0, 64));
  for (char& c : shown) {
    // Bytes outside 0x20 to 0x7E, so also each byte of a multi-byte UTF-8 character, are shown as
    // question marks.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
  }
  if (name.size() > 64) shown += "...";
  if (!IsAttributeDescription(name)) {
    return "The attribute name \"" + shown + "\" is not a plain LDAP attribute name; the change is refused.";
  }
  // Options are cut off first, so "opType;x" is refused just like "opType".
  const std::string_view type = name.substr(0, name.find(';'));
  for (const char* reserved : kReserved) {
    if (nim::text::IEquals(type, reserved)) {
      return "The attribute name \"" + shown + "\" is reserved by the gateway; the change is refused.";
    }
  }
  return std::string();
}

}  // namespace nim::ldap::CCLDAP
