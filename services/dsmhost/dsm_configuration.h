#pragma once
// The DSM's configuration as the administration service hands it over: the
// text read into a configuration store, the settings and subscriptions
// taken from it, and the diagnosis copy written when its driver fails to
// load.

#include <omniORB4/CORBA.h>
#include <change_flow.hh>

#include <string>

#include "protocol/win_config.h"

namespace nim::dsmhost {

// Two or more lines are configuration text ("[section]", "key=value");
// fewer are the store's own export format. Lines the text cannot place are
// logged and skipped.
void ReadConfigurationData(const Nim::SeqStr& lines, nim::protocol::CWinConfigEx& store);

// One subscription per entry of "_Subscriptions_": the type and its
// constraints ("*" meaning none).
Nim::SubscriptionSeq ReadSubscriptions(nim::protocol::CWinConfigEx& store);

// Whether the configured driver name names the directory driver, whatever
// platform the name was written for; such a DSM writes back by default.
bool IsDirectoryDriver(const std::string& driver);

// The whole store as INI text, with every value that may carry a secret
// (passwords, keys, ciphers, scrambled values) masked.
std::string MaskedConfiguration(nim::protocol::CWinConfigEx& store);

// A configuration line as messages may quote it: the value of a key whose
// name may carry a secret is masked, and secret pairs inside a value as in
// MaskedConfiguration. The key of a line without "=" is its first word.
std::string MaskedConfigurationLine(const std::string& line);

// The file the configuration of a DSM whose driver failed to load goes to:
// in the folder, named after the DSM id made safe for a file name.
std::string DiagnosisFilePath(const std::string& folder, const std::string& dsm_id);

// Writes the text to the file (replacing it); false when it could not.
bool WriteDiagnosisFile(const std::string& path, const std::string& text);

}  // namespace nim::dsmhost
