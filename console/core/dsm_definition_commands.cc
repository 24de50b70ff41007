/*
 * Turns the operator's dialog values or selected row into a DSInfo, sends it to the configuration
 * manager, and reports a refusal or failure in a box. Each command first checks its right, then
 * gathers its input, makes the service call through RemoteCall, and refreshes the list only after
 * the service accepted the change. Define and Remove go on to the activator registration last, so
 * a registration that fails leaves the definition change and the refreshed list in place. Modify
 * leaves the registration alone.
 */
#include "dsm_definition_commands.h"

#include "remote_call.h"
#include "call_failure.h"
#include "listed_at_service.h"
#include "exception_id.h"
#include "wait_cursor_scope.h"

namespace nim::varnel {
namespace {

constexpr const char* kError = "Error!";
constexpr const char* kNotApplicable = "n/a";
constexpr const char* kOffline = "Offline";
// Also the bound for a usable row: a size of 4 or less means no selection or a row without a
// status, and nothing in it is read.
constexpr std::size_t kStatusColumn = 4;

// The generated struct leaves its scalar members unset, so these three get values before the
// struct is sent; the string members start empty.
Nim::DSInfo EmptyInfo() {
  Nim::DSInfo info;
  info.state = Nim::null;
  info.attached = false;
  info.autorun = false;
  return info;
}

}  // namespace

DSMDefinitionCommands::DSMDefinitionCommands(ClientViewModel& model, DSMDefinitionView& view, UserPrompt& prompt)
    : model_(model), view_(view), prompt_(prompt) {}

Nim::DSInfo DSMDefinitionCommands::DefinitionInfo(const DSMDefinition& values, bool modify) {
  Nim::DSInfo info = EmptyInfo();
  // Assigning a const char* to a CORBA string member copies the text, so the result does not
  // depend on the lifetime of `values`.
  info.dsmName = values.name.c_str();
  info.dsmType.typeName = values.type.c_str();
  info.host = values.host.c_str();
  // A new DSM's host is served under the DSM's own name.
  info.marker = modify ? values.marker.c_str() : "*";
  // For a new DSM named "D1" the server sent is "D1", even though the dialog started with "n/a"
  // there; the host is taken from the dialog in both cases.
  info.server = modify ? values.server.c_str() : values.name.c_str();
  info.configurationID = values.configuration.c_str();
  info.deviceName = values.comment.c_str();
  return info;
}

// False means the operator has already been told, by the `rejected` text or by ReportFailure, so
// callers just stop.
bool DSMDefinitionCommands::Define(const Nim::DSInfo& info, const char* rejected) {
  try {
    // The duplicate gives this frame a reference of its own. The lambda copies both it and `info`,
    // because RemoteCall runs the call off the window's thread and must not lean on this frame.
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(model_.ConfigMgr());
    if (RemoteCall<bool>("the definition of " + std::string(info.dsmName.in()),
                         [config, info] { return static_cast<bool>(config->DefineDS(info)); }))
      return true;
    prompt_.Show(rejected, kError, PromptButtons::kOk, PromptIcon::kWarning);
  } catch (...) {
    model_.ReportFailure(std::current_exception());
  }
  return false;
}

// Asks the service rather than the cache, so a DSM defined elsewhere since the last refresh counts
// too.
std::optional<bool> DSMDefinitionCommands::DefinedAtService(const std::string& name, std::string* failure) {
  const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(model_.ConfigMgr());
  return ListedAtService<Nim::DSInfoSeq>(
      "the defined DSMs", [config] { return config->ListDefinedDS(); },
      [](const Nim::DSInfo& row) { return std::string(row.dsmName.in()); }, name, failure);
}

void DSMDefinitionCommands::OnDefineDSM() {
  if (!CheckRight(rights_, "DSM.DEF.DEFINE", prompt_)) return;
  std::vector<std::string> configurations;
  if (!model_.ConfigurationNames(Nim::ds, &configurations)) return;
  DSMDefinition values;
  values.marker = "*";
  values.host = kNotApplicable;
  values.server = kNotApplicable;
  values.registerWithImr = true;
  if (!view_.RunDSMDefinition(false, configurations, &values)) return;
  // DefineDS replaces a definition of the same name: a stored DSM is changed
  // only through Modify DSM, under its own right. A name that cannot be
  // checked is not sent.
  std::string failure;
  // The check waits until the dialog is closed, since the name is known only then.
  const std::optional<bool> stored = DefinedAtService(values.name, &failure);
  // This tests whether there is an answer at all; `*stored` below is the answer itself and may be
  // read only after this test.
  if (!stored) {
    prompt_.Show("The stored DSM definitions could not be read, so the name \"" + values.name +
                     "\" could not be checked: nothing is defined.\n" + failure,
                 kError, PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  if (*stored) {
    prompt_.Show("A DSM named \"" + values.name + "\" is defined already: nothing is defined. Modify DSM changes it.",
                 kError, PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  // The same info serves the definition and the registration, so both carry the same server and
  // host.
  const Nim::DSInfo info = DefinitionInfo(values, false);
  if (!Define(info, "DSM Definition rejected at server")) return;
  view_.RefreshDSMs();
  if (values.registerWithImr) RegisterDSM(info);
}

void DSMDefinitionCommands::OnModifyDSM() {
  if (!CheckRight(rights_, "DSM.DEF.MODIFY", prompt_)) return;
  const std::vector<std::string> row = view_.FirstSelectedDSM();
  if (row.size() <= kStatusColumn) {
    prompt_.Show("You must first select a DSM", kAppTitle, PromptButtons::kOk, PromptIcon::kNone);
    return;
  }
  std::vector<std::string> configurations;
  if (!model_.ConfigurationNames(Nim::ds, &configurations)) return;
  DSMDefinition values;
  values.name = row[0];
  values.type = row[1];
  values.configuration = row[2];
  values.comment = row[3];
  // The list has no columns for these three. With `modify` true, DefinitionInfo sends marker and
  // server as the dialog leaves them.
  values.marker = "*";
  values.server = kNotApplicable;
  values.host = kNotApplicable;
  if (!view_.RunDSMDefinition(true, configurations, &values)) return;
  if (Define(DefinitionInfo(values, true), "DSM (Re)Definition rejected at server")) view_.RefreshDSMs();
}

void DSMDefinitionCommands::OnRemoveDSM() {
  if (!CheckRight(rights_, "DSM.DEF.REMOVE", prompt_)) return;
  if (view_.FirstSelectedDSM().size() <= kStatusColumn) {
    prompt_.Show("You must first select a DSM", kAppTitle, PromptButtons::kOk, PromptIcon::kNone);
    return;
  }
  if (prompt_.Show("This will remove DSM definition. Continue?", "Warning!", PromptButtons::kYesNo,
                   PromptIcon::kWarning) != PromptAnswer::kYes) {
    return;
  }
  // The list may be older than the DSM's state: it is polled first, and a
  // poll that fails leaves the state unknown, which is not offline. A poll
  // the operator stopped waiting for says nothing of the DSM either way.
  ClickCalls click;
  // The result is kept while the list is rebuilt, because the rebuild is wanted after a failed
  // poll too and the status below is read from the list.
  const bool polled = model_.PollDSMStates();
  view_.FillDSMList();
  // Comes before the offline test, so that a wait the operator ended is not answered with
  // "Deactivate First".
  if (click.gaveUp()) {
    prompt_.Show(kStoppedWaitingText, kAppTitle, PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  // Read again because the first row was taken before the question and the poll, and its status
  // may be out of date.
  const std::vector<std::string> row = view_.FirstSelectedDSM();
  if (!polled || row.size() <= kStatusColumn || row[kStatusColumn] != kOffline) {
    prompt_.Show("Cannot remove definition of DSM!\n(Deactivate First)", kError, PromptButtons::kOk,
                 PromptIcon::kWarning);
    return;
  }
  // Only the name identifies the DSM to delete; the same info then goes to UnRegisterDSM.
  Nim::DSInfo info = EmptyInfo();
  info.dsmName = row[0].c_str();
  info.host = kNotApplicable;
  info.server = kNotApplicable;
  try {
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(model_.ConfigMgr());
    if (!RemoteCall<bool>("the definition of " + row[0],
                          [config, info] { return static_cast<bool>(config->DeleteDS(info)); })) {
      prompt_.Show("Deletion rejected by Varnel service!", kError, PromptButtons::kOk, PromptIcon::kWarning);
      return;
    }
  } catch (...) {
    model_.ReportFailure(std::current_exception());
    return;
  }
  // Reached only when the deletion was accepted, so a DSM whose deletion is refused stays
  // registered.
  view_.RefreshDSMs();
  UnRegisterDSM(info);
}

void AskDSMRegistration(const std::function<Nim::ConfigMgr_ptr()>& configMgr, const Nim::DSInfo& info,
                        bool registering, UserPrompt& prompt) {
  try {
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(configMgr ? configMgr() : Nim::ConfigMgr::_nil());
    // A nil manager, or no function to give one, is raised as a system exception so that it ends
    // in the same box as a failed call.
    if (CORBA::is_nil(config)) throw CORBA::INV_OBJREF(0, CORBA::COMPLETED_NO);
    const bool done = RemoteCall<bool>("the registration of " + std::string(info.dsmName.in()), [config, info, registering] {
      return static_cast<bool>(registering ? config->RegisterDSM(info) : config->UnRegisterDSM(info));
    });
    if (!done) {
      prompt.Show(registering ? "Failed to register DSM!" : "Failed to unregister DSM!", "Error", PromptButtons::kOk,
                  PromptIcon::kWarning);
    }
  } catch (const CORBA::SystemException& ex) {
    prompt.Show("Remote DSM registration failed.\n" + GetExceptionId(ex), "Error", PromptButtons::kOk,
                PromptIcon::kWarning);
  } catch (...) {
    // The service's own failures carry no text worth a box.
  }
}

void DSMDefinitionCommands::AskRegistration(bool unregister, const Nim::DSInfo& info) {
  WaitCursorScope wait(view_);
  // The manager is fetched inside the callee's try block, so a system exception while getting it
  // is reported there as well. The flag is inverted: `unregister` here, `registering` there.
  AskDSMRegistration([this] { return model_.ConfigMgr(); }, info, !unregister, prompt_);
}

void DSMDefinitionCommands::RegisterDSM(const Nim::DSInfo& info) { AskRegistration(false, info); }
void DSMDefinitionCommands::UnRegisterDSM(const Nim::DSInfo& info) { AskRegistration(true, info); }

}  // namespace nim::varnel
