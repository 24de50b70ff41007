#pragma once
// Sarvic, the unified-messaging driver: keeps the subscribers and classes
// of service of a Tessaline messaging directory in step for one DSM. It
// writes the changes the host hands it (ExecCommand), reads objects for
// full synchronisations (through the shared LDAPIterator) and for the
// poller (OnObjectIntercepted), and reports its connection state.
//
// Threads: the host's threads come in for commands, iterator reads and
// Connect; the poller comes in through OnObjectIntercepted and
// ReadEntryLocked. Every use of the store is guarded by driver_lock_; the
// class mapping and the settings read at construction are read-only
// afterwards; the connection state is atomic.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "driver/class_mapping.h"
#include "driver/directory_reader.h"
#include "driver/names_memory.h"
#include "files/record_table.h"
#include "poll/poke_listener.h"
#include "poll/quillo_poller.h"
#include "protocol/ds_protocol.h"
#include "store/tsl_msg_store.h"
#include "text/ascii_case.h"

namespace nim::um {

// The agent command the host tells for each change the router took, and the
// key of the change's context naming the number the poller read it for.
inline constexpr char kChangeTakenCommand[] = "CHANGE_TAKEN";
inline constexpr char kPolledChangeKey[] = "_changeMark";

class TslMsgDriver : public nim::protocol::DSProtocol, public nim::ldap::DirectoryReader, public PollTarget {
 public:
  // Waits for the driver lock: commands and poll steps, iterator reads.
  struct LockTimeouts {
    std::chrono::milliseconds command{std::chrono::seconds(30)};
    std::chrono::milliseconds read{std::chrono::seconds(60)};
  };
  static constexpr int kDefaultPokePort = 31501;

  TslMsgDriver(const char* dsmId, nim::protocol::CWinConfigEx* config);
  ~TslMsgDriver() override;

  void Connect() override;
  void Disconnect() override {}
  nim::protocol::DSProtocolResult ExecCommand(const char* opType, nim::protocol::CNode* node, nim::protocol::CNode*& result, nim::protocol::CContext* context) override;
  nim::protocol::DSIterator* GetIterator(nim::protocol::CContext* context) override;
  void AttachAgent(nim::protocol::CContext*, int) override {}
  void DetachAgent() override {}
  void Listen(int) override {}
  nim::protocol::DSProtocolResult ExecAgentCommand(const char* command, nim::protocol::CContext* context) override;
  // Declares "ChangesTaken": the host tells CHANGE_TAKEN with the context of
  // each change the router took, so that the poller saves a number only
  // once every change up to it has been taken.
  void GetCapabilities(nim::protocol::CContext& capabilities) override;
  // Connection and agent state are both the connection state; listening is 1.
  nim::protocol::DSProtocolStatus GetStatus() const override;

  // The poller's entry: reads the entry under base that filter finds and
  // reports it as a change. "SUCCESS", "LDAP_Failure" or "".
  std::string OnObjectIntercepted(const std::string& filter, const std::string& base, const std::string& type) override;
  // The entry at dn, read under the lock after an existence test.
  bool ReadEntryLocked(const std::string& dn, TslMsgStore::ReadResult* out) override;

  // The mapping between change nodes and directory entries.
  nim::protocol::DSProtocolResult UpdateObject(nim::protocol::CNode* node, int operation, nim::protocol::CContext& context);
  nim::protocol::DSProtocolResult ApplyNode(nim::protocol::CNode* node, int operation, nim::protocol::CContext& context, const std::string& root);
  nim::protocol::DSProtocolResult QueryObject(nim::protocol::CNode* node, nim::protocol::CNode*& result, nim::protocol::CContext& context, bool mailbox_flag);
  nim::protocol::DSProtocolResult TestObject(nim::protocol::CNode* node, nim::protocol::CContext& context);
  // The first entry the search finds, as a node (made when result is null);
  // the LDAP result, -1 without a connection.
  int SearchToNode(const std::string& base, nim::protocol::CNode*& result, const std::string& filter, int scope);
  std::string ReadChangedObject(const std::string& filter, const std::string& base, const std::string& type);

  // DirectoryReader, for the shared iterator; the caller holds the lock.
  std::vector<std::string> ListDNs(const std::string& type_name) override;
  nim::protocol::CNode* ReadNode(const std::string& dn, int* result_code) override;
  std::timed_mutex& ReaderLock() override { return driver_lock_; }
  std::chrono::milliseconds ReaderLockTimeout() const override { return lock_timeouts_.read; }
  nim::protocol::DSProtocol* ReaderProtocol() override { return this; }

  // The node of the entry at dn (for an entry of a type without root: the
  // node of its parent's object with the entry inside, its path in *path).
  nim::protocol::CNode* NodeFromDN(const std::string& dn, const std::string& prefix, std::string* path, int* result_code);

  // A failure reported in the context (DSMErrType DSM) and the log; 4.
  nim::protocol::DSProtocolResult Report(nim::protocol::CContext& context, int id, ...);

  TslMsgStore& Store() { return *store_; }
  const nim::ldap::ClassMapping& GetClassMapping() const { return class_mapping_; }
  void SetLockTimeouts(const LockTimeouts& timeouts) { lock_timeouts_ = timeouts; }
  std::timed_mutex& DriverLock() { return driver_lock_; }
  bool PokeListenerWanted() const { return poke_active_; }
  int PokePort() const { return poke_port_; }
  // The port the poke listener serves; 0 when it does not listen.
  int ListeningPokePort() const { return poke_listener_ ? poke_listener_->Port() : 0; }
  // Where "<DSMID>.seq" keeps the last handled numbers; set before Connect.
  void SetSequenceFolder(const std::string& folder) { sequence_folder_ = folder; }
  // Runs one poll now, as a poke does; false when no poller runs.
  bool PollNow();
  // The poller, once a connect started it (null before, or when its period is invalid).
  std::shared_ptr<QuilloPoller> Poller();

 private:
  bool IsObjectNode(const nim::protocol::CNode* node) const;
  // ApplyNode's steps, one a case: what the change asks of which entry is
  // gathered in an EntryWrite; a step answers when it settles the change.
  struct EntryWrite;
  nim::protocol::DSProtocolResult ApplyEach(nim::protocol::CNode* node, int operation, nim::protocol::CContext& context,
                                            const std::string& root);
  void CollectValues(nim::protocol::CNode* node, const nim::ldap::LDAPObjectDef& def, EntryWrite* w);
  // A renumber: the person's entry at the old number moves to the new one,
  // unless another person holds it.
  std::optional<nim::protocol::DSProtocolResult> PrepareMove(nim::protocol::CNode* node, EntryWrite& w,
                                                             nim::protocol::CContext& context);
  // An add or a modify at the change's number: refused when another
  // person's entry stands there.
  std::optional<nim::protocol::DSProtocolResult> PrepareWrite(EntryWrite& w, nim::protocol::CContext& context);
  // A removal that names the person: his own entry, wherever it stands.
  std::optional<nim::protocol::DSProtocolResult> PrepareRemoval(EntryWrite& w, nim::protocol::CContext& context);
  nim::protocol::DSProtocolResult WriteEntry(nim::protocol::CNode* node, EntryWrite& w,
                                             nim::protocol::CContext& context);
  // The one rule for whose an entry is: it is the person's the change
  // names when it bears his name, the name the driver knows it by, or the
  // name the change replaces. An entry without a name, or a change that
  // names nobody, cannot tell and counts as his.
  bool IsHis(const TslMsgStore::ReadResult& read, const EntryWrite& w);
  // Plain attributes of a node read back from an entry: Ignored ones out,
  // the password deciphered.
  void SetEntryAttributes(nim::protocol::CNode* node, const std::string& path_prefix, const std::string& dn,
                          const TslMsgStore::ReadResult& read, bool apply_ignored);
  // Starts the poller at the first good connect of the store; its thread
  // reads through the driver lock, so this never waits for it.
  void StartPoller();
  nim::protocol::DSProtocolResult ApplyVectorCall(nim::protocol::CNode* node, int operation, nim::protocol::CContext& context);

  std::timed_mutex driver_lock_;
  nim::ldap::ClassMapping class_mapping_;
  std::unique_ptr<TslMsgStore> store_;
  std::atomic<nim::protocol::DSProtocolStatus::ConnState> connection_state_{nim::protocol::DSProtocolStatus::CONN_CLOSED};
  LockTimeouts lock_timeouts_;
  bool poke_active_ = true;
  int poke_port_ = kDefaultPokePort;
  std::string sequence_folder_;
  // Guards poller_ and poller_started_: the listener's thread reads the
  // poller while a connect may create it.
  std::mutex poller_lock_;
  std::shared_ptr<QuilloPoller> poller_;
  bool poller_started_ = false;
  std::unique_ptr<PokeListener> poke_listener_;

  // What the driver last knew of each entry (by its entryUUID): the value
  // of its naming attribute, its name and its other values. A change the
  // poller reports carries the number and the other values it replaces, and
  // keeps the name the other stores know (the directory names people: a
  // rename on the messaging system is not carried). Learnt from the entries
  // present at the first poll, from every change reported and from the
  // driver's own writes.
  struct KnownEntry {
    std::string key;
    std::string name;
    nim::ldap::LDAPValueMap values;
    // The number the entry stood at before the messaging system moved it
    // (reported so); empty when it has not moved since the driver knew it.
    std::string former_key;
  };
  // Whether the entry read is known, by its lasting id, to have stood at
  // the number before the messaging system moved it: what ties an entry
  // found by a person's name to a change naming that number.
  bool MovedFrom(const TslMsgStore::ReadResult& read, const std::string& number);
  // others_hold: values the other stores hold in place of the entry's
  // newer ones, known as the entry's so that the newer ones are reported
  // as changes of them.
  void Remember(const TslMsgStore::ReadResult& read, const nim::ldap::LDAPObjectDef& def, const std::string& name,
                const nim::ldap::LDAPValueMap* others_hold = nullptr);
  // The numbers of the live subscribers named name under container, and a
  // sentence saying so for a warning; false (the sentence saying why) when
  // they cannot be read.
  bool NumbersOf(const nim::ldap::LDAPObjectDef& def, const std::string& container, const std::string& name,
                 std::vector<std::string>* numbers, std::string* said);
  // Answers a change that names no number (ignored), with a warning saying
  // where the messaging system holds subscribers of the person's name.
  nim::protocol::DSProtocolResult WithoutNumber(const nim::ldap::LDAPValueMap& values,
                                                const nim::ldap::LDAPObjectDef& def, const std::string& type,
                                                nim::protocol::CContext& context);
  // Whether the entry read is the subscriber the other stores call name:
  // its own name, or the one the driver knows it by.
  bool IsCalled(const TslMsgStore::ReadResult& read, const std::string& name);
  // Learns the entries under base whose sequence number is below the first
  // one the poller hands (those from it on are changes yet to report).
  void LearnPresentEntries(const std::string& filter, const std::string& base, const nim::ldap::LDAPObjectDef& def);
  std::mutex known_lock_;
  std::map<std::string, KnownEntry> known_;

  // Moves refused because another subscriber held the number, by the
  // person's name (case ignored). A later move that closes a ring of them
  // (a swap, a rotation) carries the ring out; a number the driver frees
  // goes to the move that waited for it. They are kept in a record log
  // (`<DSMID>.moves` beside the sequence file), written anew at each
  // change, so that the host's next process still knows them; without
  // that folder, or when the file cannot be written, they live in the
  // process.
  struct RefusedMove {
    std::string name;
    std::string from;
    std::string to;
  };
  // Carries out the ring that the refused move of `name` (from -> to)
  // closes: the mover's entry is set aside under a number no mailbox
  // takes while each waiting subscriber moves on. The set-aside entry's
  // DN, for the mover's own move to `to`; empty when the refused moves
  // form no ring or a step failed (the entries are then put back).
  std::string SetAsideForRing(const nim::ldap::LDAPObjectDef& def, const std::string& container,
                              const std::string& name, const TslMsgStore::ReadResult& mover, const std::string& from,
                              const std::string& to);
  // Adds to *merged what the entry read holds beyond it (the naming
  // attribute left out, its Ignored sequence number kept; the password
  // deciphered).
  void AddKeptValues(const nim::ldap::LDAPObjectDef& def, const TslMsgStore::ReadResult& before,
                     nim::ldap::LDAPValueMap* merged);
  // An older value never overwrites a newer one: in a change that marks
  // some of its values as changed, each plain value it leaves as its store
  // held it gives way in *values to the one the entry read holds (a change
  // made here meanwhile), with a warning, and the change's value goes to
  // w.others_hold. True when one did.
  bool KeepNewerValues(const TslMsgStore::ReadResult& held, EntryWrite& w, nim::ldap::LDAPValueMap* values);
  // Writes the entry read anew under the number and removes it where it
  // stood (the new entry is taken back when that fails); *dn the new DN.
  bool MoveEntry(const nim::ldap::LDAPObjectDef& def, const std::string& container,
                 const TslMsgStore::ReadResult& read, const std::string& number, std::string* dn);
  // Finds the entries a ring of moves cut short (the process ended midway)
  // left set aside: each goes back to the number it had when that is free,
  // or stays, named in a warning either way. Run at each good connect.
  void SettleSetAside();
  // Hands a number the driver freed to the refused move waiting for it,
  // and so on down the line.
  void TakeUpFreed(const nim::ldap::LDAPObjectDef& def, const std::string& container, std::string freed);
  // Loads the refused moves an earlier process kept, and keeps the file.
  void OpenMoves(const std::string& path);
  // Writes the refused moves anew; with moves_lock_ held.
  void KeepMovesLocked();
  std::mutex moves_lock_;  // guards refused_moves_ and moves_file_
  std::map<std::string, RefusedMove, nim::text::ILess> refused_moves_;
  std::unique_ptr<nim::files::RecordTable> moves_file_;
  // The names reported for entries renamed on the messaging system, kept
  // beside the sequence file (in NIMBREL_DSM_DATA) for the host's next process.
  NamesMemory names_;
  // What the driver knew of each entry, kept beside them (`<DSMID>.known`)
  // so that the host's next process reports a change made while none ran
  // (or one its predecessor read and the router never took) with what it
  // replaces, as a change of an entry the other stores hold, not as new.
  // Records are not synced: one lost makes the entry new, which a store
  // holding one of its name refuses.
  NamesMemory known_file_{'K', "the values known of subscribers", false};
  // Keeps what the driver knows of the entry id in known_file_ ("" forgets it).
  void KeepKnown(const std::string& id, const KnownEntry* entry);
  std::optional<KnownEntry> KeptKnown(const std::string& id);
  std::set<std::string> learnt_bases_;
};

}  // namespace nim::um
