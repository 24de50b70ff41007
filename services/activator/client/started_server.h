#pragma once
// The mark an activator leaves in the environment of every server it
// starts. It stays through wrapper scripts that exec the server (they set
// the environment, they keep it), and through upgrades and moves of the
// programs folder: a process that carries it is the server started for its
// name, whatever program file it now runs from.

#include <string>

#include "process/started_program.h"

namespace nim::activator {

constexpr const char* kStartedServerVariable = "NIMBREL_ACTIVATOR_SERVER";
// Beside the mark: the installation's secret, which only the activator's
// user can read (from its file, or from its servers' environments), so
// that a process of anyone else cannot carry a mark it copied.
constexpr const char* kStartedServerSecretVariable = "NIMBREL_ACTIVATOR_SECRET";

// The environment entry for the server `name` of the installation `root`.
std::string StartedServerEntry(const std::string& name, const std::string& root);
// The entry of the installation's secret.
std::string StartedServerSecretEntry(const std::string& secret);

// Whether the process of `identity` carries the mark of the server `name`;
// with a `root`, of an activator on that installation root (the same
// folder, whatever path leads to it); with a `secret`, that installation's
// secret too. False when its environment cannot be read, or the process is
// no longer the one of the identity.
bool StartedAsServer(int pid, const process::ProcessIdentity& identity, const std::string& name,
                     const std::string& root = std::string(), const std::string& secret = std::string());


}  // namespace nim::activator
