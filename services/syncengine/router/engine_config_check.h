#pragma once
// What a configuration must hold before the sync engine takes it: a broken
// one must never replace the configuration that routes today.

#include <string>

#include "configtext/ini_config.h"

namespace nim::lumbra {

// True when the configuration has the section ROUTERHOME with a non-empty
// home and a _lookup_ key, and a loadable Lexer.cfg in that home; otherwise
// false and the reason, in the words the engine logs.
bool CheckEngineConfiguration(const CIniConfig& config, std::string* reason);

}  // namespace nim::lumbra
