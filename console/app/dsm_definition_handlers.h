#pragma once
// The DSM page's definition commands plugged into the main view: the view's
// side of DSMDefinitionCommands (the DSM list, its refresh, the definition
// dialog) and the handlers of commands 1018, 1007 (also the DSM list's
// double click) and 1006. RegisterDSM and UnRegisterDSM are there for the
// DSM wizard too.

#include <QObject>
#include <memory>
#include <string>
#include <vector>

#include "dsm_command_handlers.h"
#include "dsm_definition_commands.h"

namespace nim::varnel {

class CGWClientView;

class CDSMDefinitionHandlers : public QObject, public DSMDefinitionView {
 public:
  static constexpr int kDefine = 1018;
  static constexpr int kModify = 1007;
  static constexpr int kRemove = 1006;

  CDSMDefinitionHandlers(CGWClientView* view, DSMCommandPorts ports);
  ~CDSMDefinitionHandlers() override;

  DSMDefinitionCommands& commands() { return *commands_; }
  void RegisterDSM(const Nim::DSInfo& info) { commands_->RegisterDSM(info); }
  void UnRegisterDSM(const Nim::DSInfo& info) { commands_->UnRegisterDSM(info); }

  std::vector<std::string> FirstSelectedDSM() override;
  void RefreshDSMs() override;
  void FillDSMList() override;
  void WaitCursor(bool on) override;
  bool RunDSMDefinition(bool modify, const std::vector<std::string>& configurations,
                        DSMDefinition* values) override;

 private:
  CGWClientView* view_;
  DSMCommandPorts ports_;
  std::unique_ptr<UserPrompt> prompt_;
  std::unique_ptr<DSMDefinitionCommands> commands_;
};

}  // namespace nim::varnel
