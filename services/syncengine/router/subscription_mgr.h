#pragma once
// Which attached DSM wants which change: an index from type names to
// subscriber ids, and the constraint test of a DSM's subscription in the
// rule language.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "router/dsm_registration.h"
#include "rules/rule_classes.h"
#include "text/ascii_case.h"

namespace nim {
class CIniConfig;
}

namespace nim::lumbra {

// index_lock_ guards index_; rules_lock_ guards rules_ (the evaluator and
// its attributes, shared by every constraint test and replaced by a reload).
// Lock order: the router's registration lock, then index_lock_, then
// rules_lock_.
class SubscriptionMgr {
 public:
  explicit SubscriptionMgr(Lexer lexer);

  // Indexes the registration's id under each of its types, and prints them.
  void addSubscriber(const DSMRegistration& registration);
  // Removes every occurrence of the id; type entries stay.
  void removeSubscriber(const DSMRegistration& registration);
  // True when the index is empty or the type is empty; otherwise when the id
  // is listed under the type and its constraints accept the change.
  bool isSubscribed(const DSMRegistration& registration, const std::string& type,
                    const Nim::ChangeDescriptor& cd);
  // The constraint text of the registration's last subscription of the type
  // (ignoring case) against the change; true without one.
  bool matchConstraints(const DSMRegistration& registration, const Nim::ChangeDescriptor& cd,
                        const std::string& type);
  // For a registration whose attach is not complete: what isSubscribed would
  // answer once its subscriptions are indexed.
  bool wouldBeSubscribed(const DSMRegistration& registration, const std::string& type,
                         const Nim::ChangeDescriptor& cd);
  bool hasType(const std::string& type);
  void addType(const std::string& type);
  void addToType(const std::string& type, int32_t id);
  // Reloads the evaluator's lexer; the previous one stays on failure.
  bool reloadRules(const CIniConfig& config);

  // The change's attributes for constraints: name before the first "=",
  // value after it, the first of a name kept, lines without "=" skipped.
  static std::map<std::string, std::string> ConstraintAttributes(const Nim::SeqStr& lines);

 private:
  bool evaluateConstraints(const std::vector<std::string>& pieces, const Nim::SeqStr& lines);

  std::mutex index_lock_;
  std::map<std::string, std::vector<int32_t>, text::ILess> index_;
  std::mutex rules_lock_;
  RuleList rules_;
};

}  // namespace nim::lumbra
