/*
 * Answers whether a change goes to a DSM in two steps: the index has to list the DSM's id under
 * the type, then the constraint text is evaluated against the change's value lines. The index
 * holds ids only; constraints are read from the registration passed in with each call, so it has
 * to be the one that was indexed. An evaluation may run while the index is locked, but nothing
 * takes the index lock while holding the evaluator's.
 */
#include "router/subscription_mgr.h"

#include <algorithm>
#include <cstdio>

namespace nim::lumbra {
namespace {

const char kRule[] = "--------------------------------------------------------";  // 56

// The pointer leads into the registration and lasts only while its subscriptions stay unchanged.
// Null means no subscription of the type, which the callers read differently: matchConstraints
// accepts the change, wouldBeSubscribed refuses it.
const std::string* LastConstraintOf(const DSMRegistration& registration, const std::string& type) {
  const std::string* found = nullptr;
  for (const auto& sub : registration.subscriptions) {
    if (sub.type.size() == type.size() && text::IEquals(sub.type, type)) found = &sub.constraints;
  }
  return found;
}

}  // namespace

std::vector<SubscriptionEntry> CopySubscriptions(const Nim::SubscriptionSeq& seq) {
  std::vector<SubscriptionEntry> out;
  out.reserve(seq.length());
  for (CORBA::ULong i = 0; i < seq.length(); ++i) {
    out.push_back({seq[i].gwTypeName.in(), seq[i].Constraints.in()});
  }
  return out;
}

SubscriptionMgr::SubscriptionMgr(Lexer lexer) : rules_(std::move(lexer)) {}

void SubscriptionMgr::addSubscriber(const DSMRegistration& registration) {
  std::fprintf(stderr, "%s\nSub ID= %d subscribes to:\n", kRule, registration.id);
  for (const auto& sub : registration.subscriptions) {
    std::fprintf(stderr, "%s\n", sub.type.c_str());
    // addToType ignores a type the index lacks, so the entry has to exist first. Each of these
    // calls locks on its own, so another thread can see the DSM listed under only some of its
    // types.
    if (!hasType(sub.type)) addType(sub.type);
    addToType(sub.type, registration.id);
  }
  std::fprintf(stderr, "%s\n", kRule);
}

void SubscriptionMgr::removeSubscriber(const DSMRegistration& registration) {
  std::lock_guard<std::mutex> hold(index_lock_);
  for (auto& [type, ids] : index_) {
    ids.erase(std::remove(ids.begin(), ids.end(), registration.id), ids.end());
  }
}

bool SubscriptionMgr::isSubscribed(const DSMRegistration& registration, const std::string& type,
                                   const Nim::ChangeDescriptor& cd) {
  std::lock_guard<std::mutex> hold(index_lock_);
  // Removing a subscriber leaves its type entries behind, so this open answer ends for good once
  // the first type is added.
  if (index_.empty() || type.empty()) return true;
  auto it = index_.find(type);
  if (it == index_.end()) return false;
  for (int32_t id : it->second) {
    if (id == registration.id && matchConstraints(registration, cd, type)) return true;
  }
  return false;
}

bool SubscriptionMgr::wouldBeSubscribed(const DSMRegistration& registration, const std::string& type,
                                        const Nim::ChangeDescriptor& cd) {
  {
    std::lock_guard<std::mutex> hold(index_lock_);
    // With an empty index and no subscriptions to add, the index would stay empty, and
    // isSubscribed answers true for that.
    if (type.empty() || (index_.empty() && registration.subscriptions.empty())) return true;
  }
  if (LastConstraintOf(registration, type) == nullptr) return false;
  return matchConstraints(registration, cd, type);
}

bool SubscriptionMgr::matchConstraints(const DSMRegistration& registration,
                                       const Nim::ChangeDescriptor& cd, const std::string& type) {
  const std::string* text = LastConstraintOf(registration, type);
  // An empty text accepts everything, even when an earlier subscription of the same type carries a
  // constraint.
  if (text == nullptr || text->empty()) return true;
  return evaluateConstraints(SplitConstraintText(*text), cd.valStrings);
}

bool SubscriptionMgr::hasType(const std::string& type) {
  std::lock_guard<std::mutex> hold(index_lock_);
  return index_.count(type) != 0;
}

void SubscriptionMgr::addType(const std::string& type) {
  std::lock_guard<std::mutex> hold(index_lock_);
  index_.emplace(type, std::vector<int32_t>{});
}

void SubscriptionMgr::addToType(const std::string& type, int32_t id) {
  std::lock_guard<std::mutex> hold(index_lock_);
  auto it = index_.find(type);
  if (it != index_.end()) it->second.push_back(id);
}

bool SubscriptionMgr::reloadRules(const CIniConfig& config) {
  std::lock_guard<std::mutex> hold(rules_lock_);
  return rules_.ReloadLexer(config);
}

std::map<std::string, std::string> SubscriptionMgr::ConstraintAttributes(const Nim::SeqStr& lines) {
  std::map<std::string, std::string> attributes;
  for (CORBA::ULong i = 0; i < lines.length(); ++i) {
    const std::string line = lines[i].in();
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    attributes.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return attributes;
}

bool SubscriptionMgr::evaluateConstraints(const std::vector<std::string>& pieces,
                                          const Nim::SeqStr& lines) {
  const auto attributes = ConstraintAttributes(lines);
  // One hold covers all three steps: another thread's attributes set in between would decide this
  // change.
  std::lock_guard<std::mutex> hold(rules_lock_);
  rules_.Clear();
  rules_.SetAttributes(attributes);
  return rules_.Evaluate(pieces);
}

}  // namespace nim::lumbra
