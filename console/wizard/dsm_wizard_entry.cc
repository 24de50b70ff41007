/*
 * Supplies the wizard's texts and turns configurations stored on the server into wizard entries.
 * LoadStoredDSMs lists the configuration names, fetches the lines of each one and hands them to
 * ReadStoredEntry, which maps known keys to fields and leaves the kind and release to ReadInclude.
 * The texts are registered on first use, so callers go through WizardString and need no set-up
 * call.
 */
#include "dsm_wizard_entry.h"

#include <mutex>

#include "remote_call.h"
#include "call_failure.h"
#include "protocol/text_scrambler.h"
#include "res_strings.h"
#include "text/ascii_case.h"

namespace nim::varnel {
namespace {

void RegisterWizardStrings() {
  // Registers the table once per process, even when several threads ask for a text together. If
  // registering throws, the flag stays unset and the next call tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    // Spaces at the ends of texts matter where a name is joined on: kTextCreating ends in one
    // because SetProgressText appends the DSM name directly, giving "registering pbx1...".
    RegisterConsoleStrings({
        {kTextColumnName, "DSM Name"},
        {kTextColumnType, "Type"},
        {kTextColumnHost, "Host"},
        {kTextColumnPort, "Port"},
        {kTextColumnRelease, "Release"},
        {kTextNameInWizard, "You have already added a DSM with that name  in this DSM Wizard session."},
        {kTextPbxFieldBlank,
         "A required field is blank. All fields are required except for Comment & VLK key. Password can be "
         "blank only if VLK is populated."},
        {kTextPasswordMismatch, "Password and Confirm Password fields do not match."},
        {kTextTypePbx, "Vellmar Server"},
        {kTextTypeVoiceMail, "Solvane Vomax"},
        {kTextTypeMessaging, "Tessaline Server"},
        {kTextNotSaved, "NOT Saved"},
        {kTextColumnComment, "Comment"},
        {kTextColumnStatus, "Status"},
        {kTextEnterName, "Enter Name"},
        {kTextConfirmRemove, "Are you sure you want to remove the selected DSM?"},
        {kTextBadName,
         "DSM names can only contain letters, numbers and underscores (  _  ) .  No special characters or "
         "spaces are allowed."},
        {kTextVlkMismatch, "VLK and Confirm VLK fields do not match."},
        {kTextNameStored,
         "That DSM and  or configuration name is in use  (its an active DSM and  or configuration name)."},
        {kTextUnsavedExit, "You have DSM(s) that have not been saved. Do you want to exit now and lose them?"},
        {kTextCreating, "Creating configuration for and registering "},
        {kTextNothingToRegister,
         "There are no DSMs to register. Click the \"Exit\" button if you would like to close the DSM Wizard."},
        {kTextRegistrationComplete, "DSM Registration Complete."},
        {kTextFieldBlank, "A required field is blank. All fields are required except for Comment."},
        {kTextSelectFirst, "You must first select an entry from the DSM List."},
        {kTextSaved, "Saved"},
        {kTextRejectedChanges, "The Varnel server has rejected some changes!"},
        {kTextCouldNotShutDown,
         " could not be shut down automatically. Make sure you shut it down and restart it, so changes can "
         "take effect."},
        {kTextDefinitionRejected, "DSM Definition rejected at server"},
        {kTextRemoveDefinition, "This will remove DSM definition. Continue?"},
        {kTextDeletionRejected, "Deletion rejected by Varnel service!"},
        {kTextDeactivateFirst, "Cannot remove definition of DSM!\n(Deactivate First)"},
    });
  });
}

// Whether `word` stands in `text` somewhere after its first character.
bool HoldsAfterFirst(const std::string& text, const std::string& word) {
  // The search starts at index 1, so a word at the very start does not count: "QDL30" does not
  // hold "QDL" here, while "<QDL30" does. Case matters, unlike in IHoldsAfterFirst.
  return text.size() > 1 && text.find(word, 1) != std::string::npos;
}

bool IHoldsAfterFirst(const std::string& text, const std::string& word) {
  return text.size() > 1 && text::IFind(text, word, 1) != std::string::npos;
}

// The first matching branch decides, so the order counts. "<QDL30" holds "QDL" and becomes
// KIND_PBX; it has no "R11" but holds "QDL30", which gives release "QDL 3.0". A value that matches
// none leaves kind and release as they were.
void ReadInclude(const std::string& value, DSMWizardEntry* entry) {
  if (HoldsAfterFirst(value, "Korvath") || HoldsAfterFirst(value, "QDL")) {
    entry->kind = KIND_PBX;
    if (HoldsAfterFirst(value, "R11")) {
      entry->release = "Pre QDL 3.0 (R-11)";
    } else if (HoldsAfterFirst(value, "QDL30")) {
      entry->release = "QDL 3.0";
    } else {
      // Reached by a value that names Korvath or QDL but holds neither "R11" nor "QDL30".
      entry->release = "Pre R-11";
    }
  } else if (HoldsAfterFirst(value, "Solvane")) {
    entry->kind = KIND_VOICEMAIL;
    entry->release = "R5.1 or Later";
  } else if (HoldsAfterFirst(value, "TslMsg")) {
    entry->kind = KIND_MESSAGING;
    entry->release = "R3.0 or later";
  } else if (HoldsAfterFirst(value, "dorez")) {
    entry->kind = KIND_LDAP;
    entry->release = "N/A";
  }
}

}  // namespace

std::string WizardString(int id) {
  // Comes before the lookup on every call, so a text can be asked for at any time without an order
  // of initialisation.
  RegisterWizardStrings();
  std::string text;
  LoadResString(&text, id);
  return text;
}

// Compares field by field, so a field added to the entry counts only once it is added here as
// well.
bool DSMWizardEntry::operator==(const DSMWizardEntry& o) const {
  return login == o.login && password == o.password && port == o.port && host == o.host && vlkKey == o.vlkKey &&
         base == o.base && comment == o.comment && name == o.name && kind == o.kind && status == o.status &&
         editMode == o.editMode && release == o.release && korvathOne == o.korvathOne &&
         pollingPeriod == o.pollingPeriod && useSSL == o.useSSL && certificate == o.certificate &&
         useSSH == o.useSSH && activeDirectory == o.activeDirectory && userClass == o.userClass &&
         modType == o.modType;
}

std::string StatusText(EntryStatus status) {
  // Any status other than kSaved reads as not saved.
  return WizardString(status == EntryStatus::kSaved ? kTextSaved : kTextNotSaved);
}

std::string GetTypeText(DSMKind kind) {
  switch (kind) {
    case KIND_PBX: return WizardString(kTextTypePbx);
    case KIND_VOICEMAIL: return WizardString(kTextTypeVoiceMail);
    case KIND_MESSAGING: return WizardString(kTextTypeMessaging);
    // KIND_LDAP has no case of its own and shows as "Other".
    default: return "Other";
  }
}

// Keys are compared without regard to case, and unknown keys are ignored. When a key occurs twice
// the later line wins; login and user fill the same field, so the later of those two wins as well.
// Fields without a line keep the entry's defaults.
DSMWizardEntry ReadStoredEntry(const std::string& name, const std::vector<std::string>& lines) {
  using text::IEquals;
  DSMWizardEntry entry;
  for (const std::string& line : lines) {
    // Splits at the first equals sign only, so "base=ou=people,o=x" gives the key "base" and the
    // value "ou=people,o=x". Neither side is trimmed.
    const size_t eq = line.find('=');
    // Section headers and lines without a key are not looked at.
    if (eq == std::string::npos || eq == 0) continue;
    const std::string key = line.substr(0, eq);
    const std::string value = line.substr(eq + 1);
    if (IEquals(key, "base")) {
      entry.base = value;
    } else if (IEquals(key, "comment")) {
      entry.comment = value;
    } else if (IEquals(key, "login") || IEquals(key, "user")) {
      entry.login = value;
    } else if (IEquals(key, "port")) {
      entry.port = value;
    } else if (IEquals(key, "protocol")) {
      // Any value but SSH, in upper or lower case, turns this off.
      entry.useSSH = IEquals(value, "SSH");
    } else if (key[0] == '@' && IHoldsAfterFirst(key, "_PW")) {
      entry.password = protocol::UnscrambleText(value);
    } else if (key[0] == '@' && IHoldsAfterFirst(key, "_VLK")) {
      entry.vlkKey = protocol::UnscrambleText(value);
    } else if (IEquals(key, "server")) {
      entry.host = value;
    } else if (IEquals(key, "quillosync")) {
      entry.pollingPeriod = value;
    } else if (IEquals(key, "MAX_ATTENDANTS")) {
      // Set by the mere presence of the key, unless ZGV stands after the value's first character:
      // "1ZGV" gives false and "1" gives true.
      entry.korvathOne = !HoldsAfterFirst(value, "ZGV");
    } else if (IEquals(key, "Use_SSL")) {
      entry.useSSL = IEquals(value, "TRUE");
    } else if (IEquals(key, "SSL_Certificate")) {
      entry.certificate = value;
    } else if (IEquals(key, "ActiveDirectory")) {
      entry.activeDirectory = value;
    } else if (IEquals(key, "GWUSER_CLASS")) {
      entry.userClass = value;
    } else if (IEquals(key, "modtype")) {
      entry.modType = value;
    } else if (IEquals(key, "Include0")) {
      ReadInclude(value, &entry);
    }
  }
  // The name comes from the configuration's own name and not from a line in it. kSaved marks the
  // entry as one that is already stored.
  entry.name = name;
  entry.status = EntryStatus::kSaved;
  return entry;
}

DSMWizardEntries LoadStoredDSMs(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt, std::string* failure) {
  DSMWizardEntries entries;
  // The try surrounds the whole loop, so the first failing call ends the loading. Entries read
  // before it are kept: a failure on the third of five configurations still returns the first two,
  // provided neither was skipped.
  try {
    // configMgr is a borrowed pointer. _duplicate takes a reference of its own, and the lambdas
    // copy config, so the object stays referenced for as long as either callable exists.
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(configMgr);
    Nim::SeqStr_var names =
        RemoteSequence<Nim::SeqStr>("the configurations", [config] { return config->ListConfigurations(Nim::ds); });
    for (CORBA::ULong i = 0; i < names->length(); ++i) {
      const std::string name = names[i].in();
      // Names that start with an underscore, and Pastrel, are not offered as DSMs. They are
      // skipped before their lines are fetched, which saves a remote call. The empty check guards
      // name[0].
      if ((!name.empty() && name[0] == '_') || name == "Pastrel") continue;
      Nim::SeqStr_var stored = RemoteSequence<Nim::SeqStr>(
          "the configuration " + name, [config, name] { return config->GetConfiguration(name.c_str(), Nim::ds); });
      std::vector<std::string> lines;
      for (CORBA::ULong j = 0; j < stored->length(); ++j) lines.emplace_back(stored[j].in());
      entries.push_back(ReadStoredEntry(name, lines));
    }
  } catch (...) {
    // One box: a service that failed one call is unlikely to answer the next.
    if (failure) *failure = CallFailureText(std::current_exception());
    ShowCallFailure(prompt, std::current_exception());
  }
  return entries;
}

}  // namespace nim::varnel
