/*
 * Fills the type table and the ignore list from the configuration, then answers look-ups by type
 * name or by an entry's object classes. Load clears nothing it already holds, and a pointer from a
 * look-up lasts only until Add replaces that type.
 */
#include "driver/class_mapping.h"

#include "driver/ldap_messages.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"

using nim::protocol::ConvertMessage;
using nim::protocol::CWinConfigEx;
namespace msg = nim::protocol::msg;

namespace nim::ldap {

using nim::text::IEquals;

void ClassMapping::Load(CWinConfigEx& config) { Load(config, LoadOptions()); }

void ClassMapping::Load(CWinConfigEx& config, const LoadOptions& options) {
  nim::ldap::messages::RegisterDriverTexts();
  match_threshold_ = options.match_threshold;
  if (options.classes_until_empty) {
    for (int i = 1;; ++i) {
      const std::string name = config.GetString("Classes", i, "Class%d", "");
      if (name.empty()) break;
      if (auto definition = LDAPObjectDef::Load(config, name, options.definition)) Add(std::move(definition));
    }
  }
  // Zero when the loop above has read the classes. Otherwise, with ClassNumber=3, an empty Class2
  // is reported and passed over, while an empty Class3 is skipped silently.
  const int count = options.classes_until_empty ? 0 : config.GetInt("Classes", "ClassNumber", 0);
  for (int i = 1; i <= count; ++i) {
    const std::string name = config.GetString("Classes", i, "Class%d", "");
    if (name.empty() && i < count) {
      ConvertMessage(msg::MSG_ERROR, nim::ldap::messages::IDS_CLASS_MISSING, i);
      continue;
    }
    if (name.empty()) continue;
    if (auto definition = LDAPObjectDef::Load(config, name, options.definition)) Add(std::move(definition));
  }
  // The first gap ends the list: with Attr1 and Attr3 set, only Attr1 is taken.
  for (int i = 1;; ++i) {
    const std::string attribute = config.GetString("Ignored", i, "Attr%d", "");
    if (attribute.empty()) break;
    ignored_.push_back(attribute);
  }
}

void ClassMapping::Add(std::unique_ptr<LDAPObjectDef> definition) {
  // Read before the move empties definition. A replaced type keeps its old key, so TypeNames may
  // show the earlier spelling.
  const std::string name = definition->TypeName();
  definitions_[name] = std::move(definition);
}

const LDAPObjectDef* ClassMapping::FindClass(const std::string& type_name) const {
  const auto found = definitions_.find(type_name);
  return found == definitions_.end() ? nullptr : found->second.get();
}

const LDAPObjectDef* ClassMapping::MatchClasses(const std::vector<std::string>& classes,
                                                std::string* type_name) const {
  const LDAPObjectDef* best = nullptr;
  int best_count = 0;
  for (const auto& [name, definition] : definitions_) {
    const int count = definition->CountClassMatches(classes);
    // Counts of 1, 3, 3 and 2 in map order keep the second type and log the third as a duplicate.
    if (count > best_count) {
      best = definition.get();
      best_count = count;
    } else if (count == best_count && count > 1) {
      ConvertMessage(msg::MSG_INFO, "The duplicate class match found %s", name.c_str());
    }
  }
  // The zero test covers a threshold of 0 or less, where best may still be null.
  if (best_count < match_threshold_ || best_count == 0) return nullptr;
  if (type_name) *type_name = best->TypeName();
  return best;
}

std::vector<std::string> ClassMapping::TypeNames() const {
  std::vector<std::string> names;
  for (const auto& [name, definition] : definitions_) names.push_back(name);
  return names;
}

bool ClassMapping::IsIgnored(const std::string& attribute) const {
  for (const auto& name : ignored_) {
    if (IEquals(name, attribute)) return true;
  }
  return false;
}

}  // namespace nim::ldap
