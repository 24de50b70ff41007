#pragma once
// The agent that watches the directory: for each change an operator
// submits it builds the trigger message, asks the driver, and only after an
// accept applies the change to the directory with the changing user's own
// credentials ("before" semantics). Every verdict is recorded with its
// latency.

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "ldif_change.h"
#include "trigger_frame.h"

namespace nim::agent {

class DirectoryAgent {
 public:
  struct Options {
    std::string driver_host = "127.0.0.1";
    int driver_port = 31500;
    std::string ldap_url;  // ldap://host:port/
    std::chrono::milliseconds verdict_timeout{std::chrono::seconds(30)};
    // Attributes a modify sends with their current values even when it
    // leaves them unchanged (modification type kUnchanged).
    std::vector<std::string> fields_of_interest;
  };
  // The modification type of a field of interest the change leaves as it is.
  static constexpr int kUnchanged = 3;
  struct Outcome {
    std::string dn;
    Verdict verdict;
    bool applied = false;
    std::string apply_error;
    // An accepted change the directory then refused: what the other stores
    // were told that the directory does not hold, and the removal sent
    // after it when the directory no longer holds the entry.
    std::string warning;
    Verdict take_back;
  };

  explicit DirectoryAgent(Options options) : options_(std::move(options)) {}

  // Asks the driver about the change and applies it after an accept.
  Outcome Submit(const LdifChange& change, const std::string& user, const std::string& password);
  // Sends a broken message of the kind for the same change; nothing is applied.
  Outcome SubmitMalformed(const LdifChange& change, const std::string& user, const std::string& password,
                          Malformed kind);
  // The trigger message the change makes: old values read from the
  // directory as the user, new values as they will be after the change.
  bool BuildChange(const LdifChange& change, const std::string& user, const std::string& password,
                   TriggerChange* out, std::string* error);
  std::vector<Outcome> Outcomes() const;

 private:
  // After an accepted change failed to apply: the entry the directory no
  // longer holds is removed from the other stores too; any other end is
  // named in the outcome's warning.
  void TakeBack(const LdifChange& change, const TriggerChange& sent, const std::string& user,
                const std::string& password, Outcome* outcome);

  const Options options_;
  mutable std::mutex mutex_;
  std::vector<Outcome> outcomes_;  // guarded by mutex_
};

// One line describing an outcome: "VERDICT <accept|reject|none> <ms> ms dn=<dn> ...",
// followed by "WARNING <text>" when the outcome has a warning.
std::string DescribeOutcome(const DirectoryAgent::Outcome& outcome);

// The directory side, through libldap: every call binds as the user.
using EntryValues = std::vector<std::pair<std::string, std::vector<std::string>>>;
// missing, when given, tells a read that failed because the entry is not there.
bool ReadEntry(const std::string& url, const std::string& user, const std::string& password, const std::string& dn,
               EntryValues* values, std::string* error, bool* missing = nullptr);
bool ApplyChange(const std::string& url, const std::string& user, const std::string& password,
                 const LdifChange& change, std::string* error);

}  // namespace nim::agent
