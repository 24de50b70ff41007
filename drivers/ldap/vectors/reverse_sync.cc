/*
 * Collects the naming values a source sends per type and removes directory entries the source no
 * longer has. OnSyncEnd works on whatever the setters last stored, so they must be called first;
 * it adds to the key's record, and at the end phase copies that record into a Job. StartCleanup
 * moves the Job to a worker thread, where Run lists the container over its own connection and
 * deletes what neither the copy nor the later notes name. Those notes live in an AfterEnd shared
 * by the Job and running_, which is how NoteWrite and RecordValue reach a clean-up already under
 * way.
 */
#include "vectors/reverse_sync.h"

#include <ldap.h>

#include <algorithm>
#include <memory>

#include "client/ccldap_connection.h"
#include "client/ldap_dn.h"
#include "protocol/messenger.h"
#include "protocol/win_config.h"
#include "text/ascii_case.h"

using nim::protocol::ConvertMessage;
using nim::protocol::CWinConfigEx;
namespace msg = nim::protocol::msg;

namespace nim::ldap {

using nim::text::AsciiLowerCopy;
using nim::text::IEquals;

namespace {

// Lets the early returns free a search result. unique_ptr does not call the deleter for a null
// pointer, so a search that yields no message needs no special case.
struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageFree>;

// The library's text for the handle's last result, with its diagnostic.
std::string ErrorText(LDAP* handle) {
  if (!handle) return "LDAP is OK";
  int code = 0;
  // The code is read from the handle, so this must run before another LDAP call on the same handle
  // replaces it.
  ldap_get_option(handle, LDAP_OPT_RESULT_CODE, &code);
  if (code == 0) return "LDAP is OK";
  std::string text = ldap_err2string(code);
  char* diagnostic = nullptr;
  // The library allocates the diagnostic for the caller, so it is freed here; it can be null or
  // empty even when the option is read successfully.
  if (ldap_get_option(handle, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic) == LDAP_OPT_SUCCESS) {
    text += ":\n";
    text += diagnostic && *diagnostic ? diagnostic : "(No LDAP Additional Info)";
    ldap_memfree(diagnostic);
  }
  return text;
}

// The DNs of a search result, in its order.
std::vector<std::string> EntryDns(LDAP* handle, LDAPMessage* result) {
  // The names are copied out, so callers can free the search result before they start deleting. An
  // entry whose DN cannot be read is left out.
  std::vector<std::string> dns;
  for (LDAPMessage* e = ldap_first_entry(handle, result); e; e = ldap_next_entry(handle, e)) {
    char* dn = ldap_get_dn(handle, e);
    if (dn) dns.emplace_back(dn);
    ldap_memfree(dn);
  }
  return dns;
}

// Deletes dn and, when it has any, its subordinates, depth first.
bool RemoveEntry(LDAP* handle, const std::string& dn) {
  // The plain delete comes first, so an entry without subordinates costs one request and no
  // search. A refusal because of subordinates is the one failure that leads on to the search
  // below.
  int code = ldap_delete_ext_s(handle, dn.c_str(), nullptr, nullptr);
  if (code == LDAP_SUCCESS) return true;
  if (code != LDAP_NOT_ALLOWED_ON_NONLEAF) {
    ConvertMessage(msg::MSG_ERROR, "REVERSE SYNC ERROR. Could not delete %s: %s", dn.c_str(),
                   ErrorText(handle).c_str());
    return false;
  }
  LDAPMessage* raw = nullptr;
  // Asks for no attributes, since the DNs are all that is needed from the children.
  char* no_attributes[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};
  code = ldap_search_ext_s(handle, dn.c_str(), LDAP_SCOPE_ONELEVEL, "(objectclass=*)", no_attributes, 1, nullptr,
                           nullptr, nullptr, 0, &raw);
  // Takes ownership before the code is looked at, because a failed search can still hand back a
  // message that has to be freed.
  MessagePtr result(raw);
  if (code == LDAP_NO_SUCH_OBJECT) {
    ConvertMessage(msg::MSG_ERROR, "REVERSE SYNC ERROR. %s does not exist: %s", dn.c_str(), ErrorText(handle).c_str());
    return false;
  }
  if (code != LDAP_SUCCESS) {
    ConvertMessage(msg::MSG_ERROR, "REVERSE SYNC ERROR. Could not delete %s: %s", dn.c_str(),
                   ErrorText(handle).c_str());
    return false;
  }
  const std::vector<std::string> children = EntryDns(handle, raw);
  // Freed before the recursion, so that the results of the upper levels do not pile up in memory
  // while a deep tree is removed.
  result.reset();
  for (const auto& child : children) {
    // The first child that cannot be deleted stops the removal and keeps this entry; siblings
    // already deleted are not restored.
    if (!RemoveEntry(handle, child)) return false;
  }
  // With its children gone the entry is a leaf and the same request can succeed. It still fails if
  // something was added below it in the meantime.
  if (ldap_delete_ext_s(handle, dn.c_str(), nullptr, nullptr) != LDAP_SUCCESS) {
    ConvertMessage(msg::MSG_ERROR, "REVERSE SYNC ERROR. Could not delete %s: %s", dn.c_str(),
                   ErrorText(handle).c_str());
    return false;
  }
  return true;
}

// dn in one form for comparison: the library's RDNs, lower case.
std::string ComparableDn(const std::string& dn) {
  std::vector<std::string> rdns;
  // A DN that cannot be split is compared by its lower-case text. Noted writes and deletion
  // candidates both pass through here, so they meet in the same form.
  if (!CCLDAP::SplitDn(dn, &rdns)) return AsciiLowerCopy(dn);
  return AsciiLowerCopy(CCLDAP::JoinRdns(rdns, 0));
}

std::string TrimNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Only the newlines at the end go: "a\nb\n" becomes "a\nb", and an empty list is reported as
  // N/A.
  return text.empty() ? "N/A" : text;
}

}  // namespace

ReverseSync::Settings ReverseSync::ReadSettings(CWinConfigEx& config) {
  Settings s;
  s.server = config.GetString("Connection", "Server", "");
  s.port = config.GetInt("Connection", "Port", 389);
  s.user = config.GetString("Connection", "User", "");
  s.password = config.GetString("Connection", "Password", "");
  s.use_ssl = IEquals(config.GetString("Connection", "Use_SSL", "FALSE"), "TRUE");
  s.certificate = config.GetString("Connection", "SSL_Certificate", "");
  // A non-zero value overrides the configured Port: with Use_SSL set to TRUE the port becomes
  // 4010, otherwise 4000, even if Port says 636.
  if (config.GetInt("Connection", "RSRIRuriz", 0) != 0) s.port = s.use_ssl ? 4010 : 4000;
  const std::string reachability = config.GetString("Connection", "Reachability", "icmp");
  // A missing key reads as "icmp"; a text that cannot be parsed selects ICMP followed by TCP.
  if (!nim::net::ParseReachabilityMode(reachability, &s.reachability.mode)) {
    s.reachability.mode = nim::net::ReachabilityMode::kIcmpThenTcp;
  }
  s.allow_empty_source = config.GetInt("Connection", "RSAllowEmptySource", 0) != 0;
  return s;
}

// The threads use this object's mutex and maps, so they must have ended before the members are
// destroyed.
ReverseSync::~ReverseSync() { WaitForCleanups(); }

void ReverseSync::WaitForCleanups() {
  std::vector<std::unique_ptr<nim::thread::WorkerThread>> threads;
  {
    // The list is swapped out under the lock and joined outside it, so StartCleanup is not blocked
    // for as long as a clean-up runs. Threads added after the swap are left for the next call.
    std::lock_guard<std::mutex> lock(threads_mutex_);
    threads.swap(threads_);
  }
  for (auto& thread : threads) thread->Join();
}

std::set<std::string> ReverseSync::Recorded(const std::string& key) const {
  std::lock_guard<std::timed_mutex> lock(map_mutex_);
  auto it = sets_.find(key);
  return it == sets_.end() ? std::set<std::string>() : it->second.values;
}

std::string ReverseSync::NormaliseNamingValue(const std::string& naming_value) {
  // Splits at the first '=', so "CN =Smith=A" becomes "cn=smith=a". Text without '=' or starting
  // with it gives an empty string, which OnSyncEnd later sees as an empty naming attribute.
  const size_t eq = naming_value.find('=');
  if (eq == std::string::npos || eq == 0) return std::string();
  std::string attribute = naming_value.substr(0, eq);
  while (!attribute.empty() && attribute.back() == ' ') attribute.pop_back();
  return AsciiLowerCopy(attribute) + "=" + AsciiLowerCopy(naming_value.substr(eq + 1));
}

ReverseSync::Record& ReverseSync::RecordValue(const std::string& key, const std::string& value) {
  // An existing record keeps its generation and its values; only a new one gets a number here. The
  // returned reference is valid while map_mutex_ is held and the key is not erased.
  auto [it, created] = sets_.try_emplace(key);
  if (created) it->second.generation = next_generation_++;
  it->second.values.insert(value);
  // A clean-up of the key that is still running must not delete what the
  // source has sent since its end.
  for (const auto& after_end : running_) {
    if (after_end->key == key) after_end->recorded.insert(value);
  }
  return it->second;
}

void ReverseSync::NoteWrite(const std::string& dn) {
  const std::string comparable = ComparableDn(dn);
  // Waits here while a clean-up checks and deletes an entry, which is what keeps the check valid
  // until the delete is done. With no clean-up running the write is not remembered.
  std::lock_guard<std::timed_mutex> lock(map_mutex_);
  for (const auto& after_end : running_) after_end->written.insert(comparable);
}

bool ReverseSync::WrittenAfterEnd(const AfterEnd& after_end, const std::string& dn) {
  const std::string comparable = ComparableDn(dn);
  // For dn "ou=a,o=x" (8 characters) and written "cn=b,ou=a,o=x" (13), the tail from position 5
  // matches and position 4 is a comma, so dn is kept. The comma test stops "xou=a,o=x" from
  // counting as an entry below it.
  for (const auto& written : after_end.written) {
    if (written == comparable) return true;
    // An entry written below dn keeps dn (an escaped comma can only make
    // this keep more, never delete more).
    if (written.size() > comparable.size() &&
        written.compare(written.size() - comparable.size(), comparable.size(), comparable) == 0 &&
        written[written.size() - comparable.size() - 1] == ',') {
      return true;
    }
  }
  return false;
}

void ReverseSync::TrackAfterEnd(Job& job) {
  job.after_end = std::make_shared<AfterEnd>();
  job.after_end->key = job.key;
  // Must happen under the same lock as the copy of the record, or a value arriving between the two
  // would be in neither and its entry could be deleted.
  running_.push_back(job.after_end);
}

void ReverseSync::UntrackAfterEnd(const std::shared_ptr<AfterEnd>& after_end) {
  // Takes the lock itself, unlike TrackAfterEnd, so it must not be called with map_mutex_ held.
  // The entry is found by pointer, so another clean-up of the same key keeps its own.
  std::lock_guard<std::timed_mutex> lock(map_mutex_);
  running_.erase(std::remove(running_.begin(), running_.end(), after_end), running_.end());
}

bool ReverseSync::OnSyncEnd(CWinConfigEx& config) {
  const std::string key = Key();
  const std::string value = NormaliseNamingValue(naming_value_);
  Job job;
  job.key = key;
  job.container_dn = container_dn_;
  job.naming_attribute = value.substr(0, value.find('='));
  switch (phase_) {
    case kBegin: {
      std::lock_guard<std::timed_mutex> lock(map_mutex_);
      // RecordValue also passes the value to clean-ups of the key still running; after that the
      // old values are replaced by this one. The new generation tells such a clean-up that the
      // record is no longer its own: on a fresh key RecordValue gives 1 and the next line but one
      // makes it 2.
      Record& record = RecordValue(key, value);
      record.values = {value};
      record.generation = next_generation_++;
      record.began = true;
      return true;
    }
    case kInProgress: {
      std::lock_guard<std::timed_mutex> lock(map_mutex_);
      // Without an earlier begin this creates a record with began false, which the end phase then
      // refuses to use.
      RecordValue(key, value);
      return true;
    }
    case kEnd: {
      {
        std::lock_guard<std::timed_mutex> lock(map_mutex_);
        // The closing object is recorded before the copy is taken, otherwise its own entry would
        // count as missing from the source.
        const Record& record = RecordValue(key, value);
        if (!record.began) {
          // Objects sent before a reload (or a restart) never reached this
          // record: it holds only part of what the source sent.
          sets_.erase(key);
          ConvertMessage(msg::MSG_WARNING,
                         "REVERSE SYNC for %s not started: the beginning of the synchronisation was not seen by "
                         "this driver; no entries are deleted.",
                         key.c_str());
          return true;
        }
        // The clean-up gets its own copy, so it can read it without the lock while a new
        // synchronisation changes the record.
        job.recorded = record.values;
        job.generation = record.generation;
        // Both are needed for the search: the attribute forms its filter and the container its
        // base.
        if (job.naming_attribute.empty() || job.container_dn.empty()) {
          ConvertMessage(msg::MSG_ERROR,
                         "REVERSE SYNC ERROR. %s has no naming value or container; nothing is cleaned up.",
                         key.c_str());
          return true;
        }
        // From here on every write and record reaches the clean-up.
        TrackAfterEnd(job);
      }
      // Read on the calling thread, so that the clean-up thread works from its Job and does not
      // touch config.
      job.settings = ReadSettings(config);
      return StartCleanup(std::move(job));
    }
    case kMovedOn: {
      // The source moved on without its last object: what was recorded may
      // be incomplete, so nothing is deleted on its strength.
      std::lock_guard<std::timed_mutex> lock(map_mutex_);
      if (sets_.erase(key)) {
        ConvertMessage(msg::MSG_WARNING,
                       "REVERSE SYNC for %s not started: the synchronisation did not end properly; no entries are "
                       "deleted.",
                       key.c_str());
      }
      return true;
    }
    case kNoObjects: {
      job.settings = ReadSettings(config);
      if (!job.settings.allow_empty_source) {
        ConvertMessage(msg::MSG_WARNING,
                       "REVERSE SYNC for %s: the source reports no objects; %s is kept (set [Connection] "
                       "RSAllowEmptySource to remove it).",
                       key.c_str(), container_dn_.c_str());
        return true;
      }
      // No record is consulted in this case: Run removes the container itself unless something was
      // written in it after this point.
      job.no_objects = true;
      {
        std::lock_guard<std::timed_mutex> lock(map_mutex_);
        TrackAfterEnd(job);
      }
      return StartCleanup(std::move(job));
    }
    // Covers -1, the phase of an unrecognised marker: nothing is recorded and nothing is started.
    default:
      return true;
  }
}

bool ReverseSync::StartCleanup(Job job) {
  // Key and after-end record are copied first, because job is moved into the thread's function and
  // the failure path still needs them.
  const std::string key = job.key;
  const std::shared_ptr<AfterEnd> after_end = job.after_end;
  try {
    auto thread = std::make_unique<nim::thread::WorkerThread>();
    std::lock_guard<std::mutex> lock(threads_mutex_);
    // Space is reserved before the thread starts, so the push_back below cannot throw and destroy
    // the owner of a thread already running.
    threads_.reserve(threads_.size() + 1);
    thread->Start([this, job = std::move(job)] {
      Run(job);
      UntrackAfterEnd(job.after_end);
    });
    threads_.push_back(std::move(thread));
  } catch (const std::exception&) {
    // Without this the abandoned record would stay in running_ and go on collecting writes.
    UntrackAfterEnd(after_end);
    ConvertMessage(msg::MSG_ERROR,
                   "REVERSE SYNC SEVERE ERROR! Reverse Sync for %s could not be started. Possible memory allocation "
                   "error!\n",
                   key.c_str());
    return false;
  }
  ConvertMessage(msg::MSG_INFO, "REVERSE SYNC STARTED for %s SUCCESSFULLY\n", key.c_str());
  return true;
}

void ReverseSync::Run(const Job& job) {
  const Settings& s = job.settings;
  ConvertMessage(msg::MSG_INFO, "REVERSE SYNC PROCESS BEGINNING...");
  if (s.use_ssl) {
    ConvertMessage(msg::MSG_INFO, "REVERSE SYNC USING:  SSL PROTOCOL  PORT:  %d", s.port);
  } else {
    ConvertMessage(msg::MSG_INFO, "REVERSE SYNC USING:  NON SSL PROTOCOL PORT: %d", s.port);
  }
  CCLDAP::Connection connection(s.server, s.use_ssl, s.certificate, s.timeout_ms, s.port);
  connection.SetReachability(s.reachability);
  auto unbind = [&] {
    connection.Disconnect();
    ConvertMessage(msg::MSG_INFO, "REVERSE SYNC CALLED UNBIND.");
  };
  if (!connection.Connect(s.user, s.password, 3)) {
    const CCLDAP::Error& error = connection.GetLastError();
    ConvertMessage(msg::MSG_ERROR, "REVERSE SYNC FAILED. Could not bind to LDAP on port %d.  %s", s.port,
                   (error.Message() + (error.Context().empty() ? "" : " " + error.Context())).c_str());
    return;
  }
  LDAP* handle = connection.GetHandle();

  if (job.no_objects) {
    ConvertMessage(msg::MSG_INFO, "No objects found on switch during Sync.Starting to remove %s...",
                   job.container_dn.c_str());
    // Held for the whole removal of the subtree, so the driver's NoteWrite calls wait until it is
    // finished.
    std::lock_guard<std::timed_mutex> guard(map_mutex_);
    if (WrittenAfterEnd(*job.after_end, job.container_dn)) {
      ConvertMessage(msg::MSG_WARNING, "REVERSE SYNC kept %s: entries were written below it after the source "
                     "reported no objects.", job.container_dn.c_str());
    } else if (RemoveEntry(handle, job.container_dn)) {
      ConvertMessage(msg::MSG_INFO, "Objects from root %s deleted succesfully", job.container_dn.c_str());
    } else {
      ConvertMessage(msg::MSG_ERROR, "Objects from root %s could not be deleted.", job.container_dn.c_str());
    }
    unbind();
    return;
  }

  if (before_listing_) before_listing_();
  // A presence filter: for the attribute cn it is (|(cn=*)). The search covers one level; anything
  // deeper goes with its parent through RemoveEntry.
  const std::string filter = "(|(" + job.naming_attribute + "=*))";
  char* no_attributes[] = {const_cast<char*>(LDAP_NO_ATTRS), nullptr};
  LDAPMessage* raw = nullptr;
  const int code = ldap_search_ext_s(handle, job.container_dn.c_str(), LDAP_SCOPE_ONELEVEL, filter.c_str(),
                                     no_attributes, 1, nullptr, nullptr, nullptr, 0, &raw);
  MessagePtr result(raw);
  // Any code but success ends the run without deletions, even if part of the entries came back.
  if (code != LDAP_SUCCESS) {
    ConvertMessage(msg::MSG_ERROR, "REVERSE SYNC COMPLETED. LDAP search could not be completed. LDAP ERROR: %s\n",
                   ErrorText(handle).c_str());
    unbind();
    return;
  }
  const std::vector<std::string> dns = EntryDns(handle, raw);
  result.reset();
  if (dns.empty()) {
    ConvertMessage(msg::MSG_INFO, "REVERSE SYNC COMPLETED. NO LDAP entries found in root searched: %s  . Status Ok.\n",
                   job.container_dn.c_str());
    unbind();
    return;
  }

  int out_of_sync = 0, deleted = 0;
  std::string deleted_list, kept_list;
  for (const auto& dn : dns) {
    std::string type, value;
    // Only entries named by the naming attribute are judged; the value is
    // compared as the directory reads it, not as it happens to be written.
    if (!CCLDAP::LeadingAttribute(dn, &type, &value) || !IEquals(type, job.naming_attribute)) continue;
    const std::string naming = AsciiLowerCopy(type) + "=" + AsciiLowerCopy(value);
    // The Job's own copy needs no lock, so entries the source has sent are passed over without
    // holding up the driver.
    if (job.recorded.count(naming)) continue;
    // Checked and deleted under the map lock: a write the driver notes
    // meanwhile waits, and one it noted before is seen here.
    std::lock_guard<std::timed_mutex> guard(map_mutex_);
    // The lock lasts for one entry, so waiting writes can get in between two deletions and are
    // then seen by the next check.
    if (job.after_end->recorded.count(naming) || WrittenAfterEnd(*job.after_end, dn)) {
      ConvertMessage(msg::MSG_INFO, "REVERSE SYNC kept %s: it was written after the synchronisation ended.\n",
                     dn.c_str());
      continue;
    }
    ++out_of_sync;
    ConvertMessage(msg::MSG_INFO,
                   "REVERSE SYNC found an entry that is in LDAP but not in source (%s). Attempting to delete it from "
                   "LDAP...\n",
                   naming.c_str());
    if (RemoveEntry(handle, dn)) {
      ConvertMessage(msg::MSG_INFO,
                     "REVERSE SYNC STATUS: Deleted entry %s along with it's subordinates SUCCESSFULLY from LDAP.\n",
                     dn.c_str());
      ++deleted;
      deleted_list += dn + "\n";
    } else {
      // A failed delete does not stop the loop. The entry is counted as out of sync but not as
      // deleted, and is listed by naming value rather than by DN.
      kept_list += naming + "\n";
    }
  }
  // The connection is closed before the wait for the map, which by default may last 6000000 ms, or
  // 100 minutes.
  unbind();

  std::unique_lock<std::timed_mutex> lock(map_mutex_, std::defer_lock);
  if (lock.try_lock_for(map_timeout_)) {
    auto it = sets_.find(job.key);
    // Erases the record only if it is still the one this clean-up started from: for a job of
    // generation 5, a record restarted as 6 is left alone.
    if (it != sets_.end() && it->second.generation == job.generation) sets_.erase(it);
    lock.unlock();
  } else {
    ConvertMessage(msg::MSG_INFO,
                   "REVERSE SYNC WARNING. Timeout trying to access MAP to delete the %s entry that was just verified. "
                   "It is reccomended you sync %s again to clean up memory.\n",
                   job.key.c_str(), job.key.c_str());
  }
  ConvertMessage(msg::MSG_INFO,
                 "REVERSE SYNC COMPLETED\nROOT: %s\nTOTAL OUT-OF-SYNC ENTRIES: %d \nTOTAL ENTRIES DELETED: %d \nLIST "
                 "OF ENTRIES DELETED SUCESSFULLY: %s \nLIST OF ENTRIES NOT DELETED SUCCESSFULLY: %s \n",
                 job.container_dn.c_str(), out_of_sync, deleted, TrimNewlines(deleted_list).c_str(),
                 TrimNewlines(kept_list).c_str());
}

}  // namespace nim::ldap
