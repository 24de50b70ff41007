#pragma once
// The mail notification recipients without widgets: the working list of the
// service's mail targets, the texts and codes of their message types and
// severities, the numbering of new targets, and the save that sends the
// removals and then the changed targets. GUI thread only.

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "mail_settings.h"
#include "ports.h"

namespace nim::varnel {

std::string MsgTypeText(int msgType);
std::string SeverityText(int severity);
// Codes of the settings dialog's combo texts, compared without case.
short MsgTypeCode(const std::string& text);
short SeverityCode(const std::string& text);

// A plain copy of one target (the service's record holds CORBA strings).
struct MailTargetRow {
  short IDNumber = 0;
  std::string recipientName;
  std::string address;
  short msgType = -1;
  short severity = 0;
  std::string srcClass;
  std::string srcID;
  bool bDirty = false;
  bool bDeleted = false;
};

// The number of a new target: the largest in use (deleted ones included, so
// none is reused in a visit) plus 1 while that fits the 16-bit field, else
// the smallest free positive number; 0 when every number is taken.
short NextTargetNumber(const std::vector<MailTargetRow>& targets);

// The mail settings dialog as the recipients' editor runs it: false for
// Cancel; on OK the fields as the dialog left them.
class MailSettingsEditor {
 public:
  virtual ~MailSettingsEditor() = default;
  virtual bool Run(MailSettingsFields& fields, bool newTarget) = 0;
};

class CMailTargetsModel {
 public:
  // `configMgr` is found when first needed (it may answer nil); a model
  // without it loads and saves nothing.
  CMailTargetsModel(std::function<Nim::ConfigMgr_ptr()> configMgr, UserPrompt& prompt);

  // Loads the service's targets, sorted by number; false (and reported)
  // after a failure, which loadFailed() then says.
  bool Load();
  bool loadFailed() const { return loadFailed_; }
  // The rows the list shows: the targets not marked deleted, in list order.
  std::vector<const MailTargetRow*> Shown() const;
  // The seven column texts of a row.
  static std::vector<std::string> Columns(const MailTargetRow& row);

  // Add, Modify (the shown row `row`, -1 for none) and Delete; true when the
  // list changed.
  bool Add(MailSettingsEditor& editor);
  bool Modify(int row, MailSettingsEditor& editor);
  bool Delete(int row);
  // OK: one removal per deleted target, then one SetMailTargets with the
  // changed ones (also when there are none). After a failed load nothing is
  // sent, and the operator is told (kNotSavedAfterFailedLoad).
  void Save();
  static constexpr const char* kNotSavedAfterFailedLoad =
      "The mail targets could not be read: nothing was saved, so that no stored target is overwritten.";

  const std::vector<MailTargetRow>& targets() const { return targets_; }

 private:
  Nim::ConfigMgr_ptr Manager();
  // "Error: " and the repository id, or "Unknown error from ConfigMgr"
  // (also for a null failure: no manager).
  void ReportFailure(const std::exception_ptr& failure);

  std::function<Nim::ConfigMgr_ptr()> configMgr_;
  UserPrompt& prompt_;
  std::vector<MailTargetRow> targets_;
  bool loadFailed_ = false;
};

}  // namespace nim::varnel
