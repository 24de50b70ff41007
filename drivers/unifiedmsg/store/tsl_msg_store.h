#pragma once
// The unified-messaging driver's access to the messaging directory. It is
// the directory driver's store with the messaging directory's settings and
// rules on top: the poll settings, the list of multi-valued attributes, the
// `password` attribute kept enciphered, adds that refuse an existing entry,
// and a restriction on its searches to subscribers and classes of service.
//
// Not thread-safe: the driver calls it under its driver lock.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/ldap_store.h"
#include "text/ascii_case.h"

namespace nim::protocol { class CWinConfigEx; }

namespace nim::um {

// Only entries with a class of service or a node id beginning with "0"
// belong to the messaging system the driver serves.
inline constexpr char kMessagingEntries[] = "(|(cos=*)(nodeid=0*))";
inline constexpr char kPasswordAttribute[] = "password";

class TslMsgStore : public nim::ldap::LDAPStore {
 public:
  TslMsgStore();
  ~TslMsgStore() override;

  // The directory driver's connection settings ([Connection], [_Root_]
  // modtype) and the messaging directory's own ([_variables_], the roots of
  // vomaxSub and vomaxCos).
  void ReadConfig(nim::protocol::CWinConfigEx& config);

  // Connects and binds; after each good connect the connect hook runs.
  bool Connect() override;
  void SetConnectHook(std::function<void()> hook) { connect_hook_ = std::move(hook); }

  // Base or other scoped search of dn; one rebind and one retry when the
  // server is gone (81) or could not be reached (91). True when the final
  // result is 0. Without a session: false.
  bool EntryExists(const std::string& dn, int* result_code, int scope) override;

  // 1 add, 2 modify (strict or not, as modtype says), 3 delete; any other 5.
  // Not bound: 10101 and 4.
  nim::protocol::DSProtocolResult Apply(nim::ldap::LDAPEntry* entry, int operation, nim::protocol::CContext& context);
  nim::protocol::DSProtocolResult AddEntry(nim::ldap::LDAPEntry* entry, nim::protocol::CContext& context);
  nim::protocol::DSProtocolResult ModifyEntry(nim::ldap::LDAPEntry* entry, nim::protocol::CContext& context);
  nim::protocol::DSProtocolResult StrictModifyEntry(nim::ldap::LDAPEntry* entry, nim::protocol::CContext& context);

  // When dn exists: reads it and its subordinates into *snapshot (for a
  // restore), then deletes them depth first. 0 when nothing is left (also
  // when there was no entry), -1 when the subtree could not be read or
  // deleted (nothing is deleted when it could not be read).
  int ReplaceIfExists(const std::string& dn, nim::protocol::CContext& context, std::vector<StoredEntry>* snapshot);
  bool DeleteSubtree(const std::string& dn);

  // One entry as the driver reads it: object classes, and every other
  // attribute with its value (multi-valued ones joined with ","). The
  // `password` attribute is not among them: its stored bytes go to
  // *password_bytes (empty when the entry has none).
  struct ReadResult {
    std::string dn;
    // The entry's entryUUID: the same across a rename of the entry; empty
    // when the server keeps none.
    std::string id;
    std::vector<std::string> classes;
    std::vector<std::string> names;
    std::vector<std::string> values;
    std::optional<std::string> password_bytes;
    // The server's createTimestamp and modifyTimestamp: equal while the
    // entry has not been changed since it was made (empty when not kept).
    std::string created;
    std::string modified;
  };
  // Base search of dn; false when the search fails or finds nothing. The
  // search's result goes to *result_code when given.
  bool ReadEntry(const std::string& dn, ReadResult* out, int* result_code = nullptr);
  // The first entry one level under base that matches filter.
  bool SearchFirst(const std::string& base, const std::string& filter, ReadResult* out,
                   int* result_code = nullptr);
  // Every entry one level under base that matches filter; true (and none)
  // when the search succeeded without a match.
  bool SearchAll(const std::string& base, const std::string& filter, std::vector<ReadResult>* out,
                 int* result_code = nullptr);

  // The plain text of a stored password read from dn; none, with a warning
  // naming dn, when the stored value is not a 17-byte stored form.
  std::optional<std::string> PlainPassword(const std::string& dn, const std::string& stored) const;

  // The stored form the next write gives `password`, in place of
  // enciphering the entry's own value; only 17-byte stored forms are taken.
  bool SetBinaryPassword(const std::string& stored);

  // Whether the name is on the MULTIVAL list (whole names, case ignored).
  bool IsMultiValued(const std::string& name) const;
  // The values of a multi-valued text: split at ",", empty pieces dropped.
  static std::vector<std::string> SplitValues(const std::string& text);

  int PollMinutes() const { return poll_minutes_; }
  const std::string& PollText() const { return poll_text_; }
  const std::string& SubscriberSequenceDn() const { return subscriber_sequence_dn_; }
  const std::string& CosSequenceDn() const { return cos_sequence_dn_; }
  const std::string& SubscriberRoot() const { return subscriber_root_; }
  const std::string& CosRoot() const { return cos_root_; }
  bool StrictModify() const;

 private:
  enum class WriteKind { kAdd, kModify, kStrictModify };
  nim::protocol::DSProtocolResult Write(nim::ldap::LDAPEntry* entry, WriteKind kind, nim::protocol::CContext& context);
  // The stored form `password` is written with: the pending one, or the
  // entry's plain value enciphered. False (with the context filled) when it
  // cannot be made; the pending form is used once.
  bool StoredPasswordFor(const std::string& plain, std::string* stored, nim::protocol::CContext& context);
  bool ReadFirst(const std::string& base, int scope, const std::string& filter, ReadResult* out, int* result_code);
  // Every entry the search finds (at most limit, 0 for no limit).
  bool ReadAll(const std::string& base, int scope, const std::string& filter, std::vector<ReadResult>* out,
               int* result_code, size_t limit);

  std::string poll_text_;
  int poll_minutes_ = 1;
  std::string subscriber_sequence_dn_;
  std::string cos_sequence_dn_;
  std::string subscriber_root_;
  std::string cos_root_;
  std::set<std::string, nim::text::ILess> multi_valued_;
  std::optional<std::string> pending_password_;
  std::function<void()> connect_hook_;
};

}  // namespace nim::um
