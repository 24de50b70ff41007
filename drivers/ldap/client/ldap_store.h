#pragma once
// The driver's access to the directory server: connection settings from the
// driver configuration, one bound connection, and the writes the driver's
// commands need (add with missing parents, modify, delete of one entry or a
// whole subtree), existence tests and the reading of one entry. Writes and
// most reads make one rebind and one retry when the server dropped the
// connection.
//
// Not thread-safe: the driver calls a store under its driver lock.

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "client/ccldap_connection.h"
#include "client/ccldap_message.h"
#include "client/ccldap_search.h"
#include "client/ldap_entry.h"
#include "net/reachability.h"
#include "protocol/context.h"
#include "protocol/ds_protocol_types.h"

namespace nim::protocol {
class CWinConfigEx;
}  // namespace nim::protocol

namespace nim::ldap {

class LDAPStore {
 public:
  enum Operation : int { kAdd = 1, kModify = 2, kDelete = 3 };

  LDAPStore();
  virtual ~LDAPStore();
  // A store with the template's server settings and other credentials (a
  // null bind DN or password takes the template's); connects at once. Its
  // modification type is empty (the normal modify) until ReloadModType.
  LDAPStore(const LDAPStore& templ, const char* bind_dn, const char* password);
  LDAPStore(const LDAPStore&) = delete;
  LDAPStore& operator=(const LDAPStore&) = delete;

  void Load(nim::protocol::CWinConfigEx& config);
  void ReloadModType(nim::protocol::CWinConfigEx& config);
  // A store of another driver adds its own steps to a good connect, which
  // the reconnection of Exists runs too.
  virtual bool Connect();

  nim::protocol::DSProtocolResult Execute(LDAPEntry* entry, int operation, nim::protocol::CContext& context);
  nim::protocol::DSProtocolResult _AddObject(LDAPEntry* entry, nim::protocol::CContext& context);
  nim::protocol::DSProtocolResult _ModifyObject(LDAPEntry* entry, nim::protocol::CContext& context);
  nim::protocol::DSProtocolResult DeleteObject(LDAPEntry* entry, nim::protocol::CContext& context);

  // Searches dn with the scope; the final result code goes to result_code.
  virtual bool EntryExists(const std::string& dn, int* result_code, int scope);
  // Runs the search at base into out; true when an entry came back.
  bool Exists(CCLDAP::Message& out, CCLDAP::Search& search, const std::string& base, nim::protocol::CContext& context,
              int* result_code, int scope, int attribute_mode);
  // Object classes, and the other attributes' names with their first
  // values; result_code, when given, receives the search's result.
  bool ReadEntry(const std::string& dn, std::vector<std::string>& classes, std::vector<std::string>& names,
                 std::vector<std::string>& values, int* result_code = nullptr);

  // Every value the entry at dn holds of one attribute (none when it holds
  // none); *exists false when there is no such entry. False when the entry
  // cannot be read.
  bool ReadValues(const std::string& dn, const std::string& attribute, std::vector<std::string>* values,
                  bool* exists, int* result_code = nullptr);

  // One entry as it was read: every attribute with all its values (binary-safe).
  struct StoredEntry {
    std::string dn;
    std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
  };
  // Every entry of the subtree at dn, parents before their children; an
  // absent dn gives an empty list. False when the subtree cannot be read.
  bool ReadSubtree(const std::string& dn, std::vector<StoredEntry>* entries);
  // Makes the subtree at root what ReadSubtree read before: entries that
  // were not there are deleted (deepest first), missing ones added (parents
  // first), and entries that changed get their read attributes back. False
  // when any step failed.
  bool RestoreSubtree(const std::string& root, const std::vector<StoredEntry>& snapshot);
  // 0 when the entry and its subordinates are gone (or were never there), -1 otherwise.
  int DeleteByDN(const std::string& dn);
  bool DeleteTree(const std::string& dn);
  // kind 1: may the entry be added (it is added and removed again, by
  // remover where this store may not remove it); kinds 2 and 3: may it be
  // modified (TestModifyAccess); kind 3 of an entry the directory does not
  // hold: may it be added.
  bool TestAccess(LDAPEntry* entry, int kind, nim::protocol::CContext& context, LDAPStore* remover = nullptr);
  // May the attributes the entry carries be written: each is written with
  // the values the directory holds now, under the no-op control, so the
  // test changes no value, and writes nothing where the server takes the
  // control.
  bool TestModifyAccess(LDAPEntry* entry, nim::protocol::CContext& context);
  bool EnsureBase(const std::string& dn);
  bool CreateEntryPath(const std::string& dn);

  CCLDAP::Connection* GetConnection() { return connection_.get(); }
  const std::string& Base() const { return base_; }
  const std::string& ModType() const { return mod_type_; }
  // Defaults: a 30 s bound on directory calls, ICMP echo then TCP connect.
  void SetTimeout(int milliseconds) { timeout_ms_ = milliseconds; }
  void SetReachability(const nim::net::ReachabilityOptions& options);

  // A filter that every search of Exists must also match; empty for none.
  void SetSearchRestriction(const std::string& restriction) { search_restriction_ = restriction; }
  const std::string& SearchRestriction() const { return search_restriction_; }

 protected:
  LDAP* Handle() const;
  const std::string& BindPassword() const { return password_; }
  // Runs call on the current handle; when its result is one of `codes`,
  // rebinds and runs it once more. Results in the portable numbering.
  int CallWithRebind(const std::function<int(LDAP*)>& call, std::initializer_list<int> codes);
  // Deletes dn after its subordinates, deepest first ("zapping node: " for
  // each); false when any of them stays.
  bool RemoveSubtree(const std::string& dn);
  // One entry written as stored: added, or (when it exists) its attributes
  // replaced and those it did not have removed.
  int AddStored(const StoredEntry& entry);
  int ReplaceStored(const StoredEntry& entry, const StoredEntry& current);
  // The DNs one level below dn; false (with a message when report is set)
  // when they cannot be listed.
  bool ChildDns(const std::string& dn, std::vector<std::string>* children, bool report);
  bool CreateEntry(const std::string& dn);
  // One add or modify with the rebind rule. Empty values remove (or leave
  // out) their attribute; where the server answers that an attribute must
  // keep a value, the write is made again with one blank for it.
  int WriteEntry(bool add, const std::string& dn, const LDAPEntry::ValueMap& values,
                 const std::vector<std::string>* class_chain);
  void SetFailure(nim::protocol::CContext& context, const char* origin, const std::string& text);
  // Logs "LDAP <operation> failed: <method>: <code>", puts the library's text
  // for the code into the context, and answers 4.
  nim::protocol::DSProtocolResult WriteFailed(nim::protocol::CContext& context, const char* operation, const char* method, int code,
                                              const std::string& dn);

 private:
  std::string mod_type_;
  std::string server_;
  std::string user_;
  std::string password_;
  std::string base_;
  int port_ = 0;
  bool use_ssl_ = false;
  std::string certificate_;
  int timeout_ms_ = 30000;
  nim::net::ReachabilityOptions reachability_;
  std::string search_restriction_;

 protected:
  std::unique_ptr<CCLDAP::Connection> connection_;
};

}  // namespace nim::ldap
