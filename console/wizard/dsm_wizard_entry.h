#pragma once
// The DSM wizard's record of one DSM, the texts the wizard shows, and the
// reading of the configurations that the wizard generated earlier back into
// records.

#include <list>
#include <string>
#include <vector>

#include "admin_interfaces.h"
#include "ports.h"

namespace nim::varnel {

enum DSMKind { KIND_NONE = -1, KIND_PBX = 0, KIND_VOICEMAIL = 1, KIND_MESSAGING = 2, KIND_LDAP = 3 };
enum PageMode { MODE_ADD = 0, MODE_EDIT = 1, MODE_COPY = 2 };

// The wizard's string table (ids and their texts).
enum WizardText {
  kTextColumnName = 1669,
  kTextColumnType = 1670,
  kTextColumnHost = 1671,
  kTextColumnPort = 1672,
  kTextColumnRelease = 1673,
  kTextNameInWizard = 1674,
  kTextPbxFieldBlank = 1675,
  kTextPasswordMismatch = 1676,
  kTextTypePbx = 1677,
  kTextTypeVoiceMail = 1678,
  kTextTypeMessaging = 1679,
  kTextNotSaved = 1680,
  kTextColumnComment = 1681,
  kTextColumnStatus = 1682,
  kTextEnterName = 1683,
  kTextConfirmRemove = 1684,
  kTextBadName = 1685,
  kTextVlkMismatch = 1686,
  kTextNameStored = 1687,
  kTextUnsavedExit = 1689,
  kTextCreating = 1690,
  kTextNothingToRegister = 1691,
  kTextRegistrationComplete = 1692,
  kTextFieldBlank = 1693,
  kTextSelectFirst = 1694,
  kTextSaved = 1703,
  kTextRejectedChanges = 1325,
  kTextCouldNotShutDown = 1301,
  kTextDefinitionRejected = 1407,
  kTextRemoveDefinition = 1408,
  kTextDeletionRejected = 1409,
  kTextDeactivateFirst = 1417,
};
std::string WizardString(int id);

constexpr const char* kWarningTitle = "Warning!";
constexpr const char* kErrorTitle = "Error!";
constexpr const char* kQuestionTitle = "Question";
// The LDAP DSM's configuration name, and the DSM name it goes by.
constexpr const char* kPrimaryLdap = "PrimaryLDAP";
constexpr const char* kDorez = "DOREZ";

enum class EntryStatus { kSaved, kNotSaved };

struct DSMWizardEntry {
  std::string login;     // PBX and voice-mail login; unified-messaging and LDAP user
  std::string password;  // plain text in memory only
  std::string port;
  std::string host;
  std::string vlkKey;
  std::string base;
  std::string comment;
  std::string name;  // also the configuration name; "PrimaryLDAP" for the LDAP DSM
  DSMKind kind = KIND_NONE;
  EntryStatus status = EntryStatus::kSaved;
  PageMode editMode = MODE_ADD;
  std::string release;
  bool korvathOne = false;
  std::string pollingPeriod;
  bool useSSL = false;
  std::string certificate;
  bool useSSH = false;
  std::string activeDirectory;
  std::string userClass;
  std::string modType;

  bool operator==(const DSMWizardEntry& other) const;
};

// In insertion order; positions stay valid while other entries come and go.
using DSMWizardEntries = std::list<DSMWizardEntry>;

// "Saved" or "NOT Saved".
std::string StatusText(EntryStatus status);
// "Vellmar Server", "Solvane Vomax", "Tessaline Server"; "Other" for any
// other kind. Also the type of a DSM the wizard creates.
std::string GetTypeText(DSMKind kind);

// One stored configuration read back into an entry (saved, named `name`).
DSMWizardEntry ReadStoredEntry(const std::string& name, const std::vector<std::string>& lines);

// Every stored DSM configuration except the include sections ("_" names)
// and "Pastrel", in the service's order. A failing call is shown and the
// entries read until then are kept, and what failed is set in `failure`.
DSMWizardEntries LoadStoredDSMs(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt, std::string* failure = nullptr);

}  // namespace nim::varnel
