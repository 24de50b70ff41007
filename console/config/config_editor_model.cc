/*
 * Edits the configurations of one device class in a local cache and sends them to the service when
 * a command saves. Loading fetches names only; a text is read when it is first shown and split
 * into plain details and scrambled secured keys, which CommitDetails merges again. Edits pass two
 * stages: modified marks shown text that is not yet in the cache, and the marks on an entry say
 * what the service has not yet been told. CommitDetails therefore has to run before SaveAll. A
 * refused or failed entry keeps its marks, so a later save tries it again.
 */
#include "config_editor_model.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <map>
#include <set>

#include "remote_call.h"
#include "call_failure.h"
#include "listed_at_service.h"
#include "files/file_descriptor.h"
#include "layout/layout.h"
#include "protocol/text_scrambler.h"
#include "secured_key.h"
#include "settings.h"

namespace nim::varnel {

namespace {

// Two separate rights: Save and MaySave test the first, Done the second.
constexpr const char* kSaveRight = "CFG.DETAILS.SAVE";
constexpr const char* kDoneRight = "CFG.OK";
constexpr const char* kRejected = "The Varnel server has rejected some changes!";
constexpr const char* kFileFilter = "Configuration Files (*.ini);;All Files (*)";

// The length must be set before elements are assigned; assigning a const char* copies the string,
// so the sequence does not depend on the lines.
Nim::SeqStr ToSeq(const std::vector<std::string>& lines) {
  Nim::SeqStr seq;
  seq.length(static_cast<CORBA::ULong>(lines.size()));
  for (size_t i = 0; i < lines.size(); ++i) seq[static_cast<CORBA::ULong>(i)] = lines[i].c_str();
  return seq;
}

// Copies the strings, so the result outlives the sequence it came from.
std::vector<std::string> FromSeq(const Nim::SeqStr& seq) {
  std::vector<std::string> lines;
  lines.reserve(seq.length());
  for (CORBA::ULong i = 0; i < seq.length(); ++i) lines.emplace_back(seq[i].in());
  return lines;
}

// Appends the lines of one run to the sections; each run starts outside any
// section.
void GroupInto(std::map<std::string, std::vector<std::string>>* sections, const std::vector<std::string>& lines) {
  // A header only switches the section, and a section enters the map with its first line. A header
  // without lines therefore leaves no trace, and one met twice gathers its lines in one place.
  std::string section;
  for (const std::string& line : lines) {
    if (IsSectionHeader(line)) {
      section = line;
    } else {
      (*sections)[section].push_back(line);
    }
  }
}

// The map orders sections by header text, not by their place in the file: [B] x=1 [A] y=2 comes
// out as [A] y=2 [B] x=1. Lines that stood before a header have the empty name, which sorts first
// and gives an empty line.
std::vector<std::string> Flatten(const std::map<std::string, std::vector<std::string>>& sections) {
  std::vector<std::string> result;
  for (const auto& [header, lines] : sections) {
    result.push_back(header);
    result.insert(result.end(), lines.begin(), lines.end());
  }
  return result;
}

// The folder of a chosen file followed by the pattern, as the porting keys
// remember it.
std::string FolderPattern(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return (slash == std::string::npos ? std::string(".") : path.substr(0, slash)) + "/*.ini";
}

}  // namespace

// Takes CR, LF and CR LF as line ends and drops empty lines: "a\r\n\r\nb" gives a and b. At the
// end of the text start becomes size + 1, which ends the loop.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    if (end < text.size() && text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ++end;
    start = end + 1;
  }
  return lines;
}

// Meant for the details text alone. SplitForDisplay and BuildImportedText keep secured lines out
// of it, so one found there was typed in the clear. The first '=' divides, so a value of "a=b" is
// scrambled whole; a line without '=' stays as it is.
void ScrambleTypedKeys(std::vector<std::string>* lines) {
  for (std::string& line : *lines) {
    if (!IsSecuredLine(line)) continue;
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    line = line.substr(0, equals + 1) + protocol::ScrambleText(line.substr(equals + 1));
  }
}

std::vector<std::string> GroupBySection(const std::vector<std::string>& lines) {
  std::map<std::string, std::vector<std::string>> sections;
  GroupInto(&sections, lines);
  return Flatten(sections);
}

// The details go in first, so within a section the plain lines come before the secured keys. The
// secured list has header rows of its own, which is how its keys find their section again.
std::vector<std::string> MergeSecuredKeys(const std::vector<std::string>& details,
                                          const std::vector<std::string>& secured) {
  std::map<std::string, std::vector<std::string>> sections;
  GroupInto(&sections, details);
  GroupInto(&sections, secured);
  return Flatten(sections);
}

// A header always goes to the plain lines, and to the secured rows once before the keys found
// under it. Keys that stand before a header get no header row, as section and lastShown are then
// both empty. A section with secured keys alone drops out of the details but survives in the
// secured rows, from which the merge restores it.
ShownConfiguration SplitForDisplay(const std::vector<std::string>& lines) {
  ShownConfiguration shown;
  std::vector<std::string> plain;
  std::string section;
  std::string lastShown;
  for (const std::string& line : lines) {
    if (IsSectionHeader(line)) section = line;
    if (IsSecuredLine(line)) {
      if (section != lastShown) {
        shown.secured.push_back(section);
        lastShown = section;
      }
      shown.secured.push_back(line);
    } else {
      plain.push_back(line);
    }
  }
  for (const std::string& line : GroupBySection(plain)) shown.details += line + "\r\n";
  return shown;
}

// "1a2F" passes, "abc" fails for its odd length and "zz" for its letters. The empty value passes,
// so it is left empty.
bool IsScrambledForm(const std::string& value) {
  if (value.size() % 2 != 0) return false;
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Keeps the file's order; the grouping comes later, when the text is committed. Keys before the
// first header are put under [Default].
ShownConfiguration BuildImportedText(const std::vector<std::string>& fileLines) {
  ShownConfiguration imported;
  std::string section = "[Default]";
  std::string shown;
  for (const std::string& line : fileLines) {
    if (IsSecuredLine(line)) {
      if (section != shown) {
        imported.secured.push_back(section);
        shown = section;
      }
      const size_t equals = line.find('=');
      // Secured rows do not pass through ScrambleTypedKeys at commit, so a clear value has to be
      // scrambled here. One already in scrambled form is kept, as a second pass would change it.
      if (equals != std::string::npos && !IsScrambledForm(line.substr(equals + 1))) {
        imported.secured.push_back(line.substr(0, equals + 1) + protocol::ScrambleText(line.substr(equals + 1)));
      } else {
        imported.secured.push_back(line);
      }
      continue;
    }
    if (IsSectionHeader(line)) section = line;
    imported.details += line + "\r\n";
  }
  // Takes off the last CR LF; the test keeps an import without plain lines from shrinking below
  // zero.
  if (imported.details.size() >= 2) imported.details.resize(imported.details.size() - 2);
  return imported;
}

// Answers a byte offset, or -1 for no match, an empty needle or a start outside the text. A start
// equal to the text's size is allowed and finds nothing.
long FindText(const std::string& text, const std::string& needle, long from, bool caseSensitive) {
  if (needle.empty() || from < 0 || static_cast<size_t>(from) > text.size()) return -1;
  // Changes byte by byte, so the length stays the same and an offset in the upper-case copy holds
  // for the original. The cast is needed because toupper is undefined for negative char values.
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  const size_t pos = caseSensitive ? text.find(needle, static_cast<size_t>(from))
                                   : upper(text).find(upper(needle), static_cast<size_t>(from));
  return pos == std::string::npos ? -1 : static_cast<long>(pos);
}

CConfigEditorModel::CConfigEditorModel(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt,
                                       const std::string& settingsPath)
    : configMgr_(Nim::ConfigMgr::_duplicate(configMgr)), prompt_(prompt), settingsPath_(settingsPath) {}

// Passes over deleted entries: when a name was deleted and added again, the newer entry is found.
// The pointer must not be kept across a change of the cache.
CConfigEditorModel::Entry* CConfigEditorModel::Find(const std::string& name) {
  for (Entry& entry : cache) {
    if (!entry.deleted && entry.name == name) return &entry;
  }
  return nullptr;
}

std::vector<std::string> CConfigEditorModel::ListedNames() const {
  std::vector<std::string> names;
  for (const Entry& entry : cache) {
    if (!entry.deleted) names.push_back(entry.name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Does not see edits still in the shown text; callers test modified beside it.
bool CConfigEditorModel::HasPendingChanges() const {
  return std::any_of(cache.begin(), cache.end(), [](const Entry& e) { return e.changed || e.deleted; });
}

void CConfigEditorModel::ReportLoadFailure(const std::exception_ptr& failure) {
  ShowCallFailure(prompt_, failure, ConfigurationLoadFailureTexts());
}

// A failed list outranks a failed text, since no stored entry is listed then. An empty answer
// means that there is nothing to note.
std::string CConfigEditorModel::LoadNote() const {
  if (!loadFailure.empty()) {
    return "Not loaded: the list shows none of the stored configurations, and a name added is checked with "
           "the service.\n" + loadFailure;
  }
  for (const Entry& entry : cache) {
    if (entry.name == currentName && !entry.deleted && !entry.readFailure.empty()) {
      return "Not loaded: the configuration \"" + entry.name +
             "\" could not be read, and changes to it are not kept.\n" + entry.readFailure;
    }
  }
  return "";
}

// Has three answers: stored, not stored, or no value when the service could not tell, with the
// reason in *failure. It asks the service and not the cache, which knows nothing of names stored
// since the load.
std::optional<bool> CConfigEditorModel::StoredAtService(const std::string& name, std::string* failure) {
  const Nim::ConfigMgr_var config = configMgr_;
  const auto deviceClassValue = static_cast<Nim::DeviceClass>(deviceClass);
  return ListedAtService<Nim::SeqStr>(
      "the configurations", [config, deviceClassValue] { return config->ListConfigurations(deviceClassValue); },
      [](const auto& row) { return std::string(row.in()); }, name, failure);
}

// Drops the whole cache, unsaved entries included, so a caller that wants them kept must save
// first, as ChangeClass does.
void CConfigEditorModel::LoadConfigurationList() {
  loadFailure.clear();
  cache.clear();
  details.clear();
  secured.clear();
  currentName.clear();
  // Must be false before the SelectConfiguration below, which would otherwise ask about a text
  // that has just been cleared.
  modified = false;
  try {
    const Nim::ConfigMgr_var config = configMgr_;
    const auto deviceClassValue = static_cast<Nim::DeviceClass>(deviceClass);
    Nim::SeqStr_var names = RemoteSequence<Nim::SeqStr>(
        "the configurations", [config, deviceClassValue] { return config->ListConfigurations(deviceClassValue); });
    for (CORBA::ULong i = 0; i < names->length(); ++i) {
      Entry entry;
      entry.name = names[i].in();
      cache.push_back(entry);
    }
  } catch (...) {
    // Kept for LoadNote, which goes on showing the failure after the box is closed.
    loadFailure = CallFailureText(std::current_exception());
    ReportLoadFailure(std::current_exception());
  }
  const std::vector<std::string> names = ListedNames();
  if (!names.empty()) SelectConfiguration(names.front());
}

void CConfigEditorModel::SelectConfiguration(const std::string& name) {
  // Has to come before currentName changes, because the text is committed under that name.
  // Clearing the fields next means that a failed read shows nothing, not the text of the
  // configuration just left.
  CommitDetails(true);
  details.clear();
  secured.clear();
  currentName = name;
  ShowCurrent();
}

// Reads from the service only while the entry is unread; after that the cache answers, so
// committed edits are shown even before they are saved.
void CConfigEditorModel::ShowCurrent() {
  Entry* entry = Find(currentName);
  if (!entry) return;
  if (!entry->read) {
    try {
      const Nim::ConfigMgr_var config = configMgr_;
      const auto deviceClassValue = static_cast<Nim::DeviceClass>(deviceClass);
      const std::string name = currentName;
      Nim::SeqStr_var lines = RemoteSequence<Nim::SeqStr>("the configuration " + name, [config, name, deviceClassValue] {
        return config->GetConfiguration(name.c_str(), deviceClassValue);
      });
      entry->lines = FromSeq(lines.in());
      entry->readFailure.clear();
      // One that comes back empty is asked for again the next time.
      entry->read = !entry->lines.empty();
    } catch (...) {
      // Besides being shown, this makes CommitDetails refuse edits to the entry until a read
      // succeeds and clears it.
      entry->readFailure = CallFailureText(std::current_exception());
      ReportLoadFailure(std::current_exception());
      return;
    }
  }
  ShownConfiguration shown = SplitForDisplay(entry->lines);
  details = std::move(shown.details);
  secured = std::move(shown.secured);
  modified = false;
}

// Moves the shown text into its cache entry; nothing is sent. ask is false where the operator has
// already chosen to save. The mark is cleared before the question, so a No drops the edit for
// good.
void CConfigEditorModel::CommitDetails(bool ask) {
  if (!modified) return;
  modified = false;
  if (ask && prompt_.Show("Save Changes?", "Changes Detected", PromptButtons::kYesNo, PromptIcon::kQuestion) ==
                 PromptAnswer::kNo) {
    return;
  }
  std::vector<std::string> lines = SplitLines(details);
  // Must run before the merge: afterwards the keys from the secured list, scrambled already, would
  // be scrambled a second time.
  ScrambleTypedKeys(&lines);
  lines = MergeSecuredKeys(lines, secured);
  Entry* entry = Find(currentName);
  if (!entry) return;
  // Storing here would replace a text that the operator has never seen.
  if (!entry->readFailure.empty()) {
    prompt_.Show("The configuration \"" + entry->name +
                     "\" was not loaded: the changes to it are not kept, and its stored text stays as it is.",
                 "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  entry->lines = std::move(lines);
  // Keeps ShowCurrent from fetching the older text from the service over this one.
  entry->read = true;
  entry->changed = true;
}

// Sends the marked entries in cache order and answers true only when each was accepted. New
// entries are appended, so for a name deleted and added again the deletion goes first, and the
// check of the new entry then finds the name free.
bool CConfigEditorModel::SaveAll() {
  const auto deviceClassValue = static_cast<Nim::DeviceClass>(deviceClass);
  bool allAccepted = true;
  // A name whose deletion failed: its newer entry must wait, or the next
  // save's retried deletion would remove what this one stored.
  std::set<std::string> blocked;
  // The iterator is advanced in the body because an accepted deletion erases its entry and
  // continues with the one behind it.
  for (auto it = cache.begin(); it != cache.end();) {
    Entry& entry = *it;
    if (!entry.deleted && !entry.changed) {
      ++it;
      continue;
    }
    bool accepted = false;
    // Only added entries are checked; one that was loaded is meant to replace its own stored text.
    // Testing blocked first spares a name whose deletion has just failed a question that would
    // find it still stored.
    if (!blocked.count(entry.name) && !entry.deleted && entry.added && !NameFreeAtService(entry.name, true)) {
      // Kept, marked, for the operator to delete or to save once the name
      // is free again; the stored text is not replaced.
      blocked.insert(entry.name);
    }
    if (!blocked.count(entry.name)) {
      bool gaveUp = false;
      try {
        const Nim::ConfigMgr_var config = configMgr_;
        const std::string name = entry.name;
        const bool deleting = entry.deleted;
        // The call captures copies of the name and the lines and refers to nothing in the cache.
        const Nim::SeqStr lines = ToSeq(entry.lines);
        accepted = RemoteCall<bool>("the configuration " + name, [config, name, deleting, deviceClassValue, lines] {
          return static_cast<bool>(deleting ? config->DeleteConfiguration(name.c_str(), deviceClassValue)
                                            : config->SetConfiguration(name.c_str(), deviceClassValue, lines));
        });
      } catch (const CORBA::Exception& ex) {
        // Other CORBA exceptions leave accepted false and are reported as a rejection, after which
        // the loop goes on with the next entry.
        gaveUp = IsStoppedWaiting(ex);
      } catch (...) {
        accepted = false;
      }
      if (gaveUp) {
        // The operator gave up on the service: this entry and the rest stay
        // as they are, to be saved again.
        prompt_.Show(kStoppedWaitingText, kAppTitle, PromptButtons::kOk, PromptIcon::kWarning);
        return false;
      }
      if (!accepted) prompt_.Show(kRejected, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    }
    if (!accepted) {
      allAccepted = false;
      blocked.insert(entry.name);
      ++it;
    } else if (entry.deleted) {
      it = cache.erase(it);
    } else {
      entry.changed = false;
      // From now on the name is stored by this editor. Were the mark kept, the next save would
      // find the entry's own name at the service and refuse it.
      entry.added = false;
      ++it;
    }
  }
  return allAccepted;
}

// True only when the service answered and does not list the name; a failed query counts as not
// free. atSave chooses between the texts and nothing else.
bool CConfigEditorModel::NameFreeAtService(const std::string& name, bool atSave) {
  std::string failure;
  const std::optional<bool> stored = StoredAtService(name, &failure);
  if (stored && !*stored) return true;
  std::string text;
  if (!stored) {
    text = atSave ? "The stored configurations could not be read, so the new name \"" + name +
                        "\" could not be checked again: it is not saved.\n" + failure
                  : "The stored configurations could not be read, so the name \"" + name +
                        "\" could not be checked: nothing is added.\n" + failure;
  } else {
    text = atSave ? "A configuration named \"" + name +
                        "\" was stored by another client since it was added here: it is not replaced, and the "
                        "text added here is not saved."
                  : "A configuration named \"" + name + "\" is stored already: nothing is added.";
  }
  prompt_.Show(text, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
  return false;
}

// Shows the first name in sorted order after an add or a deletion, not the one just added: adding
// B to A and C shows A. An empty list has no name to select, so the shown state is cleared here.
void CConfigEditorModel::RefillList() {
  const std::vector<std::string> names = ListedNames();
  if (names.empty()) {
    CommitDetails(true);
    details.clear();
    secured.clear();
    currentName.clear();
    return;
  }
  SelectConfiguration(names.front());
}

void CConfigEditorModel::AddConfiguration(NewConfigNamer& namer) {
  if (!CheckRight(rights, "CFG.DEF.ADD", prompt_)) return;
  // The shown edit is settled before the name is asked for, so it is kept even if the operator
  // then cancels the new name.
  CommitDetails(true);
  std::string name;
  if (!namer.Ask(ListedNames(), &name)) return;
  // The namer was given the listed names, but its answer is checked again, since two live entries
  // of one name could not be told apart.
  if (Find(name)) {
    prompt_.Show("A configuration named \"" + name + "\" is listed already: nothing is added.", "Error!",
                 PromptButtons::kOk, PromptIcon::kWarning);
    return;
  }
  // SetConfiguration replaces a stored text whole: a name is new only when
  // the service says so, unless the operator deleted it here first.
  const bool deletedHere = std::any_of(cache.begin(), cache.end(),
                                       [&name](const Entry& e) { return e.deleted && e.name == name; });
  // A name deleted here is still listed by the service until the save, so asking would refuse it.
  // SaveAll checks it again once the deletion has been sent.
  if (!deletedHere && !NameFreeAtService(name, false)) return;
  Entry entry;
  entry.name = name;
  entry.changed = true;
  entry.added = true;
  // New: whatever the service still holds under the name is not its text.
  entry.read = true;
  cache.push_back(entry);
  RefillList();
}

// Only marks the entry; the service is told at the next save, and until then Find and ListedNames
// pass over it.
void CConfigEditorModel::DeleteConfiguration(const std::string& name) {
  if (!CheckRight(rights, "CFG.DEF.DEL", prompt_)) return;
  if (ListedNames().empty()) return;
  if (prompt_.Show("\"Delete \"" + name + "?", "Confirm!", PromptButtons::kYesNo, PromptIcon::kQuestion) ==
      PromptAnswer::kNo) {
    return;
  }
  for (Entry& entry : cache) {
    if (entry.name == name) entry.deleted = true;
  }
  if (name == currentName) modified = false;  // nothing left to commit it into
  RefillList();
}

// A missing table or an unknown right counts as permission. On a refusal the edits are discarded,
// with a box only if there were some, so false means that nothing is left to save and the caller
// may go on.
bool CConfigEditorModel::MaySave() {
  RightInfo info;
  if (!rights || !rights->Lookup(kSaveRight, &info) || info.allowed) return true;
  if (modified || HasPendingChanges()) {
    prompt_.Show(RefusedText(kSaveRight) + "\nThe changes are discarded.", "Changes Detected", PromptButtons::kOk,
                 PromptIcon::kWarning);
  }
  DiscardEdits();
  return false;
}

void CConfigEditorModel::DiscardEdits() {
  // Cancel closes the editor and a change of class lists the cache anew:
  // only the marks that would send something need to go.
  modified = false;
  for (Entry& entry : cache) {
    entry.changed = false;
    entry.deleted = false;
  }
}

// Pressing Save is the consent, so the commit asks nothing. The result of SaveAll is not needed,
// as the editor stays open either way.
void CConfigEditorModel::Save() {
  if (!CheckRight(rights, kSaveRight, prompt_)) return;
  CommitDetails(false);
  SaveAll();
}

// The save comes before deviceClass changes, because SaveAll sends the entries under the current
// class. If one is not accepted, the class and the cache stay, so that the entry is not lost.
void CConfigEditorModel::ChangeClass(int newClass) {
  if (MaySave()) {
    CommitDetails(true);
    if (!SaveAll()) return;
  }
  deviceClass = newClass;
  LoadConfigurationList();
}

// A No to the question drops only the shown edit; changes committed to the cache earlier are still
// sent.
bool CConfigEditorModel::Done() {
  if (!CheckRight(rights, kDoneRight, prompt_)) return false;
  CommitDetails(true);
  return SaveAll();
}

// True lets the editor close. That is so when nothing is pending, when the right to save is
// missing and MaySave has discarded the edits, or when the operator answers No. After a Yes it
// depends on the service accepting each entry.
bool CConfigEditorModel::Cancel() {
  if (!modified && !HasPendingChanges()) return true;
  if (!MaySave()) return true;
  if (prompt_.Show("Save Changes?", "Changes Detected", PromptButtons::kYesNo, PromptIcon::kQuestion) ==
      PromptAnswer::kNo) {
    return true;
  }
  CommitDetails(false);
  return SaveAll();
}

// Answers the row to select: the new key's on success, the old one otherwise.
int CConfigEditorModel::AddKey(int selected, SecureKeyEditor& editor) {
  if (!CheckRight(rights, "CFG.SEC.ADD", prompt_)) return selected;
  // A section is listed here only along with a secured key, so the first key has to be typed into
  // the details, from where the commit scrambles it.
  if (secured.empty()) {
    prompt_.Show("No secured sections, create item in the edit window.", "Error!", PromptButtons::kOk,
                 PromptIcon::kNone);
    return selected;
  }
  if (selected < 0 || static_cast<size_t>(selected) >= secured.size() || secured[selected].empty() ||
      secured[selected].front() != '[') {
    prompt_.Show("Please select a [Section] to add the key.", "Error!", PromptButtons::kOk, PromptIcon::kNone);
    return selected;
  }
  SecureKeyRequest request;
  request.section = secured[selected];
  if (!editor.Run(request)) return selected;
  // The editor's own check may have been bypassed: nothing is stored that
  // would read back as another key.
  if (const std::string refusal = SecuredKeyRefusal(request.key); !refusal.empty()) {
    prompt_.Show(refusal, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    return selected;
  }
  std::string line = request.key + "=";
  // "Key" becomes "@Key", while a name typed with the mark keeps its single one.
  if (line.front() != '@') line.insert(0, "@");
  line += protocol::ScrambleText(request.value);
  // Placed directly under its header, because a row belongs to the nearest header above it: with
  // the header at row 2 the key goes to row 3.
  secured.insert(secured.begin() + selected + 1, line);
  modified = true;
  return selected + 1;
}

int CConfigEditorModel::ModifyKey(int selected, SecureKeyEditor& editor) {
  if (!CheckRight(rights, "CFG.SEC.MOD", prompt_)) return selected;
  if (selected < 0 || static_cast<size_t>(selected) >= secured.size()) {
    prompt_.Show("Please select a secured configuration item.", "Error!", PromptButtons::kOk, PromptIcon::kNone);
    return selected;
  }
  // A reference into secured, so the list must not change before the last use of line.
  const std::string& line = secured[selected];
  if (IsSectionHeader(line)) {
    prompt_.Show("Please select a secured configuration Key.", "Error!", PromptButtons::kOk, PromptIcon::kNone);
    return selected;
  }
  const size_t equals = line.find('=');
  if (equals == std::string::npos) {
    prompt_.Show("Malformed configuration Key!", "Error!", PromptButtons::kOk, PromptIcon::kNone);
    return selected;
  }
  // The old value is not handed to the editor; what it gives back replaces the value whole.
  SecureKeyRequest request;
  request.key = line.substr(0, equals);
  request.modify = true;
  // Looks upwards for the nearest header: in [A], @x, @y the key at row 2 passes row 1 and finds
  // [A] at row 0. With no header above, the section stays empty.
  for (int i = selected - 1; i >= 0; --i) {
    if (IsSectionHeader(secured[i])) {
      request.section = secured[i];
      break;
    }
  }
  const std::string storedKey = request.key;
  if (!editor.Run(request)) return selected;
  // Only a changed name is checked, so a stored key whose name would now be refused can still be
  // given a new value.
  if (request.key != storedKey) {
    if (const std::string refusal = SecuredKeyRefusal(request.key); !refusal.empty()) {
      prompt_.Show(refusal, "Error!", PromptButtons::kOk, PromptIcon::kWarning);
      return selected;
    }
  }
  secured[selected] = request.key + "=" + protocol::ScrambleText(request.value);
  modified = true;
  return selected;
}

int CConfigEditorModel::DeleteKey(int selected) {
  if (!CheckRight(rights, "CFG.SEC.DEL", prompt_)) return selected;
  if (selected < 0 || static_cast<size_t>(selected) >= secured.size()) {
    prompt_.Show("Please select a secured configuration item.", "Error!", PromptButtons::kOk, PromptIcon::kNone);
    return selected;
  }
  // A header must stay: without it the keys below would fall to the section above when the text is
  // merged.
  if (IsSectionHeader(secured[selected])) {
    prompt_.Show("Please select a secured configuration Key.", "Error!", PromptButtons::kOk, PromptIcon::kNone);
    return selected;
  }
  if (prompt_.Show("Delete selected key?", "Confirm!", PromptButtons::kOkCancel, PromptIcon::kNone) !=
      PromptAnswer::kOk) {
    return selected;
  }
  secured.erase(secured.begin() + selected);
  modified = true;
  return -1;
}

// Replaces the shown text alone and marks it modified; it enters the cache at the next commit,
// under currentName, and the service at the next save.
bool CConfigEditorModel::Import(FileChooser& chooser) {
  if (!CheckRight(rights, "CFG.IMPORT", prompt_)) return false;
  if (!details.empty() && prompt_.Show("This will overwrite the current configuration!", "Continue?",
                                       PromptButtons::kYesNo, PromptIcon::kNone) != PromptAnswer::kYes) {
    return false;
  }
  std::string path = ReadSetting(settingsPath_, "porting", "imp", layout::ProgramsFolder() + "/*.ini", kShortRead);
  if (!chooser.ChooseOpen(kFileFilter, &path)) return false;
  std::string error;
  // The folder is remembered as soon as a file is chosen; a failure to write the setting does not
  // stop the import.
  WriteSetting(settingsPath_, "porting", "imp", FolderPattern(path), &error);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    prompt_.Show("Error opening file!", "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    return false;
  }
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // The file is opened as binary, so the CR of a CR LF end is still there and has to be taken
    // off by hand.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  // The loop ends with the stream failed at a normal end of file too; bad() tells a real read
  // error apart. The shown text has not been touched yet, so it survives the error.
  if (in.bad()) {
    prompt_.Show("Error reading file!", "Error!", PromptButtons::kOk, PromptIcon::kWarning);
    return false;
  }
  ShownConfiguration imported = BuildImportedText(lines);
  details = std::move(imported.details);
  secured = std::move(imported.secured);
  modified = true;
  return true;
}

// Writes what the service stores under currentName, not what is shown, so unsaved edits are not in
// the file. expand chooses the call that fetches the text.
bool CConfigEditorModel::Export(FileChooser& chooser, bool expand) {
  if (!CheckRight(rights, "CFG.EXPORT", prompt_)) return false;
  std::string path = ReadSetting(settingsPath_, "porting", "exp", layout::ProgramsFolder() + "/*.ini", kShortRead);
  if (!chooser.ChooseSave(kFileFilter, &path)) return false;
  std::string error;
  WriteSetting(settingsPath_, "porting", "exp", FolderPattern(path), &error);
  std::vector<std::string> lines;
  try {
    const auto deviceClassValue = static_cast<Nim::DeviceClass>(deviceClass);
    const Nim::ConfigMgr_var config = configMgr_;
    const std::string name = currentName;
    Nim::SeqStr_var seq = RemoteSequence<Nim::SeqStr>("the configuration " + name, [config, name, expand, deviceClassValue] {
      return expand ? config->GetConfigurationExp(name.c_str(), deviceClassValue)
                    : config->GetConfiguration(name.c_str(), deviceClassValue);
    });
    lines = FromSeq(seq.in());
  } catch (...) {
    ReportLoadFailure(std::current_exception());
    return false;
  }
  std::string bytes;
  for (const std::string& line : lines) bytes.append(line).append("\r\n");
  // Written beside the chosen file and renamed over it: a failure part way
  // (a full disk) leaves the file that was there whole.
  if (!nim::files::ReplaceFileContents(path, bytes)) {
    // Copied at once, because later calls may overwrite errno. A full disk, a file too large, an
    // I/O error and a used-up quota are reported as writing errors, the rest as a failure to open.
    const int failure = errno;
    const bool writing = failure == ENOSPC || failure == EFBIG || failure == EIO || failure == EDQUOT;
    prompt_.Show(writing ? "Error writing file!" : "Error opening file!", "Error!", PromptButtons::kOk,
                 PromptIcon::kWarning);
    return false;
  }
  return true;
}

}  // namespace nim::varnel
