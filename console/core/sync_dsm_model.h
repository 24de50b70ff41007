#pragma once
// The Synchronize Selected DSM dialog without widgets: the two sorted type
// lists, the moves between them and "Sync!", which checks the choice, asks
// whether another DSM already synchronises and sends the request.

#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "ports.h"

namespace nim::varnel {

class SyncDSMModel {
 public:
  // `deviceMgr` stays the caller's (it is duplicated here).
  SyncDSMModel(Nim::DeviceMgr_ptr deviceMgr, std::string dsmName, UserPrompt& prompt);

  // The types offered; copied, and shown on opening.
  void SetTypes(const std::vector<std::string>& types) { types_ = types; }
  // Opening: the optimize flag cleared, the target the DSM's name, every
  // type in "Available Types" and none selected.
  void Open();

  // Both lists sort their entries, as their list boxes do.
  const std::vector<std::string>& available() const { return available_; }
  const std::vector<std::string>& selected() const { return selected_; }
  // "Add >" and "< Remove" move the entry at the index (nothing for -1 or
  // an index past the end).
  void Add(int availableIndex);
  void Remove(int selectedIndex);
  void AddAll();
  void RemoveAll();

  // "Sync!": true when the service accepted the request and the dialog
  // closes with OK; every failure has been shown and the dialog stays.
  bool Sync();

  const std::string& target() const { return target_; }
  bool optimize = false;

 private:
  // The device manager's active DSMs: false after the box that says why.
  bool AnotherSynchronizing(bool* synchronizing);
  // Sends the request; false after the boxes of a refusal or failure.
  bool Request();
  void ErrorBox(const std::string& text);
  void StoppedWaitingBox();

  Nim::DeviceMgr_var deviceMgr_;
  std::string dsmName_;
  UserPrompt& prompt_;
  std::vector<std::string> types_;
  std::vector<std::string> available_;
  std::vector<std::string> selected_;
  std::string target_;
};

}  // namespace nim::varnel
