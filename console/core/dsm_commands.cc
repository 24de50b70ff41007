#include "dsm_commands.h"

#include <algorithm>
#include <set>

#include "configtext/ini_config.h"
#include "exception_id.h"
#include "remote_call.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {
namespace {

constexpr const char* kError = "Error!";
constexpr const char* kSelectFirst = "You must first select a DSM";
constexpr const char* kPublishSection = "_publish_";

}  // namespace

DSMCommands::DSMCommands(ClientViewModel& model, DSMCommandView& view, UserPrompt& prompt, Clock& clock)
    : model_(model), view_(view), prompt_(prompt), clock_(clock) {}

int DSMCommands::Quiet(const std::string& text, const std::string& caption, PromptButtons buttons,
                       PromptIcon icon) {
  return ShowViewMessage(prompt_, text, caption, buttons, icon);
}

PromptAnswer DSMCommands::Box(const std::string& text, const std::string& caption, PromptButtons buttons,
                              PromptIcon icon) {
  return prompt_.Show(text, caption, buttons, icon);
}

bool DSMCommands::StoppedWaiting(const std::exception_ptr& failure) {
  if (!IsStoppedWaiting(failure)) return false;
  stoppedWaiting_ = true;
  if (!IsLaterCallOfGivenUpClick(failure)) Quiet(kStoppedWaitingText, kAppTitle, PromptButtons::kOk, PromptIcon::kNone);
  return true;
}

bool DSMCommands::StateNotKnown(const std::string& name) const {
  Nim::DSInfo info;
  int32_t state = 0;
  return model_.FindCached(name, &info, &state) && state == kStateUnknown;
}

bool DSMCommands::GaveUp(const std::string& name) {
  if (!stoppedWaiting_) return false;
  model_.SetCachedState(name, kStateUnknown);
  return true;
}

void DSMCommands::ReportCallFailure(const std::exception_ptr& failure, bool quietUnknown) {
  try {
    std::rethrow_exception(failure);
  } catch (const CORBA::SystemException& ex) {
    Quiet(GetExceptionId(ex), kError);
  } catch (...) {
    if (quietUnknown) {
      Quiet("Unknown Exception!", kError);
    } else {
      Box("Unknown Exception!", kError);
    }
  }
}

Nim::SeqStr* DSMCommands::ExpandedConfiguration(const Nim::DSInfo& info) {
  const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(model_.ConfigMgr());
  const std::string id = info.configurationID.in();
  return RemoteSequence<Nim::SeqStr>("the configuration of " + std::string(info.dsmName.in()),
                                     [config, id] { return config->GetConfigurationExp(id.c_str(), Nim::ds); });
}

bool DSMCommands::DeviceCall(const std::string& what, const Nim::DSInfo& info,
                             std::function<bool(Nim::DeviceMgr_ptr, const Nim::DSInfo&)> call) {
  // The call owns copies of what it uses: once the operator stopped
  // waiting it runs on without this frame.
  const Nim::DeviceMgr_var device = Nim::DeviceMgr::_duplicate(model_.DeviceMgr());
  const Nim::DSInfo record = info;
  return RemoteCall<bool>(what + " " + std::string(info.dsmName.in()),
                          [device, record, call = std::move(call)] { return call(device.in(), record); });
}

bool DSMCommands::ActivateDSM(Nim::DSInfo& info) {
  try {
    // One more start at once: the service may still be binding a host that
    // the activator has only just started.
    if (!DeviceCall("Activate", info, [](Nim::DeviceMgr_ptr device, const Nim::DSInfo& dsm) {
          return device->StartDS(dsm) || device->StartDS(dsm);
        }))
      return false;
    // Held until after the last attempt, and released once whatever happens.
    Nim::SeqStr_var configuration = ExpandedConfiguration(info);
    if (configuration.operator->() == nullptr) return false;
    const Nim::SeqStr lines = configuration.in();
    if (!DeviceCall("Initialize", info, [lines](Nim::DeviceMgr_ptr device, const Nim::DSInfo& dsm) {
          return device->InitializeDS(dsm, lines) || device->InitializeDS(dsm, lines);
        }))
      return false;
    info.state = Nim::detached;
    return true;
  } catch (...) {
    if (!StoppedWaiting(std::current_exception())) model_.ReportFailure(std::current_exception());
    return false;
  }
}

bool DSMCommands::AttachDSM(Nim::DSInfo& info) {
  if (info.state == Nim::null || info.state == Nim::synchronizing) {
    Quiet("DSM not ready to attach! Make sure it is in the Detached state.", kError);
    return false;
  }
  try {
    // Only the engine's name travels; without an active engine it is empty
    // and the service refuses the attach.
    Nim::SEInfo engine;
    engine.rtrName = model_.activeSEName().c_str();
    if (!DeviceCall("Attach", info, [engine](Nim::DeviceMgr_ptr device, const Nim::DSInfo& dsm) {
          return device->AttachDS(dsm, engine);
        }))
      return false;
    info.state = Nim::ready;
    return true;
  } catch (...) {
    // The failure dialog that follows says what to check.
    StoppedWaiting(std::current_exception());
    return false;
  }
}

bool DSMCommands::RunDSM(Nim::DSInfo& info) {
  if (info.state == Nim::running) return true;
  if (info.state != Nim::ready) return false;
  try {
    if (!DeviceCall("Run", info, [](Nim::DeviceMgr_ptr device, const Nim::DSInfo& dsm) { return device->RunDS(dsm); }))
      return false;
    info.state = Nim::running;
    return true;
  } catch (...) {
    if (!StoppedWaiting(std::current_exception())) ReportCallFailure(std::current_exception(), true);
    return false;
  }
}

bool DSMCommands::StopDSM(Nim::DSInfo& info) {
  try {
    if (!DeviceCall("Shutdown", info,
                    [](Nim::DeviceMgr_ptr device, const Nim::DSInfo& dsm) { return device->StopDS(dsm); }))
      return false;
    info.state = Nim::null;
    return true;
  } catch (...) {
    if (!StoppedWaiting(std::current_exception())) ReportCallFailure(std::current_exception(), true);
    return false;
  }
}

bool DSMCommands::DetachDSM(Nim::DSInfo& info, bool queueAtRouter) {
  try {
    if (!DeviceCall("Detach", info, [queueAtRouter](Nim::DeviceMgr_ptr device, const Nim::DSInfo& dsm) {
          return device->DetachDS(dsm, queueAtRouter);
        }))
      return false;
    info.state = Nim::detached;
    return true;
  } catch (...) {
    if (!StoppedWaiting(std::current_exception())) ReportCallFailure(std::current_exception(), false);
    return false;
  }
}

bool DSMCommands::ReinitializeDSM(Nim::DSInfo& info) {
  try {
    Nim::SeqStr_var configuration = ExpandedConfiguration(info);
    if (configuration.operator->() == nullptr) return false;
    const Nim::SeqStr lines = configuration.in();
    return DeviceCall("Re-Initialize", info, [lines](Nim::DeviceMgr_ptr device, const Nim::DSInfo& dsm) {
      return device->InitializeDS(dsm, lines);
    });
  } catch (...) {
    if (!StoppedWaiting(std::current_exception())) model_.ReportFailure(std::current_exception());
    return false;
  }
}

std::optional<std::vector<std::string>> DSMCommands::GetPublishedTypes(const Nim::DSInfo& info) {
  std::list<std::string> lines;
  try {
    Nim::SeqStr_var configuration = ExpandedConfiguration(info);
    if (configuration.operator->() == nullptr || configuration->length() == 0) {
      Box("Configuration data not found!", kError);
      return std::nullopt;
    }
    CSeqStrLines(configuration.in()).GetLines(lines);
  } catch (...) {
    if (!StoppedWaiting(std::current_exception())) model_.ReportFailure(std::current_exception());
    return std::nullopt;
  }
  const CIniConfig text(lines, "temp");
  const CIniSection* publish = text.FindSection(kPublishSection);
  if (!publish) return std::vector<std::string>();
  // The section numbers its entries (type1=user, type2=group): the values
  // are the types, in the order of their keys.
  std::vector<std::string> types;
  std::set<std::string> seen;
  for (const std::string& value : publish->GetValues()) {
    if (!value.empty() && seen.insert(value).second) types.push_back(value);
  }
  return types;
}

std::string NoPublishedTypesText(const std::string& dsmName) {
  // Synchronize offers only the types that section lists: without it (or
  // with it empty) there is nothing to ask for, and the operator is told
  // what to add where.
  return "The DSM configuration has no \"[_publish_]\" section (or none that lists a type) for " + dsmName +
         ": Synchronize offers only the object types that section lists, one a line (type1=<object type>, "
         "type2=...), each a type the DSM handles. Add the section to the DSM's configuration (Actions, "
         "Configurations), then Synchronize again.";
}

std::vector<std::string> DSMCommands::SelectionOrAsk() {
  std::vector<std::string> names = view_.SelectedDSMs();
  if (names.empty()) Box(kSelectFirst, kAppTitle, PromptButtons::kOk, PromptIcon::kNone);
  return names;
}

bool DSMCommands::ForEachSelected(const std::vector<std::string>& names,
                                  const std::function<bool(const std::string&, Nim::DSInfo&)>& act,
                                  std::chrono::milliseconds pause) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0 && pause.count() > 0) clock_.Pause(pause);
    // A row whose DSM the console does not hold is said, never passed over
    // in silence: the command did nothing for it.
    Nim::DSInfo info;
    if (!model_.FindCached(names[i], &info)) {
      skipped_ = true;
      Quiet("The console holds no definition of DSM " + names[i] +
                ": nothing was done for it. Press Refresh to load the DSMs again.",
            kError);
      continue;
    }
    if (!act(names[i], info)) return false;
  }
  return true;
}

void DSMCommands::OnActivateDSM() {
  succeeded_ = false;
  ran_ = false;
  stoppedWaiting_ = false;
  skipped_ = false;
  if (!CheckRight(rights_, "DSM.LIFE.ACTIVATE", prompt_)) return;
  bool every = true;
  WaitCursorScope wait(view_);
  const std::vector<std::string> names = SelectionOrAsk();
  if (names.empty()) return;
  ran_ = true;
  bool acted = false;
  ForEachSelected(names, [this, &every, &acted](const std::string& name, Nim::DSInfo& info) {
    // The DSM's state is not looked at: the service decides what a start
    // and an initialisation do to a DSM that already runs.
    const bool activated = ActivateDSM(info);
    every = every && activated;
    if (GaveUp(name)) return false;
    // Whatever the calls answered, the row shows the state the service
    // reports, read below: a DSM the service left running is not shown
    // detached, nor one whose start failed halfway offline.
    model_.SetCachedState(name, kStateUnknown);
    acted = true;
    if (!activated) {
      Quiet("DSM: " + name +
                " failed to launch properly.  If this DSM continues\nto fail to activate, consult the section "
                "entitled\n\"Troubleshooting DataStore Managers\" in the ZQM\nAdmin Guide. ",
            kError);
    }
    return true;
  });
  if (acted && !stoppedWaiting_) {
    view_.OnRefresh();
  } else {
    view_.FillDSMList();
  }
  succeeded_ = every && !skipped_;
}

void DSMCommands::OnAttachDSM() {
  succeeded_ = false;
  ran_ = false;
  stoppedWaiting_ = false;
  skipped_ = false;
  if (!CheckRight(rights_, "DSM.LIFE.ATTACH", prompt_)) return;
  bool every = true;
  WaitCursorScope wait(view_);
  ClickCalls click;
  view_.OnRefresh();
  if (click.gaveUp()) return;
  const std::vector<std::string> names = SelectionOrAsk();
  if (names.empty()) return;
  ran_ = true;
  bool attached = false;
  ForEachSelected(names, [this, &every, &attached](const std::string& name, Nim::DSInfo& info) {
    if (AttachDSM(info)) {
      // A DSM attached again while it ran goes on running: the row shows
      // what the service reports, read below, not an expectation.
      model_.SetCachedState(name, kStateUnknown);
      attached = true;
      return true;
    }
    every = false;
    if (GaveUp(name)) return false;
    view_.OnRefresh();
    view_.ShowOperationFailed("Could not attach " + name +
                                  ". Before checking log or Details below, make sure the DSM is in Detached state "
                                  "and your Sync Engine is running.",
                              name);
    return true;
  });
  if (attached && !stoppedWaiting_) {
    view_.OnRefresh();
  } else {
    view_.FillDSMList();
  }
  succeeded_ = every && !skipped_;
}

void DSMCommands::OnRunDSM() {
  succeeded_ = false;
  ran_ = false;
  stoppedWaiting_ = false;
  skipped_ = false;
  if (!CheckRight(rights_, "DSM.LIFE.RUN", prompt_)) return;
  bool every = true;
  WaitCursorScope wait(view_);
  const std::vector<std::string> names = SelectionOrAsk();
  if (names.empty()) return;
  ran_ = true;
  // Run goes by the DSM's state: one not known (a call on it given up, a
  // list not loaded) is read from the service first, never taken for a
  // state that cannot run.
  if (std::any_of(names.begin(), names.end(), [this](const std::string& name) { return StateNotKnown(name); })) {
    ClickCalls click;
    view_.OnRefresh();
    if (click.gaveUp()) {
      view_.FillDSMList();
      return;
    }
  }
  ForEachSelected(names, [this, &every](const std::string& name, Nim::DSInfo& info) {
    if (StateNotKnown(name)) {
      every = false;
      Quiet("Could not run " + name + ": its state is not known. Refresh reads it from the service.", kError);
      return true;
    }
    if (RunDSM(info)) {
      model_.SetCachedState(name, Nim::running);
    } else {
      every = false;
      if (GaveUp(name)) return false;
      Quiet("Could not run " + name, kError);
    }
    return true;
  });
  view_.FillDSMList();
  succeeded_ = every && !skipped_;
}

void DSMCommands::OnShutdownDSM() {
  succeeded_ = false;
  ran_ = false;
  stoppedWaiting_ = false;
  skipped_ = false;
  if (!CheckRight(rights_, "DSM.LIFE.SHUTDOWN", prompt_)) return;
  bool every = true;
  WaitCursorScope wait(view_);
  const std::vector<std::string> names = SelectionOrAsk();
  if (names.empty()) return;
  ran_ = true;
  ForEachSelected(names, [this, &every](const std::string& name, Nim::DSInfo& info) {
    if (StopDSM(info)) {
      model_.SetCachedState(name, Nim::null);
    } else {
      every = false;
      if (GaveUp(name)) return false;
      Quiet("Could not stop " + name, kError);
    }
    return true;
  });
  succeeded_ = every && !skipped_;
  if (stoppedWaiting_) {
    // The operator gave up on the service: no poll that would wait again.
    view_.FillDSMList();
    return;
  }
  // The hosts take a moment to go; the window stays alive meanwhile and the
  // poll after it sees them gone.
  view_.KeepWindowAlive(kShutdownRounds);
  view_.OnRefresh();
}

void DSMCommands::OnDetachDSM() {
  stoppedWaiting_ = false;
  skipped_ = false;
  if (!CheckRight(rights_, kDetachRight, prompt_)) return;
  WaitCursorScope wait(view_);
  const std::vector<std::string> names = SelectionOrAsk();
  if (names.empty()) return;
  ClickCalls click;
  view_.OnRefresh();
  if (click.gaveUp()) {
    view_.FillDSMList();
    return;
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) clock_.Pause(kRowPause);
    // Asked before the lookup: a cancelled row is skipped either way.
    bool queueAtRouter = false;
    if (!view_.ConfirmDetach(names[i], &queueAtRouter)) continue;
    ForEachSelected({names[i]}, [&](const std::string& name, Nim::DSInfo& info) {
      if (DetachDSM(info, queueAtRouter)) {
        model_.SetCachedState(name, Nim::detached);
      } else if (!GaveUp(name)) {
        Quiet("Unable to detach selected DSM", kError);
      }
      return true;
    });
    if (stoppedWaiting_) break;
  }
  view_.FillDSMList();
}

void DSMCommands::OnSynchronizeDSM() {
  stoppedWaiting_ = false;
  skipped_ = false;
  if (!CheckRight(rights_, kSyncRight, prompt_)) return;
  WaitCursorScope wait(view_);
  const std::vector<std::string> names = SelectionOrAsk();
  if (names.empty()) return;
  // Stop Waiting on the refresh or the configuration's read gives up the
  // whole command.
  ClickCalls click;
  view_.OnRefresh();
  if (click.gaveUp()) {
    view_.FillDSMList();
    return;
  }
  // The first DSM that cannot synchronise ends the command, list and all.
  const bool all = ForEachSelected(
      names,
      [this](const std::string& name, Nim::DSInfo& info) {
        if (info.state != Nim::running && info.state != Nim::ready) {
          Box("The DSM is not ready to synchronize", kError, PromptButtons::kOk, PromptIcon::kNone);
          return false;
        }
        const std::optional<std::vector<std::string>> published = GetPublishedTypes(info);
        if (!published) return false;
        const std::vector<std::string>& types = *published;
        if (types.empty()) {
          Box(NoPublishedTypesText(name), kError, PromptButtons::kOk, PromptIcon::kNone);
          return false;
        }
        Nim::DeviceMgr_ptr device;
        try {
          device = model_.DeviceMgr();
        } catch (...) {
          model_.ReportFailure(std::current_exception());
          return false;
        }
        view_.RunSyncDialog(device, name, types);
        return true;
      },
      kRowPause);
  if (all) view_.FillDSMList();
}

void DSMCommands::OnReinitializeDSM() {
  stoppedWaiting_ = false;
  skipped_ = false;
  if (!CheckRight(rights_, "DSM.LIFE.REINIT", prompt_)) return;
  WaitCursorScope wait(view_);
  const std::vector<std::string> names = SelectionOrAsk();
  if (names.empty()) return;
  ClickCalls click;
  view_.OnRefresh();
  if (click.gaveUp()) {
    view_.FillDSMList();
    return;
  }
  ForEachSelected(names, [this](const std::string& name, Nim::DSInfo& info) {
    if (ReinitializeDSM(info)) return true;
    if (GaveUp(name)) return false;
    Box("Error re-initializing DSM: " + name, kError);
    return true;
  });
  view_.FillDSMList();
}

}  // namespace nim::varnel
