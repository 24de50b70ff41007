#pragma once
// The voice-mail object type: one configuration section names the type's
// native name, its key attribute and its additional entry attributes; the
// handler maps subscriber records to change nodes and back.

#include <memory>
#include <string>
#include <vector>

#include "driver/vomax_entry.h"
#include "framework/ds_object_handler.h"
#include "messaging/fennor.h"

namespace nim::voicemail {

// The type the listener reports subscriber changes under.
constexpr const char* kSubscriberType = "solvaneSubscriber";

class VomaxObjectHandler : public nim::dsdriver::DSObjectHandler {
 public:
  // Reads the type section; throws DSProtocolException (code 6) on a bad or
  // duplicate "ExtraEntry<n>" line, after logging it as an error.
  VomaxObjectHandler(nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config, const std::string& section);
  ~VomaxObjectHandler() override;

  // The subscriber operations are not served by this handler yet: every
  // command fails with a command error.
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

 private:
  void ReadEntries(nim::protocol::CWinConfigEx* config);
  [[noreturn]] void FailDefinition(const std::string& text);

  std::string type_name_;
  std::string native_name_;
  std::string key_;
  std::vector<std::unique_ptr<EntryDefinition>> entries_;
  std::unique_ptr<nim::protocol::CNodeList> prototype_;
};

}  // namespace nim::voicemail
