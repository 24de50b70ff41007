#pragma once
// What the demo client asks of the administration service, as a library the
// road tests share: the records of the sample system's sync engine and DSMs,
// their definitions through ConfigMgr, the state agent's goals file, and a
// look at which of them do not run yet.

#include <omniORB4/CORBA.h>

#include <string>
#include <vector>

#include "admin/admin_idl.h"

namespace nim::sim {

// The DSM type every sample DSM is defined with.
constexpr const char* kSampleType = "SampleStore";

Nim::SeqStr ToSeq(const std::vector<std::string>& lines);

// The records as the client defines them: the configuration is named after
// the engine or DSM, the host is this machine.
Nim::SEInfo EngineRecord(const std::string& name);
Nim::DSInfo DsmRecord(const std::string& name, const std::string& type = kSampleType);

// Define the type (no required sections), the engine with its
// configuration (class se) and a DSM with its configuration (class ds).
// False with the reason when the service refused; CORBA exceptions pass.
bool DefineType(Nim::ConfigMgr_ptr config, const std::string& type, std::string* reason);
bool DefineEngine(Nim::ConfigMgr_ptr config, const std::string& name, const std::vector<std::string>& lines,
                  std::string* reason);
bool DefineDsm(Nim::ConfigMgr_ptr config, const std::string& name, const std::vector<std::string>& lines,
               std::string* reason);

// The goals file's text: the engine running and every DSM DSM_RUNNING.
std::string GoalsText(const std::string& engine, const std::vector<std::string>& dsms);
// Writes it aside and renames it, so the agent never reads it cut short.
bool WriteGoals(const std::string& path, const std::string& text, std::string* reason);

// What keeps the sample system from being up, one item per name ("SE1 not
// active", "WOLVIN_A: detached"); empty when the engine is the active one
// and every DSM runs. Asks PollDevices and ListActiveSE.
std::vector<std::string> NotRunning(Nim::DeviceMgr_ptr device, const std::string& engine,
                                    const std::vector<std::string>& dsms);

// The service keeps the latest messages, oldest first, dropping the oldest
// as new ones come: the number of leading messages of `now` that `before`
// already ended with (the longest such run), so that now[result..] are new.
size_t CommonRun(const std::vector<std::string>& before, const std::vector<std::string>& now);

}  // namespace nim::sim
