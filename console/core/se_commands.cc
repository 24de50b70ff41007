/*
 * Carries out the operator's commands on sync engines: activate, shut down, re-initialize, remove,
 * define and modify. Each command checks its right before it touches an engine, then gathers a row
 * or a definition, calls a remote manager and, except for re-initializing, updates the row or
 * reloads the list on success. Activating and shutting down also leave their result in succeeded_,
 * ran_ and stoppedWaiting_; the helpers set stoppedWaiting_ so that the caller drops its own error
 * text.
 */
#include "se_commands.h"

#include "call_failure.h"
#include "listed_at_service.h"
#include "exception_id.h"
#include "remote_call.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {
namespace {

constexpr const char* kError = "Error!";
constexpr const char* kSelectFirst = "You must first select an SE";
constexpr const char* kNoActive = "There are no active SE instances.";
constexpr const char* kRejected = "SE Definition rejected at server";

Nim::SEInfo NamedEngine(const std::string& name) {
  Nim::SEInfo engine;
  // Assigning a const char* copies the text, so the record does not depend on `name`. The others
  // are set to empty because a CORBA string must not be null when it is sent; callers fill in what
  // they need.
  engine.rtrName = name.c_str();
  engine.marker = "";
  engine.server = "";
  engine.host = "";
  engine.hostIP = "";
  engine.configurationID = "";
  return engine;
}

}  // namespace

SECommands::SECommands(ClientViewModel& model, SECommandView& view, UserPrompt& prompt)
    : model_(model), view_(view), prompt_(prompt) {}

int SECommands::Quiet(const std::string& text, const std::string& caption, PromptIcon icon) {
  return ShowViewMessage(prompt_, text, caption, PromptButtons::kOk, icon);
}

std::string SECommands::Text(int row, int column) {
  std::string text = view_.SEText(row, column);
  // Cuts at kTextLimit bytes, so a longer cell goes out shortened, in remote calls as well as in
  // messages.
  if (text.size() > kTextLimit) text.resize(kTextLimit);
  return text;
}

Nim::SEInfo SECommands::RowEngine(int row) {
  // Columns 0, 1 and 2 hold name, host and configuration. OnReinitializeSE and OnModifySE read
  // them by the same numbers, so a new column order has to be carried there too.
  Nim::SEInfo engine = NamedEngine(Text(row, 0));
  engine.host = Text(row, 1).c_str();
  engine.configurationID = Text(row, 2).c_str();
  engine.marker = "*";
  engine.server = kServer;
  return engine;
}

bool SECommands::ListLoadedOrSay() {
  if (model_.SEListCurrent()) return true;
  // Which engine runs is not known: nothing is started, stopped or removed
  // on a guess.
  prompt_.Show(SELoadNote(false, !model_.SERows().empty()), kAppTitle, PromptButtons::kOk, PromptIcon::kWarning);
  return false;
}

int SECommands::SelectionOrAsk() {
  const int row = view_.SelectedSERow();
  // Row 0 is a valid selection; callers take only a negative answer as none and return without a
  // further message.
  if (row < 0) prompt_.Show(kSelectFirst, kAppTitle, PromptButtons::kOk, PromptIcon::kNone);
  return row;
}

bool SECommands::StartSE(const Nim::SEInfo& engine) {
  try {
    // The lambda captures counted references and a copy of the engine by value, so it relies
    // neither on this object nor on references the model may drop.
    const Nim::DeviceMgr_var device = Nim::DeviceMgr::_duplicate(model_.DeviceMgr());
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(model_.ConfigMgr());
    return RemoteCall<bool>("Activate " + std::string(engine.rtrName.in()), [device, config, engine] {
      // Start, fetch and initialize run in this order inside one remote call, and true needs all
      // three: a missing or empty configuration fails the activation just as a refusal does.
      if (!device->StartSyncEngine(engine)) return false;
      Nim::SeqStr_var configuration = config->GetConfigurationExp(engine.configurationID.in(), Nim::se);
      if (configuration.operator->() == nullptr || configuration->length() == 0) return false;
      // An engine that refuses its configuration does not route: it is not
      // reported as started.
      return static_cast<bool>(device->InitializeSE(engine, configuration.in()));
    });
  } catch (...) {
    if (!StoppedWaiting(std::current_exception())) model_.ReportFailure(std::current_exception());
    return false;
  }
}

// Answers whether the failure was the operator giving up the wait. It records that in
// stoppedWaiting_, since false from StartSE or StopSE alone does not tell it from a refusal.
bool SECommands::StoppedWaiting(const std::exception_ptr& failure) {
  if (!IsStoppedWaiting(failure)) return false;
  stoppedWaiting_ = true;
  Quiet(kStoppedWaitingText, kAppTitle, PromptIcon::kNone);
  return true;
}

bool SECommands::StopSE(const std::string& name) {
  try {
    const Nim::DeviceMgr_var device = Nim::DeviceMgr::_duplicate(model_.DeviceMgr());
    const Nim::SEInfo engine = NamedEngine(name);
    return RemoteCall<bool>("Shutdown " + name, [device, engine] { return device->StopSyncEngine(engine); });
  } catch (const CORBA::SystemException& ex) {
    if (!StoppedWaiting(std::current_exception())) Quiet(GetExceptionId(ex), kError);
  } catch (...) {
    Quiet("Unknown Exception!", "Unknown Exception!");
  }
  return false;
}

void SECommands::OnActivateSE() {
  // Cleared before the rights check, so a refused command does not leave the previous one's result
  // behind.
  succeeded_ = false;
  ran_ = false;
  stoppedWaiting_ = false;
  if (!CheckRight(rights_, "SE.LIFE.ACTIVATE", prompt_)) return;
  ran_ = true;
  WaitCursorScope wait(view_);
  if (!ListLoadedOrSay()) return;
  const int row = SelectionOrAsk();
  if (row < 0) return;
  // Say row 2 is active and row 5 selected: row 2's engine is told to stop and shown offline, then
  // row 5's is started. With row 5 active already, no stop is sent and it goes straight to the
  // start.
  const int active = model_.activeSERow();
  if (active >= 0) {
    // The row recorded as active goes offline also when it is the selected
    // one: that engine is started afresh below. A stop the operator gave up
    // waiting for ends the command: whether the old engine stopped is not
    // known, and no second engine is started beside it.
    if (active != row) StopSE(Text(active, 0));
    if (stoppedWaiting_) return;
    model_.SetSEStatus(active, false);
    view_.ShowSEStatus(active);
  }
  const Nim::SEInfo engine = RowEngine(row);
  if (!StartSE(engine)) {
    // StoppedWaiting has already told the operator, and no row is marked active because the
    // outcome is not known.
    if (stoppedWaiting_) return;
    Quiet("Unable to start engine! If the Sync Engine continues\nto fail to start, consult the section "
          "entitled\n\"Troubleshooting the Synchronization Engine\" in\nthe ZQM Admin Guide.",
          kAppTitle, PromptIcon::kNone);
    return;
  }
  model_.SetSEStatus(row, true);
  view_.ShowSEStatus(row);
  // Recorded by row and by name: the next activation looks for the row to take offline, and
  // OnRemoveSE refuses the name.
  model_.SetActiveSE(row, engine.rtrName.in());
  succeeded_ = true;
}

void SECommands::OnShutdownSE() {
  succeeded_ = false;
  ran_ = false;
  stoppedWaiting_ = false;
  if (!CheckRight(rights_, "SE.LIFE.SHUTDOWN", prompt_)) return;
  ran_ = true;
  WaitCursorScope wait(view_);
  if (!ListLoadedOrSay()) return;
  if (model_.activeSERow() < 0) {
    Quiet(kNoActive, kAppTitle, PromptIcon::kNone);
    return;
  }
  const int row = SelectionOrAsk();
  if (row < 0) return;
  // Read once, so the question and the stop name the same engine.
  const std::string name = Text(row, 0);
  // Asked also while a macro runs.
  if (prompt_.Show("Are you sure you want to shutdown " + name, "Confirm!", PromptButtons::kYesNo,
                   PromptIcon::kQuestion) != PromptAnswer::kYes) {
    return;
  }
  if (!StopSE(name)) {
    if (!stoppedWaiting_) Quiet("Error stopping engine.", kError);
    return;
  }
  model_.SetSEStatus(row, false);
  view_.ShowSEStatus(row);
  model_.SetActiveSE(-1, "");
  succeeded_ = true;
}

void SECommands::OnReinitializeSE() {
  if (!CheckRight(rights_, "SE.LIFE.REINIT", prompt_)) return;
  WaitCursorScope wait(view_);
  if (!ListLoadedOrSay()) return;
  if (model_.activeSERow() < 0) {
    prompt_.Show(kNoActive, kAppTitle, PromptButtons::kOk, PromptIcon::kNone);
    return;
  }
  const int row = SelectionOrAsk();
  if (row < 0) return;
  try {
    Nim::SEInfo engine = NamedEngine(Text(row, 0));
    // InitializeSE gets only the name and the configuration here; marker, server and host stay
    // empty, unlike in the activation.
    engine.configurationID = Text(row, 2).c_str();
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(model_.ConfigMgr());
    const std::string id = engine.configurationID.in();
    Nim::SeqStr_var configuration = RemoteSequence<Nim::SeqStr>(
        "the configuration " + id, [config, id] { return config->GetConfigurationExp(id.c_str(), Nim::se); });
    if (configuration.operator->() == nullptr || configuration->length() == 0) {
      prompt_.Show("Missing configuration data for selected SE", kError, PromptButtons::kOk, PromptIcon::kWarning);
      return;
    }
    const Nim::DeviceMgr_var device = Nim::DeviceMgr::_duplicate(model_.DeviceMgr());
    // A copy for the lambda to capture by value; `configuration` frees its own sequence when this
    // block ends.
    const Nim::SeqStr lines = configuration.in();
    if (!RemoteCall<bool>("Re-Initialize " + Text(row, 0),
                          [device, engine, lines] { return static_cast<bool>(device->InitializeSE(engine, lines)); })) {
      prompt_.Show("SE re-initialization rejected at server", kError, PromptButtons::kOk, PromptIcon::kWarning);
    }
  } catch (...) {
    model_.ReportFailure(std::current_exception());
  }
}

void SECommands::OnRemoveSE() {
  if (!CheckRight(rights_, "SE.DEF.REMOVE", prompt_)) return;
  if (!ListLoadedOrSay()) return;
  const int row = SelectionOrAsk();
  if (row < 0) return;
  if (prompt_.Show("This will remove SE definition. Continue?", "Warning!", PromptButtons::kYesNo,
                   PromptIcon::kWarning) != PromptAnswer::kYes) {
    return;
  }
  const std::string name = Text(row, 0);
  if (name == model_.activeSEName()) {
    prompt_.Show("Cannot remove definition of the active SE!", kError, PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  try {
    // The reload below shows whether the definition went.
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(model_.ConfigMgr());
    const Nim::SEInfo engine = NamedEngine(name);
    RemoteCall<bool>("the definition of " + name, [config, engine] { return static_cast<bool>(config->DeleteSE(engine)); });
  } catch (...) {
    model_.ReportFailure(std::current_exception());
    return;
  }
  view_.LoadSEList();
}

// Define and Modify both end here, because DefineSE stores a new name and replaces an existing
// one. The list is reloaded only when the service accepted, so a rejection leaves the shown rows
// alone.
void SECommands::SendDefinition(const SEDefinition& values) {
  Nim::SEInfo engine = NamedEngine(values.name);
  engine.marker = values.marker.c_str();
  engine.server = values.server.c_str();
  engine.host = values.host.c_str();
  engine.configurationID = values.configuration.c_str();
  try {
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(model_.ConfigMgr());
    if (!RemoteCall<bool>("the definition of " + values.name,
                          [config, engine] { return static_cast<bool>(config->DefineSE(engine)); })) {
      prompt_.Show(kRejected, kError, PromptButtons::kOk, PromptIcon::kWarning);
      return;
    }
  } catch (...) {
    model_.ReportFailure(std::current_exception());
    return;
  }
  view_.LoadSEList();
}

// Three answers: true when the service lists the name, false when it does not, and no value when
// the list could not be read, with the reason in `failure`.
std::optional<bool> SECommands::DefinedAtService(const std::string& name, std::string* failure) {
  const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(model_.ConfigMgr());
  return ListedAtService<Nim::SESeq>(
      "the sync engines", [config] { return config->ListDefinedSE(); },
      [](const Nim::SEInfo& row) { return std::string(row.rtrName.in()); }, name, failure);
}

void SECommands::OnDefineSE() {
  if (!CheckRight(rights_, "SE.DEF.DEFINE", prompt_)) return;
  std::vector<std::string> configurations;
  if (!model_.ConfigurationNames(Nim::se, &configurations)) return;
  SEDefinition values;
  values.marker = "*";
  values.server = kServer;
  values.host = view_.ComputerName();
  if (values.host.size() > kTextLimit) values.host.resize(kTextLimit);
  if (!view_.RunSEDefinition(false, configurations, &values)) return;
  // DefineSE replaces an engine of the same name: a stored engine is changed
  // only through Modify, under its own right. A name that cannot be checked
  // is not sent.
  std::string failure;
  // Checked after the dialog, since the name is known only then. `stored` has to be tested for a
  // value before *stored is read: no value means unknown, not free.
  const std::optional<bool> stored = DefinedAtService(values.name, &failure);
  if (!stored) {
    prompt_.Show("The stored sync engines could not be read, so the name \"" + values.name +
                     "\" could not be checked: nothing is defined.\n" + failure,
                 kError, PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  if (*stored) {
    prompt_.Show("A sync engine named \"" + values.name +
                     "\" is defined already: nothing is defined. Modify changes it.",
                 kError, PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  // Define sends the fixed marker and server, whatever the dialog held.
  values.marker = "*";
  values.server = kServer;
  SendDefinition(values);
}

void SECommands::OnModifySE() {
  if (!CheckRight(rights_, "SE.DEF.MODIFY", prompt_)) return;
  const int row = SelectionOrAsk();
  if (row < 0) return;
  std::vector<std::string> configurations;
  if (!model_.ConfigurationNames(Nim::se, &configurations)) return;
  SEDefinition values;
  values.name = Text(row, 0);
  values.marker = "*";
  values.server = kServer;
  values.host = Text(row, 1);
  values.configuration = Text(row, 2);
  // No DefinedAtService test here, as replacing the stored engine is the purpose. The marker and
  // server go out as the dialog returns them, where OnDefineSE sets them again.
  if (!view_.RunSEDefinition(true, configurations, &values)) return;
  SendDefinition(values);
}

}  // namespace nim::varnel
