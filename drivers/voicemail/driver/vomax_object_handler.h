#pragma once
// The voice-mail object type: one configuration section names the type's
// native name, its key attribute and its additional entry attributes; the
// handler maps subscriber records to change nodes and back.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/vomax_entry.h"
#include "files/record_table.h"
#include "framework/ds_object_handler.h"
#include "messaging/fennor.h"

namespace nim::voicemail {

class VomaxConnector;

// The type the listener reports subscriber changes under.
constexpr const char* kSubscriberType = "solvaneSubscriber";

class VomaxObjectHandler : public nim::dsdriver::DSObjectHandler {
 public:
  // Reads the type section; throws DSProtocolException (code 6) on a bad or
  // duplicate "ExtraEntry<n>" line, after logging it as an error.
  VomaxObjectHandler(nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config, const std::string& section);
  ~VomaxObjectHandler() override;

  // Reads, adds, modifies or deletes the request's subscriber on the
  // connector's administrator session, or lists every subscriber when there
  // is no request; the outcome is in the iterator (status and text).
  void Execute(const char* operation, nim::dsdriver::DSConnector* connector, nim::protocol::CNode* node,
               nim::dsdriver::DSDriverIterator* iterator, nim::protocol::CContext* context) override;
  size_t OnReply(const char* text, size_t length, bool& done) override;

  // 0 the type name, 1 the native name, empty past those.
  std::string GetName(int index) override;
  // 0 the key attribute's name, empty past it.
  std::string GetKeyAttribute(int index);

  // Fills the entry attributes of target, each from source when it holds
  // the attribute, else from target itself, else from the entry's default
  // ("%..." defaults resolved by the driver). An entry marked KEY or
  // CANT_BE_EMPTY never gets an empty value.
  void ApplyEntries(nim::protocol::CNode* target, nim::protocol::CNode* source);

  // The node of a subscriber record: the id and every mapped field, then
  // the entry attributes (request may be null).
  void RecordToNode(int subscriberId, const API_SUBSCR_DATA& record, nim::protocol::CNode* target,
                    nim::protocol::CNode* request);

  // Fills the administrator's update record of a subscriber from its
  // current record and the attributes the request holds (the name only
  // withName). A text that differs only in letter case leaves the field; " "
  // clears it. False, with *error naming the attribute and the field's
  // limit, when a value does not fit its field (a text longer than its
  // width, a number that is not decimal or lies outside the field's range);
  // the record is then not to be sent.
  bool NodeToUpdate(int subscriberId, API_ADMIN_SUB_DATA_UPDATE* update, const API_SUBSCR_DATA& record,
                    nim::protocol::CNode* request, bool withName, std::string* error);

  // Marks a node as one to replicate ("Replicate" = "true").
  static void SetReplicate(nim::protocol::CNode* node);

  const std::vector<std::unique_ptr<EntryDefinition>>& Entries() const { return entries_; }

  // The subscriber operations; each takes the session and gives it back
  // on every way out. 0 or more on success, -1 with the iterator's status
  // and text set.
  int ReadSubscriber(nim::dsdriver::DSConnector* connector, nim::protocol::CNode* request,
                     nim::dsdriver::DSDriverIterator* iterator);
  int AddSubscriber(nim::dsdriver::DSConnector* connector, nim::protocol::CNode* request,
                    nim::dsdriver::DSDriverIterator* iterator);
  // An add refused as the number is taken: when another person's mailbox
  // holds it, the refusal says so (exists), naming both, and -1 ends the
  // add. When his own does and an earlier try of the add may have made it,
  // its id: the add is completed on it.
  int RefuseTakenExtension(VomaxConnector* connector, int session, nim::protocol::CNode* request,
                           nim::dsdriver::DSDriverIterator* iterator);
  // An add whose name the server found taken: the person's own mailbox
  // at another number goes to the add's number when the request carries
  // the number it replaces, and otherwise stays, the add refused (exists)
  // with a warning saying where it is (the rule the messaging driver
  // shares). False ends the add with the iterator's outcome; true with
  // *moved the mailbox moved (*there: his mailbox stood at the add's
  // number already), or -1 when no mailbox bears his name and the name is
  // numbered.
  bool SettleTakenName(VomaxConnector* connector, int session, nim::protocol::CNode* request, bool madeOfChange,
                       nim::dsdriver::DSDriverIterator* iterator, int* moved, bool* there);
  // What the server holds under the person's name, for a warning about a
  // change that names no number for him.
  std::string HeldUnderName(nim::dsdriver::DSConnector* connector, const std::string& name);
  int ModifySubscriber(nim::dsdriver::DSConnector* connector, nim::protocol::CNode* request,
                       nim::dsdriver::DSDriverIterator* iterator);
  int DeleteSubscriber(nim::dsdriver::DSConnector* connector, nim::protocol::CNode* request,
                       nim::dsdriver::DSDriverIterator* iterator);
  // One node per subscriber, each holding its id, in pages of 250; the
  // result of the last list request (0 when the listing ended).
  int ListSubscribers(const char* command, nim::dsdriver::DSConnector* connector,
                      nim::dsdriver::DSDriverIterator* iterator);
  // The following run on a session the caller holds. The id of the
  // request's subscriber, by its id or else by its extension
  // (*byNumber set); -1 with the iterator's status and text set.
  int ResolveSubscriberId(VomaxConnector* connector, nim::protocol::CNode* request, int session,
                          nim::dsdriver::DSDriverIterator* iterator, bool* byNumber);
  // The subscriber's node, named like the request; null when it cannot be
  // read.
  nim::protocol::CNode* FetchSubscriberNode(VomaxConnector* connector, int session, int subscriberId,
                                            nim::protocol::CNode* request, nim::dsdriver::DSDriverIterator* iterator);
  // Writes the request's attributes to the subscriber. With a before-image
  // holder, the holder gets the after image reduced to what the store holds
  // beyond the request, which is also appended to the results (nothing when
  // no difference is left). The result of the last write, or -1.
  int UpdateSubscriber(VomaxConnector* connector, int session, int subscriberId, nim::protocol::CNode* request,
                       nim::dsdriver::DSDriverIterator* iterator, std::unique_ptr<nim::protocol::CNode>* before,
                       bool byNumber);
  // The one mailbox other than `except` whose name is the person's (the
  // very name, or that name numbered), *extension its number;
  // kNoOwnMailbox when none is, kSeveralOwnMailboxes when more may be
  // (*extension then the numbers of those found, joined by ", "),
  // kLookupFailed with the iterator's status and text set.
  static constexpr int kNoOwnMailbox = -1;
  static constexpr int kSeveralOwnMailboxes = -2;
  static constexpr int kLookupFailed = -3;
  int FindOwnMailbox(VomaxConnector* connector, int session, const std::string& name, int except,
                     nim::dsdriver::DSDriverIterator* iterator, std::string* extension);

  // A queued change of a subscriber (change type 1 new, 2 removed, else
  // changed): read back and handed to the host. 0, or -1 after reporting
  // why it failed.
  int ProcessNotification(const std::string& extension, int changeType, int subscriberId);

  // The last name the subscriber was read with; empty when unknown. A
  // removal comes with the extension and id only, and a store that knows
  // the subscriber by name needs the name to find what to remove.
  std::string KnownName(int subscriberId) const;

  // Settles, after a good connect and after the server reports a mailbox
  // changed or removed, what the refused moves wait for or a ring of
  // renumbers cut short (a process of the host ended midway) left: a remembered move already made
  // or undone is forgotten, one whose number is free moves, a ring of them
  // is carried out, and a mailbox left without a number takes the number
  // its move gives, or goes back to the one it had, or stays so; a warning
  // names each that moves or stays.
  void SettleMoves(VomaxConnector* connector);

  // The pause between two add attempts whose name was taken; tests
  // shorten it.
  void SetNameRetryPause(std::chrono::milliseconds pause) { name_retry_pause_ = pause; }

 private:
  // Sets the iterator's status and text from the context's last error.
  void SetApiError(VomaxConnector* connector, nim::dsdriver::DSDriverIterator* iterator, int* error = nullptr);

  // Renumbers read before the write that the server refused because
  // another mailbox held the number, by subscriber id. A later move that
  // closes a ring of them (a swap, a rotation) carries the ring out; a
  // number this driver frees is handed to the move that waited for it.
  // They are kept in a record log (`<DSMID>.<type>.moves` in the folder
  // NIMBREL_DSM_DATA names), written anew at each change, so that the
  // host's next process finishes a ring a kill cut short; without that
  // folder, or when the file cannot be written, they live in the process.
  struct RefusedMove {
    std::string name;
    std::string from;
    std::string to;
  };
  // Carries out the ring that the refused move of `mover` (from -> to)
  // closes: the mover's mailbox is held without a number while each
  // waiting mailbox moves on, so that `to` is free. False when the refused
  // moves form no ring or a step was refused (the mailboxes are then put
  // back where they stood).
  bool FreeRing(VomaxConnector* connector, int session, int mover, const std::string& name, const std::string& from,
                const std::string& to);
  // Hands a number this driver freed to the refused move waiting for it,
  // and so on down the line.
  void TakeUpFreed(VomaxConnector* connector, int session, std::string freed);
  // Writes only the extension of a mailbox (" " clears it); *why gets the
  // server's refusal.
  bool PutExtension(VomaxConnector* connector, int session, int subscriberId, const std::string& extension,
                    std::string* why);
  // The mailbox's extension and name; false when it cannot be read, *gone
  // set when the server has no such subscriber.
  bool ReadMailbox(VomaxConnector* connector, int session, int subscriberId, std::string* extension,
                   std::string* name, bool* gone);
  // The name of the mailbox holding the number, or empty when none does
  // (or it cannot be told); *held whether one does.
  std::string HolderOf(VomaxConnector* connector, int session, const std::string& number, bool* held);
  void RememberMove(int subscriberId, const RefusedMove& move);
  // Whether a refused move of the person's (by his name) is recorded for
  // the mailbox: what ties a mailbox found by his name to him.
  bool MoveRefusedFor(int subscriberId, const std::string& name);
  // The number this driver last moved the mailbox away from (a renumber it
  // made for its person), and whether it is `number`: what ties a mailbox
  // found by his name to a later change naming that number.
  void RememberMovedFrom(int subscriberId, const std::string& number);
  bool MovedFrom(int subscriberId, const std::string& number);
  // A mailbox this driver made for the person of that name, by its id.
  void RememberMadeFor(int subscriberId, const std::string& name);
  bool MadeFor(int subscriberId, const std::string& name);
  void ForgetMove(int subscriberId);
  // Loads the refused moves kept by an earlier process and keeps the file.
  void OpenMoves(const std::string& path);
  // Writes the refused moves anew; with moves_lock_ held.
  void KeepMovesLocked();
  void RememberName(int subscriberId, const std::string& name);
  void ForgetName(int subscriberId);
  // Gives a removal of the subscriber its last known name, when it has none.
  void NameRemoval(nim::protocol::CNode* removal, int subscriberId) const;

  void ReadEntries(nim::protocol::CWinConfigEx* config);
  [[noreturn]] void FailDefinition(const std::string& text);

  std::string type_name_;
  std::string native_name_;
  std::string key_;
  std::vector<std::unique_ptr<EntryDefinition>> entries_;
  std::unique_ptr<nim::protocol::CNodeList> prototype_;
  std::chrono::milliseconds name_retry_pause_{500};
  std::mutex moves_lock_;  // guards refused_moves_, moved_from_, read_at_, made_for_ and moves_file_
  // One settles the refused moves at a time (an update, a notification or
  // a connect), so that no two carry out one ring; taken with a session
  // held, never the other way round.
  std::mutex settle_lock_;
  std::map<int, RefusedMove> refused_moves_;
  std::map<int, std::string> moved_from_;  // guarded by moves_lock_; lives in the process
  std::map<int, std::string> made_for_;    // likewise: the name each mailbox was made for here
  std::map<int, std::string> read_at_;     // the number each mailbox was last read at; likewise
  std::unique_ptr<nim::files::RecordTable> moves_file_;
  mutable std::mutex names_lock_;  // guards known_names_
  std::map<int, std::string> known_names_;
};

}  // namespace nim::voicemail
