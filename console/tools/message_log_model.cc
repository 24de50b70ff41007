/*
 * Reads and writes the viewer's three filters in the settings file, builds the sorted list of log
 * names, and has the administration service clear its stored messages. The two functions that call
 * the service turn a nil reference into an exception, so it takes the same path as a failed call.
 * That path ends in a message box, and the caller learns the outcome from the flag or the return
 * value.
 */
#include "message_log_model.h"
#include "remote_call.h"

#include <algorithm>

#include "call_failure.h"
#include "settings.h"
#include "text/ascii_case.h"

namespace nim::varnel {

namespace {

constexpr const char* kSection = "logs";
constexpr size_t kFilterRead = 40;

}  // namespace

LogFilters ReadLogFilters(const std::string& settingsPath) {
  LogFilters filters;
  // The fallback passed for each key is the member's own initial value, so LogFilters is the one
  // place that holds the defaults.
  filters.deviceClass = ReadSetting(settingsPath, kSection, "class", filters.deviceClass, kFilterRead);
  filters.severity = ReadSetting(settingsPath, kSection, "severity", filters.severity, kFilterRead);
  filters.type = ReadSetting(settingsPath, kSection, "type", filters.type, kFilterRead);
  return filters;
}

bool WriteLogFilters(const std::string& settingsPath, const LogFilters& filters, std::string* error) {
  // The chain stops at the first write that fails and undoes nothing: if "severity" fails, the new
  // "class" stays stored and "type" is not tried.
  return WriteSetting(settingsPath, kSection, "class", filters.deviceClass, error) &&
         WriteSetting(settingsPath, kSection, "severity", filters.severity, error) &&
         WriteSetting(settingsPath, kSection, "type", filters.type, error);
}

std::vector<std::string> ListLogNames(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt, bool* dsmListed) {
  std::vector<std::string> names = {"ZURA", "VODUD"};
  *dsmListed = false;
  try {
    if (CORBA::is_nil(configMgr)) throw CORBA::INV_OBJREF();
    // The closure captures its own counted reference, because the _ptr argument is only borrowed
    // from the caller.
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(configMgr);
    Nim::DSInfoSeq_var defined =
        RemoteSequence<Nim::DSInfoSeq>("the defined DSMs", [config] { return config->ListDefinedDS(); });
    for (CORBA::ULong i = 0; i < defined->length(); ++i) names.emplace_back(defined[i].dsmName.in());
    *dsmListed = true;
  } catch (...) {
    ShowCallFailure(prompt, std::current_exception());
  }
  // Names that differ only in case keep their insertion order, and duplicates stay. With a defined
  // DSM "alpha" the result is alpha, VODUD, ZURA; after a failed call it is VODUD, ZURA.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return text::ICompare(a, b) < 0; });
  return names;
}

bool PurgeSystemMessages(Nim::ConfigMgr_ptr configMgr, UserPrompt& prompt) {
  try {
    if (CORBA::is_nil(configMgr)) throw CORBA::INV_OBJREF();
    const Nim::ConfigMgr_var config = Nim::ConfigMgr::_duplicate(configMgr);
    // The service can refuse in two ways: a false answer falls through to the box below, an
    // exception goes to the handler.
    if (RemoteCall<bool>("the message log", [config] { return static_cast<bool>(config->ClearGWMsgLog()); }))
      return true;
    prompt.Show("Error clearing message logs.", "Error!", PromptButtons::kOk, PromptIcon::kWarning);
  } catch (...) {
    ShowCallFailure(prompt, std::current_exception(), {"Error: ", "Error!", "Error clearing message logs.", "Error!"});
  }
  return false;
}

}  // namespace nim::varnel
