/*
 * Carries a directory change through the driver and then into the directory. Submit has
 * BuildChange turn the change into a trigger with old and new values, sends it, and applies the
 * change only from the accept callback. If the directory then refuses, TakeBack finds out whether
 * the entry still exists and either warns or sends the driver a removal. Finished outcomes go into
 * a list shared under mutex_, and DescribeOutcome renders one as text.
 */
#include "directory_agent.h"

#include <algorithm>

#include "text/ascii_case.h"

namespace nim::agent {

namespace {

// Returns the first attribute whose name matches regardless of ASCII case, or null. The pointer
// leads into the caller's values, so it must not outlive them.
const std::vector<std::string>* Find(const EntryValues& values, const std::string& name) {
  for (const auto& [n, v] : values) {
    if (text::IEquals(n, name)) return &v;
  }
  return nullptr;
}

// The entry a warning names: its cn as the change gives it (or, for a
// removal, as it was), else its DN.
std::string Who(const LdifChange& change, const TriggerChange& sent) {
  // A modify carries cn only when it changes it or cn is a field of interest; otherwise the loop
  // finds nothing and the DN is used.
  for (const auto& attribute : sent.attributes) {
    if (!text::IEquals(attribute.name, "cn")) continue;
    const auto& values = attribute.newValues.empty() ? attribute.oldValues : attribute.newValues;
    if (!values.empty()) return "\"" + values.front() + "\"";
  }
  return change.dn;
}

}  // namespace

bool DirectoryAgent::BuildChange(const LdifChange& change, const std::string& user, const std::string& password,
                                 TriggerChange* out, std::string* error) {
  out->dn = change.dn;
  out->operation = change.changetype;
  out->user = user;
  out->password = password;
  out->attributes.clear();
  // An add has no earlier entry to read, so its old values stay empty and the directory is not
  // contacted.
  if (change.changetype == "add") {
    for (const auto& [name, values] : change.attributes) out->attributes.push_back({name, 0, {}, values});
    return true;
  }
  EntryValues current;
  if (!ReadEntry(options_.ldap_url, user, password, change.dn, &current, error)) return false;
  // A delete lists each current attribute as old values with nothing new, which lets Who still
  // find the cn of the removed entry.
  if (change.changetype == "delete") {
    for (const auto& [name, values] : current) out->attributes.push_back({name, 1, values, {}});
    return true;
  }
  // The driver finds the entry's type by its classes, so they travel along unchanged.
  if (const auto* classes = Find(current, "objectClass")) out->attributes.push_back({"objectClass", 2, *classes, *classes});
  // Op 2 replaces the values, op 0 appends to them, and any other op removes. With old values {a,
  // b}, removing {a} leaves {b}, while removing without listed values leaves none. Values are
  // compared exactly, unlike names.
  for (const auto& m : change.modifications) {
    const auto* before = Find(current, m.name);
    std::vector<std::string> old_values = before ? *before : std::vector<std::string>();
    std::vector<std::string> new_values;
    if (m.op == 2) {
      new_values = m.values;
    } else if (m.op == 0) {
      new_values = old_values;
      new_values.insert(new_values.end(), m.values.begin(), m.values.end());
    } else if (!m.values.empty()) {
      for (const auto& v : old_values) {
        if (std::find(m.values.begin(), m.values.end(), v) == m.values.end()) new_values.push_back(v);
      }
    }
    out->attributes.push_back({m.name, m.op, old_values, new_values});
  }
  // The fields of interest the change leaves alone travel with their values.
  for (const std::string& name : options_.fields_of_interest) {
    // The check also covers objectClass and the modifications added above, so a field of interest
    // is not sent twice. A field the entry lacks is skipped.
    const bool changed = std::any_of(out->attributes.begin(), out->attributes.end(),
                                     [&](const TriggerChange::Attribute& a) { return text::IEquals(a.name, name); });
    const auto* values = Find(current, name);
    if (!changed && values != nullptr) out->attributes.push_back({name, kUnchanged, *values, *values});
  }
  return true;
}

DirectoryAgent::Outcome DirectoryAgent::Submit(const LdifChange& change, const std::string& user,
                                               const std::string& password) {
  Outcome outcome;
  outcome.dn = change.dn;
  TriggerChange trigger;
  if (!BuildChange(change, user, password, &trigger, &outcome.apply_error)) {
    // The driver was not asked. The error is copied into the verdict because DescribeOutcome
    // prints apply_error only after an accept.
    outcome.verdict.error = outcome.apply_error;
  } else {
    outcome.verdict = SendTrigger(options_.driver_host, options_.driver_port, BuildTriggerFrame(trigger),
                                  options_.verdict_timeout, [&](const Verdict& verdict) {
                                    // Without an accept the directory is left untouched and
                                    // applied stays false, which the checks below rely on.
                                    if (verdict.kind != Verdict::kAccepted) return;
                                    outcome.applied =
                                        ApplyChange(options_.ldap_url, user, password, change, &outcome.apply_error);
                                  });
    if (outcome.verdict.kind == Verdict::kAccepted && !outcome.applied) TakeBack(change, trigger, user, password, &outcome);
    if (outcome.verdict.kind != Verdict::kAccepted && outcome.verdict.kind != Verdict::kRejected) {
      // The driver may have routed the change before its verdict was lost:
      // the directory goes without it, the other stores may hold it.
      outcome.warning = Who(change, trigger) + ": no verdict came for the " + change.changetype + " (" +
                        outcome.verdict.error + "), so the directory does not hold it; the other stores may, until " +
                        "the entry is changed in the directory again";
    }
  }
  // The lock is taken only once the driver and directory calls are over, so a slow verdict does
  // not hold up other submissions or Outcomes.
  std::lock_guard<std::mutex> lock(mutex_);
  outcomes_.push_back(outcome);
  return outcome;
}

void DirectoryAgent::TakeBack(const LdifChange& change, const TriggerChange& sent, const std::string& user,
                              const std::string& password, Outcome* outcome) {
  // The driver routed the change on its accept, before the directory
  // refused it: the other stores hold what it gave them.
  const std::string who = Who(change, sent);
  // The entry is read again to tell three cases apart: it is still there, it cannot be read, or it
  // is missing. Only the last leads to a removal, since an unreadable entry may well still exist.
  EntryValues current;
  std::string error;
  bool missing = false;
  if (ReadEntry(options_.ldap_url, user, password, change.dn, &current, &error, &missing)) {
    outcome->warning = who + ": the directory refused the " + change.changetype + " (" + outcome->apply_error +
                       ") after the other stores were given it; they may hold it still";
    return;
  }
  if (!missing) {
    outcome->warning = who + ": the directory refused the " + change.changetype + " (" + outcome->apply_error +
                       ") after the other stores were given it, and " + error;
    return;
  }
  // Removed meanwhile (by a change from another store): the directory is
  // the master of its entries, so what the change gave the others goes.
  if (change.changetype == "delete") return;
  // The removal gives as old values what the change sent as new ones, because that is what the
  // other stores received. A modify that turned {a} into {a, b} is taken back with {a, b};
  // attributes it left empty are omitted.
  TriggerChange removal;
  removal.dn = sent.dn;
  removal.operation = "delete";
  removal.when = "after";
  removal.user = sent.user;
  removal.password = sent.password;
  for (const auto& attribute : sent.attributes) {
    if (!attribute.newValues.empty()) removal.attributes.push_back({attribute.name, 1, attribute.newValues, {}});
  }
  // No callback is passed, as the entry is already gone and nothing remains to apply.
  outcome->take_back = SendTrigger(options_.driver_host, options_.driver_port, BuildTriggerFrame(removal),
                                   options_.verdict_timeout);
  if (outcome->take_back.kind == Verdict::kAccepted) {
    outcome->warning = who + ": the directory no longer holds " + change.dn + " (" + outcome->apply_error + "); its " +
                       change.changetype + " had reached the other stores, which were sent its removal";
  } else {
    // A rejection explains itself in message; when no verdict came, the text is in error.
    const std::string why = outcome->take_back.kind == Verdict::kRejected ? outcome->take_back.message
                                                                          : outcome->take_back.error;
    outcome->warning = who + ": the directory no longer holds " + change.dn + " (" + outcome->apply_error + "); its " +
                       change.changetype + " had reached the other stores, and its removal was refused: " + why;
  }
}

// Attributes are copied as additions whatever the changetype, without reading the directory, and
// modifications are not carried over. The outcome is recorded like that of Submit, with applied
// left false.
DirectoryAgent::Outcome DirectoryAgent::SubmitMalformed(const LdifChange& change, const std::string& user,
                                                        const std::string& password, Malformed kind) {
  Outcome outcome;
  outcome.dn = change.dn;
  TriggerChange trigger;
  trigger.dn = change.dn;
  trigger.operation = change.changetype;
  trigger.user = user;
  trigger.password = password;
  for (const auto& [name, values] : change.attributes) trigger.attributes.push_back({name, 0, {}, values});
  outcome.verdict = SendTrigger(options_.driver_host, options_.driver_port, BuildMalformedFrame(trigger, kind),
                                options_.verdict_timeout);
  std::lock_guard<std::mutex> lock(mutex_);
  outcomes_.push_back(outcome);
  return outcome;
}

// Hands out a copy made under the lock, so the caller can go through it while other threads
// submit.
std::vector<DirectoryAgent::Outcome> DirectoryAgent::Outcomes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return outcomes_;
}

// An accepted and applied change with a latency of 12 gives "VERDICT accept 12 ms dn=cn=a
// applied". Any kind other than accept or reject prints as "none".
std::string DescribeOutcome(const DirectoryAgent::Outcome& outcome) {
  const Verdict& v = outcome.verdict;
  std::string line = "VERDICT ";
  line += v.kind == Verdict::kAccepted ? "accept" : v.kind == Verdict::kRejected ? "reject" : "none";
  line += " " + std::to_string(v.latency.count()) + " ms dn=" + outcome.dn;
  if (!v.assignedDn.empty()) line += " assigned=" + v.assignedDn;
  if (v.kind == Verdict::kRejected) line += " message=\"" + v.message + "\"";
  if (!v.error.empty()) line += " error=\"" + v.error + "\"";
  if (v.kind == Verdict::kAccepted) {
    line += outcome.applied ? " applied" : " not-applied=\"" + outcome.apply_error + "\"";
  }
  if (!outcome.warning.empty()) line += "\nWARNING " + outcome.warning;
  return line;
}

}  // namespace nim::agent
