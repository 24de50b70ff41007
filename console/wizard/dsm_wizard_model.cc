/*
 * Runs the wizard's commands over one list of entries, each marked saved or not saved.
 * OnInitDialog runs first and fills `entries` and `defined` from the service; FillList derives the
 * sorted rows, and a row finds its entry again by name. OpenPage leaves the input to a modal page
 * and only adjusts the list around it. OnFinish later turns the unsaved entries into configuration
 * text, which CreateDSM stores before it defines the DSM. OnRemove, by contrast, acts on the
 * service at once when the entry is a saved one.
 */
#include "dsm_wizard_model.h"

#include <algorithm>

#include "remote_call.h"
#include "call_failure.h"
#include "config_editor_model.h"
#include "dsm_definition_commands.h"
#include "messaging_page.h"
#include "pbx_server_page.h"
#include "voice_mail_page.h"
#include "wait_cursor_scope.h"
#include "text/ascii_case.h"
#include "wizard_checks.h"

namespace nim::varnel {
namespace {

constexpr const char* kWizardRight = "DSM.WIZARD";
constexpr const char* kLdapType = "LDAP DSM";

// The view's wait cursor, held while a removal talks to the service; none
// without a view.
std::function<void(bool)> ViewCursor(DSMWizardView* view) {
  if (view == nullptr) return nullptr;
  return [view](bool on) { view->WaitCursor(on); };
}

// A "key=value" line of a configuration with the section it is in.
struct SectionLine {
  std::string section;
  std::string key;
  std::string line;
};

// Lines ahead of the first header get an empty section, which InsertInSection understands too. A
// header such as "[Server]" has 8 characters and yields substr(1, 6), "Server".
std::vector<SectionLine> KeyedLines(const std::vector<std::string>& lines) {
  std::vector<SectionLine> keyed;
  std::string section;
  for (const std::string& line : lines) {
    if (IsSectionHeader(line)) {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    // The first '=' ends the key, so "Path=a=b" has the key "Path". Lines without '=' or starting
    // with it name no key and are left out. The whole line is kept beside the key so that it can
    // be put back unchanged.
    const size_t equals = line.find('=');
    if (equals == std::string::npos || equals == 0) continue;
    keyed.push_back({section, line.substr(0, equals), line});
  }
  return keyed;
}

// Puts the line at the end of its section, which it opens at the end when
// the text has none; sections and keys are read without regard to case.
void InsertInSection(std::vector<std::string>* lines, const std::string& section, const std::string& line) {
  if (section.empty()) {
    lines->insert(lines->begin(), line);
    return;
  }
  for (size_t i = 0; i < lines->size(); ++i) {
    const std::string& header = (*lines)[i];
    if (!IsSectionHeader(header) || !text::IEquals(header.substr(1, header.size() - 2), section)) continue;
    // `end` stops at the next header or the end of the text. With [A], x=1, [B] and section A it
    // runs from 1 to 2, and the new line lands at index 2, just before [B].
    size_t end = i + 1;
    while (end < lines->size() && !IsSectionHeader((*lines)[end])) ++end;
    lines->insert(lines->begin() + static_cast<long>(end), line);
    return;
  }
  lines->push_back("[" + section + "]");
  lines->push_back(line);
}

}  // namespace

std::string GenerateConfiguration(const DSMWizardEntry& entry) {
  switch (entry.kind) {
    case KIND_PBX: return GeneratePBXConfiguration(entry);
    case KIND_VOICEMAIL: return GenerateVoiceMailConfiguration(entry);
    case KIND_MESSAGING: return GenerateMessagingConfiguration(entry);
    case KIND_LDAP: return GenerateLdapConfiguration(entry);
    default: return "";
  }
}

// Only `rights` has a fallback here. `prompt` has to be set for any box, and `view` before a DSM
// is removed or created.
CDSMWizardModel::CDSMWizardModel(DSMWizardPorts ports) : ports_(ports) {
  if (!ports_.rights) ports_.rights = &CSecurityRights::Instance();
}

PromptAnswer CDSMWizardModel::Box(const std::string& text, const char* title, PromptButtons buttons,
                                  PromptIcon icon) {
  return ports_.prompt->Show(text, title, buttons, icon);
}

void CDSMWizardModel::OnInitDialog() {
  radio = KIND_PBX;
  loadFailures.clear();
  // One Stop Waiting gives up the whole opening: the loads after it are not
  // asked for, and the wizard says what it could not load.
  ClickCalls click;
  std::string failure;
  entries = LoadStoredDSMs(ports_.configMgr, *ports_.prompt, &failure);
  if (!failure.empty()) loadFailures.push_back("the stored DSMs: " + failure);
  FillList();
  defined.clear();
  // The two lists are read in nested tries because their failures differ in effect: without the
  // active states the definitions stay in `defined`, without the definitions nothing does. Each
  // failure goes into loadFailures and into a box.
  try {
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(ports_.configMgr);
    Nim::DSInfoSeq_var list =
        RemoteSequence<Nim::DSInfoSeq>("the defined DSMs", [config] { return config->ListDefinedDS(); });
    for (CORBA::ULong i = 0; i < list->length(); ++i) defined.push_back(list[i]);
    try {
      const Nim::DeviceMgr_var device = Nim::DeviceMgr::_duplicate(ports_.deviceMgr);
      Nim::DSInfoSeq_var active =
          RemoteSequence<Nim::DSInfoSeq>("the active DSMs", [device] { return device->ListActiveDS(); });
      for (CORBA::ULong i = 0; i < active->length(); ++i) CopyActiveState(active[i]);
    } catch (...) {
      loadFailures.push_back("the active DSMs' states: " + CallFailureText(std::current_exception()));
      ShowCallFailure(*ports_.prompt, std::current_exception());
    }
  } catch (...) {
    // No DSM counts as active.
    defined.clear();
    loadFailures.push_back("the defined DSMs: " + CallFailureText(std::current_exception()));
    ShowCallFailure(*ports_.prompt, std::current_exception());
  }
  // The right is applied whatever the service answered above.
  RightInfo right;
  // A Lookup that answers false counts as a refusal. Finish and Remove then go off, and
  // SetCommandButtons keeps Remove off at later selections, while Add and Copy do not depend on
  // the right.
  wizardAllowed = ports_.rights->Lookup(kWizardRight, &right) && right.allowed;
  finishEnabled = wizardAllowed;
  if (!wizardAllowed) removeEnabled = false;
}

std::string CDSMWizardModel::LoadNote() const {
  if (loadFailures.empty()) return "";
  std::string note = "Not loaded (the list may not show every stored DSM):";
  for (const std::string& failure : loadFailures) note += "\n" + failure;
  return note;
}

// Names are compared with case. An active DSM without a definition changes nothing, since states
// are only copied into `defined` and no element is added.
void CDSMWizardModel::CopyActiveState(const Nim::DSInfo& active) {
  for (Nim::DSInfo& info : defined) {
    if (std::string(info.dsmName.in()) == active.dsmName.in()) {
      info.state = active.state;
      return;
    }
  }
}

bool CDSMWizardModel::IsDSMActive(const std::string& name) const { return nim::varnel::IsDSMActive(defined, name); }

// Rows are copies, so sorting them leaves the insertion order of `entries` alone. `selected` and
// `mark` are reset because old positions mean nothing in the new order; a caller that wants its
// selection back remembers the row or its name first.
void CDSMWizardModel::FillList() {
  rows.clear();
  for (const DSMWizardEntry& entry : entries) {
    if (entry.kind == KIND_NONE) continue;
    WizardRow row;
    if (entry.name == kPrimaryLdap) {
      row.name = kDorez;
      row.type = kLdapType;
    } else {
      row.name = entry.name;
      row.type = GetTypeText(entry.kind);
    }
    row.host = entry.host;
    row.port = entry.port;
    row.release = entry.release;
    row.comment = entry.comment;
    row.status = StatusText(entry.status);
    rows.push_back(row);
  }
  // The list control's ascending order: letter case aside, then bytes.
  std::stable_sort(rows.begin(), rows.end(), [](const WizardRow& a, const WizardRow& b) {
    // Bytes decide only between names that differ in case alone: "beta", "Alpha", "Beta" come out
    // as "Alpha", "Beta", "beta".
    const int c = text::ICompare(a.name, b.name);
    return c != 0 ? c < 0 : a.name < b.name;
  });
  selected = -1;
  mark = -1;
}

bool CDSMWizardModel::IsDorezRow(int row) const {
  return row >= 0 && row < static_cast<int>(rows.size()) && rows[row].name == kDorez;
}

void CDSMWizardModel::SetCommandButtons(bool enabled) {
  addEnabled = enabled;
  copyEnabled = enabled;
  removeEnabled = enabled && wizardAllowed;
}

// An invalid row clears `selected` but not `mark`, so GetChosenKind still sees the row last
// chosen. The DOREZ row moves the radio to KIND_LDAP; other rows leave it alone until OpenPage
// sets it from the row's type.
void CDSMWizardModel::Select(int row) {
  if (row < 0 || row >= static_cast<int>(rows.size())) {
    selected = -1;
    return;
  }
  selected = mark = row;
  if (IsDorezRow(row)) {
    SetCommandButtons(false);
    radio = KIND_LDAP;
  } else {
    SetCommandButtons(true);
  }
}

void CDSMWizardModel::OnListClick(int row) { Select(row); }

void CDSMWizardModel::OnKindRadio(DSMKind kind) {
  radio = kind;
  if (!IsDorezRow(mark)) SetCommandButtons(true);
}

void CDSMWizardModel::OnLdapRadio() {
  radio = KIND_LDAP;
  if (!IsDorezRow(mark)) SetCommandButtons(false);
}

// The DOREZ row outranks the radio. On another row, or on none, KIND_LDAP in `radio` counts as
// KIND_PBX, so KIND_LDAP is answered for the DOREZ row alone.
DSMKind CDSMWizardModel::GetChosenKind() const {
  if (IsDorezRow(mark)) return KIND_LDAP;
  if (radio == KIND_PBX || radio == KIND_VOICEMAIL || radio == KIND_MESSAGING) return radio;
  return KIND_PBX;
}

void CDSMWizardModel::SelectKindFromType(const std::string& type) {
  if (type == GetTypeText(KIND_PBX)) radio = KIND_PBX;
  if (type == GetTypeText(KIND_VOICEMAIL)) radio = KIND_VOICEMAIL;
  if (type == GetTypeText(KIND_MESSAGING)) radio = KIND_MESSAGING;
  if (type == kLdapType) radio = KIND_LDAP;
}

DSMWizardEntries::iterator CDSMWizardModel::FindEntry(const std::string& name) {
  return std::find_if(entries.begin(), entries.end(), [&](const DSMWizardEntry& e) { return e.name == name; });
}

void CDSMWizardModel::OpenPage(PageMode mode, WizardPages& pages) {
  if (mode != MODE_ADD) {
    if (selected < 0) {
      Box(WizardString(kTextSelectFirst), kWarningTitle);
      return;
    }
    SelectKindFromType(rows[mark].type);
    if (rows[mark].type == "Other") {
      Box("Cannot Copy or Edit DSMs of Type 'Other'", kWarningTitle);
      return;
    }
  }
  // Number and name are taken before the page runs: FillList resets `mark`, and the name is what
  // finds the row again in the new order. After a cancelled page the old number is restored.
  const int remembered = mark;
  const std::string pageName = mode == MODE_ADD || mark < 0 ? "" : rows[mark].name;
  const DSMKind kind = GetChosenKind();
  const bool appends = mode == MODE_ADD || mode == MODE_COPY;
  if (appends) {
    if (kind == KIND_LDAP) return;
    // The blank entry is appended before the page opens. If the page is cancelled, pop_back takes
    // it off again, which relies on it still being the last entry.
    DSMWizardEntry blank;
    blank.status = EntryStatus::kNotSaved;
    entries.push_back(blank);
  }
  if (pages.RunPage(kind, mode, pageName)) {
    FillList();
    // The search is for the name the page was opened on, so Copy goes back to its source row. Row
    // 0 is the fallback when no name matches, for instance after Add with its empty pageName; in
    // an empty list Select turns it into no selection.
    int row = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
      if (text::IEquals(rows[r].name, pageName)) {
        row = static_cast<int>(r);
        break;
      }
    }
    Select(row);
    return;
  }
  if (appends) entries.pop_back();
  mark = remembered;
}

void CDSMWizardModel::OnRemove() {
  if (selected < 0) {
    Box(WizardString(kTextSelectFirst), kWarningTitle);
    return;
  }
  if (Box(WizardString(kTextConfirmRemove), kQuestionTitle, PromptButtons::kOkCancel, PromptIcon::kQuestion) !=
      PromptAnswer::kOk) {
    return;
  }
  const int remembered = mark;
  // The DOREZ row names no entry: nothing is removed for it.
  auto it = FindEntry(rows[mark].name);
  if (it != entries.end()) {
    // For an entry not saved the service is not asked. For a saved one a false answer leaves
    // before the erase, so entry, rows and selection stay as they were.
    if (it->status == EntryStatus::kSaved && !RemoveStoredDSM(it->name)) return;
    entries.erase(it);
  }
  FillList();
  // The selection keeps its position, or moves up when the last row went: removing row 4 of the
  // rows 0 to 4 gives min(4, 3) = 3.
  if (!rows.empty()) Select(std::min(remembered, static_cast<int>(rows.size()) - 1));
}

bool CDSMWizardModel::RemoveStoredDSM(const std::string& name) {
  if (Box(WizardString(kTextRemoveDefinition), kWarningTitle, PromptButtons::kYesNo) != PromptAnswer::kYes) {
    return false;
  }
  WaitCursorScope wait(ViewCursor(ports_.view));
  Nim::DSInfo info;
  info.dsmName = name.c_str();
  info.host = "n/a";
  info.server = "n/a";
  info.state = Nim::null;
  info.attached = false;
  info.autorun = false;
  try {
    // Only an active DSM is stopped, and a refused stop ends the removal before anything is
    // deleted.
    if (IsDSMActive(name) && !ports_.view->StopDSM(info)) {
      Box(WizardString(kTextDeactivateFirst), kErrorTitle);
      return false;
    }
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(ports_.configMgr);
    if (!RemoteCall<bool>("the definition of " + name,
                          [config, info] { return static_cast<bool>(config->DeleteDS(info)); })) {
      Box(WizardString(kTextDeletionRejected), kErrorTitle);
      return false;
    }
    ports_.view->RefreshDSMs();
    UnRegisterDSM(info);
  } catch (...) {
    ShowCallFailure(*ports_.prompt, std::current_exception());
    return false;
  }
  // The definition went first and the configuration goes last, the reverse of CreateDSM, so that
  // no definition is left pointing at a configuration already deleted. A failure here has its own
  // warning and keeps the entry in the list.
  try {
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(ports_.configMgr);
    RemoteCall<bool>("the configuration " + name, [config, name] {
      return static_cast<bool>(config->DeleteConfiguration(name.c_str(), Nim::ds));
    });
  } catch (...) {
    Box("Could not remove DSM's configuration", kWarningTitle);
    return false;
  }
  return true;
}

void CDSMWizardModel::RegisterDSM(const Nim::DSInfo& info) { AskRegistration(info, true); }

void CDSMWizardModel::UnRegisterDSM(const Nim::DSInfo& info) { AskRegistration(info, false); }

void CDSMWizardModel::AskRegistration(const Nim::DSInfo& info, bool registering) {
  WaitCursorScope wait(ViewCursor(ports_.view));
  AskDSMRegistration([this] { return ports_.configMgr; }, info, registering, *ports_.prompt);
}

void CDSMWizardModel::OnFinish(CreatingDSMsProgress& progress) {
  const auto count = std::count_if(entries.begin(), entries.end(),
                                   [](const DSMWizardEntry& e) { return e.status == EntryStatus::kNotSaved; });
  if (count == 0) {
    Box(WizardString(kTextNothingToRegister), kWarningTitle);
    return;
  }
  progress.Open(static_cast<int>(count));
  bool failed = false;
  bool open = true;
  // The loop goes on after a failure, so one refused DSM does not hold up the rest. Entries that
  // fail, are skipped or come after a cancel stay kNotSaved, and the next Finish takes them up
  // again.
  for (DSMWizardEntry& entry : entries) {
    if (entry.status == EntryStatus::kSaved) continue;
    if (progress.Cancelled()) {
      progress.Close();
      open = false;
      break;
    }
    progress.SetProgressText(entry.name == kPrimaryLdap ? kDorez : entry.name, false);
    std::vector<std::string> lines = SplitLines(GenerateConfiguration(entry));
    // No clear secret leaves the console.
    ScrambleTypedKeys(&lines);
    progress.StepProgress();
    // Only for an edited DSM is the stored configuration read for foreign keys. This comes after
    // the scrambling, so lines taken over from the service go back as they were stored.
    if (entry.editMode == MODE_EDIT) {
      const KeptKeys kept = KeepOperatorKeys(entry.name, &lines);
      if (kept == KeptKeys::kSkip) continue;
      if (kept == KeptKeys::kFailed) {
        failed = true;
        continue;
      }
    }
    if (CreateDSM(entry, lines)) {
      entry.status = EntryStatus::kSaved;
    } else {
      failed = true;
    }
  }
  if (failed) Box(WizardString(kTextRejectedChanges), kErrorTitle);
  if (open) {
    progress.SetProgressText("", true);
    progress.Close();
  }
  FillList();
}

CDSMWizardModel::KeptKeys CDSMWizardModel::KeepOperatorKeys(const std::string& name,
                                                            std::vector<std::string>* lines) {
  std::vector<std::string> stored;
  try {
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(ports_.configMgr);
    Nim::SeqStr_var seq = RemoteSequence<Nim::SeqStr>(
        "the configuration " + name, [config, name] { return config->GetConfiguration(name.c_str(), Nim::ds); });
    for (CORBA::ULong i = 0; i < seq->length(); ++i) stored.emplace_back(seq[i].in());
  } catch (...) {
    ShowCallFailure(*ports_.prompt, std::current_exception());
    return KeptKeys::kFailed;
  }
  const std::vector<SectionLine> written = KeyedLines(*lines);
  std::vector<SectionLine> foreign;
  for (const SectionLine& old : KeyedLines(stored)) {
    // A key is the wizard's when section and key match without regard to case; values are not
    // compared. Stored "Port=1" in [Server] against written "port=2" in [server] is owned, and the
    // wizard's 2 is what gets written.
    const bool owned = std::any_of(written.begin(), written.end(), [&](const SectionLine& line) {
      return text::IEquals(line.section, old.section) && text::IEquals(line.key, old.key);
    });
    if (!owned) foreign.push_back(old);
  }
  if (foreign.empty()) return KeptKeys::kWrite;
  constexpr size_t kNamed = 20;
  std::string named;
  // The limit shortens the question only: of 23 foreign keys 20 are listed and "... and 3 more"
  // follows, but Yes keeps all 23.
  for (size_t i = 0; i < foreign.size() && i < kNamed; ++i) named += "\n[" + foreign[i].section + "] " + foreign[i].key;
  if (foreign.size() > kNamed) named += "\n... and " + std::to_string(foreign.size() - kNamed) + " more";
  const PromptAnswer answer =
      Box("The configuration of " + name + " holds keys that the wizard does not write:" + named +
              "\n\nKeep them? No removes them; Cancel saves nothing for this DSM.",
          kQuestionTitle, PromptButtons::kYesNoCancel, PromptIcon::kQuestion);
  if (answer == PromptAnswer::kCancel) return KeptKeys::kSkip;
  if (answer == PromptAnswer::kYes) {
    for (const SectionLine& old : foreign) InsertInSection(lines, old.section, old.line);
  }
  return KeptKeys::kWrite;
}

bool CDSMWizardModel::CreateDSM(const DSMWizardEntry& entry, const std::vector<std::string>& lines) {
  Nim::SeqStr seq;
  seq.length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  bool stored = false;
  const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(ports_.configMgr);
  const std::string configName = entry.name;
  try {
    stored = RemoteCall<bool>("the configuration " + configName, [config, configName, seq] {
      return static_cast<bool>(config->SetConfiguration(configName.c_str(), Nim::ds, seq));
    });
  } catch (...) {
    stored = false;
  }
  // A refused configuration is a failure too: no DSM is defined without it.
  if (!stored) {
    Box(WizardString(kTextRejectedChanges), kErrorTitle);
    return false;
  }
  Nim::DSInfo info;
  // The LDAP DSM goes by two names: dsmName is DOREZ, while configurationID stays PrimaryLDAP, the
  // name its configuration was stored under just before. For other entries both are the entry's
  // name.
  info.dsmName = entry.name == kPrimaryLdap ? kDorez : entry.name.c_str();
  info.dsmType.typeName = GetTypeText(entry.kind).c_str();
  info.host = "n/a";
  info.marker = "*";
  info.server = "n/a";
  info.configurationID = entry.name.c_str();
  info.deviceName = entry.comment.c_str();
  info.state = Nim::null;
  info.attached = false;
  info.autorun = false;
  try {
    if (!RemoteCall<bool>("the definition of " + std::string(info.dsmName.in()),
                          [config, info] { return static_cast<bool>(config->DefineDS(info)); })) {
      Box(WizardString(kTextDefinitionRejected), kErrorTitle);
      return false;
    }
    ports_.view->RefreshDSMs();
    RegisterDSM(info);
    const std::string dsmName = info.dsmName.in();
    // The DSM is defined by now, so a stop that is refused only gives a warning and the answer is
    // still true.
    if (IsDSMActive(dsmName)) {
      if (ports_.view->StopDSM(info)) {
        info.state = Nim::null;
      } else {
        Box(dsmName + WizardString(kTextCouldNotShutDown), kWarningTitle);
      }
    }
  } catch (...) {
    // The configuration is deleted again when a later step throws. The inner try keeps a failing
    // delete from leaving the function, so OnFinish still gets false and goes on to the next
    // entry.
    try {
      RemoteCall<bool>("the configuration " + configName, [config, configName] {
        return static_cast<bool>(config->DeleteConfiguration(configName.c_str(), Nim::ds));
      });
    } catch (...) {
      // The box below says that the DSM was not created.
    }
    Box("Unknown Exception!", kErrorTitle);
    return false;
  }
  return true;
}

bool CDSMWizardModel::OnExit() {
  const bool unsaved = std::any_of(entries.begin(), entries.end(),
                                   [](const DSMWizardEntry& e) { return e.status == EntryStatus::kNotSaved; });
  if (!unsaved) return true;
  return Box(WizardString(kTextUnsavedExit), kQuestionTitle, PromptButtons::kYesNo, PromptIcon::kQuestion) ==
         PromptAnswer::kYes;
}

}  // namespace nim::varnel
