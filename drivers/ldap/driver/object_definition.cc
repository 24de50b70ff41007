/*
 * Loads the definition of an object type from its configuration section and uses it to turn
 * attribute values into directory names and entries. The root setting is a small template that
 * ParseRoot cuts into literal and attribute segments. GetRootPath works from the segments alone,
 * while BuildRootDN fills them with an object's values. CreateEntry then puts the naming attribute
 * in front of a container DN given by its caller. Failures come back as null or an empty string,
 * so callers have to test results before using them.
 */
#include "driver/object_definition.h"

#include "client/ldap_dn.h"
#include "client/ldap_entry.h"
#include "client/name_list.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"

using nim::protocol::ConvertMessage;
using nim::protocol::CWinConfigEx;
namespace msg = nim::protocol::msg;

namespace nim::ldap {

using nim::text::IEquals;

namespace {

// A missing key reads as empty and so as false; values such as "1" or "yes" are false too.
bool IsTrue(CWinConfigEx& config, const std::string& section, const char* key) {
  return IEquals(config.GetString(section.c_str(), key, ""), "true");
}

}  // namespace

std::unique_ptr<LDAPObjectDef> LDAPObjectDef::Load(CWinConfigEx& config, const std::string& type_name) {
  return Load(config, type_name, LoadOptions());
}

// Gives null when the section has no attribute count, no class chain or no naming attribute, since
// entries could not be built without them.
std::unique_ptr<LDAPObjectDef> LDAPObjectDef::Load(CWinConfigEx& config, const std::string& type_name,
                                                   const LoadOptions& options) {
  const char* section = type_name.c_str();
  const int count = config.GetInt(section, "AttrNumber", -1);
  // -1 marks an absent key, so a type with AttrNumber 0 still loads, with an empty attribute list.
  if (count == -1) return nullptr;
  std::string chain = config.GetString(section, "ClassChain", "");
  if (options.last_class_only) {
    // Keeps the text after the last comma: "top,person,user" becomes "user", and a chain without a
    // comma stays whole.
    const size_t comma = chain.rfind(',');
    if (comma != std::string::npos) chain.erase(0, comma + 1);
  }
  auto def = std::make_unique<LDAPObjectDef>(type_name);
  def->SetClassChain(chain);
  if (def->class_chain_.empty()) return nullptr;
  def->SetRoot(config.GetString(section, "Root", ""));
  const std::string name_format = config.GetString(section, "NameFormat", "o");
  // An empty setting or one starting with a lowercase 'o' selects the long node name built in
  // FormatNodeName.
  def->name_format_ = name_format.empty() || name_format[0] == 'o';
  def->dn_attr_ = config.GetString(section, "DNAttr", "");
  if (def->dn_attr_.empty()) return nullptr;
  // Keys are numbered from 1, as Attr1, Attr2 and so on; a gap in the numbering leaves an empty
  // name in the list rather than ending it.
  for (int i = 1; i <= count; ++i) def->attributes_.push_back(config.GetString(section, i, "Attr%d", ""));
  if (!options.driver_switches) return def;
  def->short_format_ = IsTrue(config, type_name, "FrLDAP_shortFormat");
  def->prepend_root_ = IsTrue(config, type_name, "FrSw_prependRoot");
  def->prepend_root_attr_ = config.GetString(section, "FrSw_prependRootAttr", "");
  def->prepend_root_name_ = config.GetString(section, "FrSw_prependRootName", "");
  def->dn_attr_child_class_ = config.GetString(section, "FrLDAP_DNAttrChildClass", "");
  def->child_class_always_mod_ = IsTrue(config, type_name, "FrLDAP_childClassAlwaysDoMod");
  return def;
}

// Splits a root template into segments of kind 's' for literal text or the letter after "&" for a
// reference. For "&a/site/&,dc=x" the closing "&" is at index 8, so the name is the 4 characters
// from index 3, "site", and ",dc=x" follows as a literal.
std::vector<LDAPObjectDef::RootSegment> LDAPObjectDef::ParseRoot(const std::string& root) {
  std::vector<RootSegment> segments;
  std::string rest = root;
  for (size_t amp = rest.find('&'); amp != std::string::npos; amp = rest.find('&')) {
    // Emitting the text before the marker first puts "&" at index 0, which the fixed offsets below
    // rely on.
    if (amp > 0) {
      segments.push_back({'s', rest.substr(0, amp)});
      rest.erase(0, amp);
    }
    if (rest.size() < 3) {
      rest.clear();
      break;
    }
    // A doubled "&" is a literal one and becomes a segment of its own, so "a&&b" yields "a", "&"
    // and "b".
    if (rest[1] == '&') {
      segments.push_back({'s', "&"});
      rest.erase(0, 2);
      continue;
    }
    const char kind = rest[1];
    // A closing "&" at index 2 or 3 leaves no room for a name; the test on close then gives an
    // empty one, as the unsigned subtraction would otherwise wrap round.
    const size_t close = rest.find('&', 2);
    if (close == std::string::npos) {
      segments.push_back({kind, rest.substr(2)});
      rest.clear();
      break;
    }
    // One delimiter after the kind and one before the closing "&" frame the name.
    segments.push_back({kind, close >= 4 ? rest.substr(3, close - 4) : std::string()});
    rest.erase(0, close + 1);
  }
  if (!rest.empty()) segments.push_back({'s', rest});
  return segments;
}

// Needs no object values: "ou=Staff,&a/site/&" gives "ou=Staff", with the comma that led to the
// reference removed.
std::string LDAPObjectDef::GetRootPath() const {
  std::vector<RootSegment> parts;
  for (const auto& segment : root_) {
    // Neighbouring literals are joined first, so that text split at a doubled "&" counts as one
    // part.
    if (segment.kind == 's' && !parts.empty() && parts.back().kind == 's') {
      parts.back().text += segment.text;
    } else {
      parts.push_back(segment);
    }
  }
  if (parts.empty()) return "";
  std::string path = parts.front().text;
  const size_t comma = path.find(',');
  if (comma != std::string::npos && comma + 1 == path.size()) path.pop_back();
  // A reference at the end names an attribute, not a container: only literal text is kept.
  if (parts.size() > 1 && parts.back().kind == 's') path += parts.back().text;
  return path;
}

void LDAPObjectDef::SetClassChain(const std::string& comma_separated) {
  class_chain_ = CCLDAP::SplitNameList(comma_separated);
}

std::string LDAPObjectDef::ClassChainText() const {
  std::string out;
  for (const auto& c : class_chain_) {
    if (!out.empty()) out += ',';
    out += c;
  }
  return out;
}

// An empty result means that no DN could be built, either because there is no root or because a
// referenced attribute has no value. With site "Paris", the template "&a/site/&,dc=x" gives
// "ou=Paris,dc=x".
std::string LDAPObjectDef::BuildRootDN(const LDAPValueMap& values) const {
  if (root_.empty()) return std::string();
  std::string dn;
  for (const auto& segment : root_) {
    if (segment.kind != 'a' && segment.kind != 'A') {
      dn += segment.text;
      continue;
    }
    const auto found = values.find(segment.text);
    if (found == values.end() || found->second.empty()) {
      ConvertMessage(msg::MSG_INFO, "Couldn't find value for the root attribute %s", segment.text.c_str());
      return std::string();
    }
    // The value is escaped so that a comma in it cannot start a new name component; literal
    // segments are DN syntax already and are copied unchanged.
    dn += "ou=" + CCLDAP::EscapeDnValue(found->second);
  }
  // Adds one more level in front: prefix "Site", value "7" and DN "o=x" give "ou=Site7,o=x".
  // Unlike a root reference, a missing attribute here is no failure and the plain DN is returned.
  if (prepend_root_) {
    const auto found = values.find(prepend_root_attr_);
    if (found != values.end()) {
      return "ou=" + CCLDAP::EscapeDnValue(prepend_root_name_ + found->second) + "," + dn;
    }
  }
  return dn;
}

bool LDAPObjectDef::HasAttribute(const std::string& name) const {
  for (const auto& a : attributes_) {
    if (IEquals(a, name)) return true;
  }
  return false;
}

// Values the definition does not list are left out without failing the entry; an empty or absent
// naming value makes the result null.
std::unique_ptr<LDAPEntry> LDAPObjectDef::CreateEntry(const LDAPValueMap& values,
                                                      const std::string& container_dn) const {
  auto entry = std::make_unique<LDAPEntry>(this);
  for (const auto& [name, value] : values) {
    if (!HasAttribute(name)) {
      // "replicate" is skipped without a message, while other unlisted names are reported.
      if (!IEquals(name, "replicate")) ConvertMessage(msg::MSG_INFO, "Attribute not found: %s", name.c_str());
      continue;
    }
    if (IEquals(name, dn_attr_)) {
      if (value.empty()) {
        ConvertMessage(msg::MSG_ERROR, "Object was not created.DN attribute is empty: %s='%s'", name.c_str(),
                       value.c_str());
        return nullptr;
      }
      // container_dn is appended as it stands, so it must already be a complete, escaped DN.
      entry->SetDN(name + "=" + CCLDAP::EscapeDnValue(value) + "," + container_dn);
    }
    // The naming value is stored as an ordinary attribute too, here in its unescaped form.
    entry->AddValue(name, value);
  }
  // Without its naming value the entry has no DN of its own to be written at.
  if (entry->GetDN().empty()) {
    ConvertMessage(msg::MSG_ERROR, "Object was not created.DN attribute is empty: %s='%s'", dn_attr_.c_str(), "");
    return nullptr;
  }
  return entry;
}

// Counts matching pairs, so a class repeated in the argument counts again; the chain "top,person"
// against "person", "top" and "x" gives 2.
int LDAPObjectDef::CountClassMatches(const std::vector<std::string>& classes) const {
  int count = 0;
  for (const auto& chained : class_chain_) {
    for (const auto& c : classes) count += IEquals(chained, c) ? 1 : 0;
  }
  return count;
}

// Type "User" with naming attribute "cn" and value "Ann" gives User<cn:"Ann">. The long form
// without a naming value gives an empty string, which callers must tell apart from a name.
std::string LDAPObjectDef::FormatNodeName(const LDAPValueMap& values) const {
  if (!name_format_) return type_name_;
  const auto found = values.find(dn_attr_);
  if (found == values.end() || found->second.empty()) return std::string();
  return type_name_ + "<" + dn_attr_ + ":\"" + found->second + "\">";
}

// Looks at the last segment as parsed, without the joining done in GetRootPath, so "a&&b" gives
// "b"; a root ending in a reference gives an empty string.
std::string LDAPObjectDef::GetLastListEntry() const {
  if (root_.empty() || root_.back().kind != 's') return std::string();
  return root_.back().text;
}

}  // namespace nim::ldap
