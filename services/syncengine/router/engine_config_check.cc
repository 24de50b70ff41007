/*
 * Stops at the first condition that fails, in the order section, lookup key, lexer file, and
 * writes the reason only then; the lookup value and the loaded lexer are discarded, as only their
 * presence counts.
 */
#include "router/engine_config_check.h"

#include "router/router_log.h"
#include "rules/lexer.h"

namespace nim::lumbra {

bool CheckEngineConfiguration(const CIniConfig& config, std::string* reason) {
  const CIniSection* home = config.FindSection("ROUTERHOME");
  if (home == nullptr) {
    *reason = LoadText(22106);
    return false;
  }
  std::string lookup;
  if (!home->GetValue("_lookup_", lookup)) {
    *reason = LoadText(22107);
    return false;
  }
  // Also refuses a missing or empty home.
  std::string why;
  if (!Lexer::FromConfig(config, &why)) {
    *reason = "Lexer.cfg file not found! " + why;
    return false;
  }
  return true;
}

}  // namespace nim::lumbra
