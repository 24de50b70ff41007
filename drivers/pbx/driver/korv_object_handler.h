#pragma once
// The handler of one switch object type, described entirely by the type's
// configuration section: its ZEPL names, keys, list command, test
// attribute, behaviour settings and attribute entries. The definition is
// read once, when the driver is made, and only read afterwards.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "driver/korv_attribute_def.h"
#include "driver/korv_type_settings.h"
#include "framework/ds_driver_base.h"
#include "thread/event.h"

namespace nim::protocol { class CWinConfigEx; }

namespace nim::pbx {

// The name of the marker a group node carries when its group collapses
// while it holds its empty-if value.
constexpr const char* kCollapseMarker = "###13Colapse";

class KorvObjectHandler : public nim::dsdriver::DSObjectHandler {
 public:
  // Throws DSProtocolException (code 6) when an attribute entry is wrong;
  // everything built before the failure is freed.
  KorvObjectHandler(nim::dsdriver::DSDriverBase* owner, nim::protocol::CWinConfigEx* config, const std::string& section);
  ~KorvObjectHandler() override;

  void Execute(const char* operation, nim::dsdriver::DSConnector* connector, nim::protocol::CNode* node,
               nim::dsdriver::DSDriverIterator* iterator, nim::protocol::CContext* context) override;
  // 0 the type name, 1-5 the ZEPL names, otherwise empty.
  std::string GetName(int index) override;
  size_t OnReply(const char* text, size_t length, bool& done) override;

  // Fills the attribute tables from "Entry%d" and "ExtraEntry%d".
  virtual void LoadEntries(nim::protocol::CWinConfigEx* config, const std::string& section);
  // The attribute path of a field id, with the definition chosen (null and
  // an empty path when no definition fits).
  virtual std::string FindAttributeByFid(uint32_t id, const KorvAttributeDef** definition);

  // The n-th (1-based) name of the type's keys; empty past the last.
  std::string GetKeyName(int n) const;

  const KorvTypeSettings& Settings() const { return settings_; }
  // The complete ZEPL command that lists every object of the type.
  const std::string& ListCommand() const { return list_command_; }
  // The test attribute's path with its instance placeholder, and the path
  // of its first instance.
  const std::string& TestPathPattern() const { return test_path_pattern_; }
  const std::string& TestInstancePath() const { return test_instance_path_; }
  nim::protocol::CNode* TemplateNode() const { return template_.get(); }
  const std::map<uint32_t, std::unique_ptr<KorvAttributeDef>>& FieldNumberMap() const { return fields_; }
  const std::map<std::string, KorvAttributeDef*>& AttributeNameMap() const { return names_; }
  const std::vector<KorvAttributeDef*>& RequiredList() const { return required_; }
  const std::vector<std::unique_ptr<KorvAttributeDef>>& NoFieldList() const { return no_field_; }
  bool HasCollapsibleGroups() const { return has_collapsible_groups_; }

  // State shared by every handler of the loaded driver. The events live
  // while any handler does: one that leaves never closes them under a
  // handler that may still be waiting.
  static std::shared_ptr<nim::thread::Event> ReplyCompleteEvent();
  static std::shared_ptr<nim::thread::Event> NoOwnChangePendingEvent();
  // Serialises the reading of the switch by operations, listings and
  // notifications.
  static std::recursive_mutex& SwitchReadLock();
  // Guards the run-time values shared by commands, listings and
  // notifications.
  static std::recursive_mutex& RunStateLock();
  static int LiveHandlers();

  // The normalised forms of the list command and the test path; exposed
  // for the configuration tools and tests.
  static std::string NormaliseListCommand(const std::string& value);
  static void RewriteTestPath(const std::string& value, std::string* pattern, std::string* instance);

 private:
  void ReadSettings(nim::protocol::CWinConfigEx* config, const std::string& section);
  // Logs the message and throws it with code 6.
  [[noreturn]] void Refuse(const std::string& text);
  void AddEntry(std::unique_ptr<KorvAttributeDef> def, const std::string& path, const std::string& section,
                const char* key, int n);
  void AddExtraEntry(std::unique_ptr<KorvAttributeDef> def, const std::string& path, const std::string& section,
                     int n);

  std::string type_name_;
  KorvTypeSettings settings_;
  std::string list_command_;
  std::string test_path_pattern_;
  std::string test_instance_path_;
  std::unique_ptr<nim::protocol::CNode> template_;
  std::map<uint32_t, std::unique_ptr<KorvAttributeDef>> fields_;
  std::map<std::string, KorvAttributeDef*> names_;
  std::vector<KorvAttributeDef*> required_;
  std::vector<std::unique_ptr<KorvAttributeDef>> no_field_;
  bool has_collapsible_groups_ = false;
  bool counted_ = false;
};

}  // namespace nim::pbx
